// ECMAScript canonical text (EncodeJS), ECMAScript number form and RFC 8785.
#include "protocol/ordered.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace nimbra::protocol {

std::string FormatNumberJS(double d) {
    if (d == 0 || !std::isfinite(d)) return "0";
    std::string out;
    if (d < 0) {
        out += '-';
        d = -d;
    }
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    auto epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos))
        if (c != '.') digits += c;
    int e = 0;
    std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), e);
    const int k = static_cast<int>(digits.size());
    const int n = e + 1;
    if (k <= n && n <= 21) {
        out += digits;
        out.append(static_cast<std::size_t>(n - k), '0');
    } else if (0 < n && n <= 21) {
        out += digits.substr(0, static_cast<std::size_t>(n));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(n));
    } else if (-6 < n && n <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-n), '0');
        out += digits;
    } else {
        out += digits[0];
        if (k > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += n - 1 >= 0 ? '+' : '-';
        out += std::to_string(std::abs(n - 1));
    }
    return out;
}

namespace {

enum class NumberRange { Ok, Overflow, Invalid };

// Parses a JSON number text as the nearest double; an underflow gives zero.
NumberRange parseDouble(std::string_view t, double& out) {
    if (!validNumber(t)) return NumberRange::Invalid;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    if (ec == std::errc()) return std::isinf(out) ? NumberRange::Overflow : NumberRange::Ok;
    if (ec != std::errc::result_out_of_range) return NumberRange::Invalid;
    // Out of range either way: tell overflow from underflow by the decimal
    // exponent of the first significant digit.
    std::size_t i = t[0] == '-' ? 1 : 0;
    long long intDigits = 0, leadingFractionZeros = 0;
    bool seenNonZero = false;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
        if (t[i] != '0') seenNonZero = true;
        if (seenNonZero) ++intDigits;
    }
    if (i < t.size() && t[i] == '.') {
        for (++i; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
            if (!seenNonZero && t[i] == '0') ++leadingFractionZeros;
            else seenNonZero = true;
        }
    }
    long long exp = 0;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        bool neg = t[i] == '-';
        if (t[i] == '+' || t[i] == '-') ++i;
        for (; i < t.size(); ++i) exp = std::min<long long>(exp * 10 + (t[i] - '0'), 1000000000LL);
        if (neg) exp = -exp;
    }
    long long magnitude = (intDigits > 0 ? intDigits : -leadingFractionZeros) + exp;
    if (magnitude > 0) return NumberRange::Overflow;
    out = t[0] == '-' ? -0.0 : 0.0;
    return NumberRange::Ok;
}

}  // namespace

Result<std::string> CanonicalNumber(std::string_view text) {
    double d = 0;
    switch (parseDouble(text, d)) {
        case NumberRange::Ok: return FormatNumberJS(d);
        case NumberRange::Overflow: return failPlain("json: number out of range: " + std::string(text));
        case NumberRange::Invalid: break;
    }
    return failPlain("json: invalid number literal " + std::string(text));
}

namespace {

Result<void> appendJS(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: out += "null"; return {};
        case Value::Kind::Bool: out += v.asBool() ? "true" : "false"; return {};
        case Value::Kind::Number: {
            double d = 0;
            switch (parseDouble(v.number().text, d)) {
                case NumberRange::Ok: out += FormatNumberJS(d); return {};
                case NumberRange::Overflow: out += "null"; return {};
                case NumberRange::Invalid: break;
            }
            return failPlain("json: invalid number literal " + v.number().text);
        }
        case Value::Kind::String: appendQuotedJS(out, v.string()); return {};
        case Value::Kind::Units: appendQuotedJS(out, fromUtf16(v.units())); return {};
        case Value::Kind::Array: {
            out += '[';
            bool first = true;
            for (const auto& item : v.array()) {
                if (!first) out += ',';
                first = false;
                TRY(appendJS(out, item));
            }
            out += ']';
            return {};
        }
        case Value::Kind::Object:
        case Value::Kind::Ordered: {
            // A map orders like an ordered object built in key byte order.
            std::vector<std::string> keys;
            if (v.isObject()) {
                OrderedObject order;
                for (const auto& [key, _] : v.object()) order.set(key, nullptr);
                keys = order.keys();
            } else {
                keys = v.ordered().keys();
            }
            out += '{';
            bool first = true;
            for (const auto& key : keys) {
                if (!first) out += ',';
                first = false;
                appendQuotedJS(out, key);
                out += ':';
                TRY(appendJS(out, *v.find(key)));
            }
            out += '}';
            return {};
        }
        case Value::Kind::Raw: {
            auto parsed = TRY(DecodeOrdered(v.raw().text));
            return appendJS(out, parsed);
        }
    }
    return {};
}

bool lessUtf16(const std::string& a, const std::string& b) { return toUtf16(a) < toUtf16(b); }

Result<void> appendCanonical(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Number: {
            auto n = TRY(CanonicalNumber(v.number().text));
            out += n;
            return {};
        }
        case Value::Kind::Array: {
            out += '[';
            bool first = true;
            for (const auto& item : v.array()) {
                if (!first) out += ',';
                first = false;
                TRY(appendCanonical(out, item));
            }
            out += ']';
            return {};
        }
        case Value::Kind::Object:
        case Value::Kind::Ordered: {
            const Object& members = v.isObject() ? v.object() : v.ordered().values();
            std::vector<const std::string*> keys;
            keys.reserve(members.size());
            for (const auto& [key, _] : members) keys.push_back(&key);
            std::stable_sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) {
                return lessUtf16(*a, *b);
            });
            out += '{';
            bool first = true;
            for (const std::string* key : keys) {
                if (!first) out += ',';
                first = false;
                appendQuotedJS(out, *key);
                out += ':';
                TRY(appendCanonical(out, members.find(*key)->second));
            }
            out += '}';
            return {};
        }
        case Value::Kind::Raw: {
            auto parsed = TRY(Parse(v.raw().text));
            return appendCanonical(out, parsed);
        }
        default: return appendJS(out, v);
    }
}

}  // namespace

bool JSONEqual(const Value& a, const Value& b) {
    if (a.isAnyObject() && b.isAnyObject()) {
        const Object& x = a.isObject() ? a.object() : a.ordered().values();
        const Object& y = b.isObject() ? b.object() : b.ordered().values();
        if (x.size() != y.size()) return false;
        for (const auto& [key, value] : x) {
            auto it = y.find(key);
            if (it == y.end() || !JSONEqual(value, it->second)) return false;
        }
        return true;
    }
    if ((a.isString() || a.isUnits()) && (b.isString() || b.isUnits())) {
        auto text = [](const Value& v) { return v.isString() ? v.string() : fromUtf16(v.units()); };
        return text(a) == text(b);
    }
    if (a.isRaw() || b.isRaw()) {
        auto pa = a.isRaw() ? Parse(a.raw().text) : Result<Value>(a);
        auto pb = b.isRaw() ? Parse(b.raw().text) : Result<Value>(b);
        return pa && pb && JSONEqual(*pa, *pb);
    }
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Value::Kind::Number: {
            double x = 0, y = 0;
            if (parseDouble(a.number().text, x) != NumberRange::Ok) return false;
            if (parseDouble(b.number().text, y) != NumberRange::Ok) return false;
            return x == y;
        }
        case Value::Kind::Array: {
            const auto& x = a.array();
            const auto& y = b.array();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i)
                if (!JSONEqual(x[i], y[i])) return false;
            return true;
        }
        default: return a == b;
    }
}

Result<std::string> EncodeJSValue(const Value& value) {
    std::string out;
    TRY(appendJS(out, value));
    return out;
}

Result<std::string> CanonicalizeJSON(std::string_view json) {
    auto value = TRY(Parse(json));
    std::string out;
    TRY(appendCanonical(out, value));
    return out;
}

}  // namespace nimbra::protocol
