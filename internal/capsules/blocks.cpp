// The capsule validator library: combinators, plain validators, the patterns
// and the shared validators built from them.
#include "capsules/blocks.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>

#include "jstext/jstext.h"
#include "protocol/ordered.h"
#include "weburl/weburl.h"

namespace nimbra::capsules {

using protocol::Value;

namespace {

const RE2& compiled(const char* text) {
    // Never freed: the patterns live as long as the program.
    auto* re = new RE2(text);
    if (!re->ok()) std::abort();
    return *re;
}

// The value of a decoded number; nullopt for a text outside the double range.
std::optional<double> numeric(const Value& value) {
    if (!value.isNumber()) return std::nullopt;
    const std::string& text = value.number().text;
    errno = 0;
    char* end = nullptr;
    double d = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || std::isinf(d)) return std::nullopt;
    return d;
}

// The decimal value of count digits at a place isoPattern has checked.
int digits(std::string_view text, std::size_t at, std::size_t count) {
    int out = 0;
    for (std::size_t i = at; i < at + count; ++i) out = out * 10 + (text[i] - '0');
    return out;
}

}  // namespace

const RE2& isoPattern() {
    static const RE2& re = compiled("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(?:\\.[0-9]+)?Z$");
    return re;
}

const validator& idValue() {
    static const validator v = pattern(uuidPattern());
    return v;
}
const validator& subjectValue() {
    static const validator v = pattern(subjectPattern());
    return v;
}
const validator& refValue() {
    static const validator v = shape({{"id", idValue()}, {"version", integer(1, kSafeMax)}});
    return v;
}

validator shape(std::vector<field> fields) {
    return [fields = std::move(fields)](const Value& value) -> std::optional<Value> {
        const Value* members = obj(value);
        if (members == nullptr) return std::nullopt;
        protocol::OrderedObject out;
        for (const field& f : fields) {
            if (const Value* given = members->find(f.name)) {
                auto parsed = f.parse(*given);
                if (!parsed) return std::nullopt;
                out.set(f.name, std::move(*parsed));
            } else if (!f.optional) {
                return std::nullopt;
            } else if (f.fallback) {
                out.set(f.name, *f.fallback);
            }
        }
        auto declared = [&](std::string_view name) {
            return std::any_of(fields.begin(), fields.end(), [&](const field& f) { return f.name == name; });
        };
        if (members->isOrdered()) {
            for (const auto& name : members->ordered().insertionOrder())
                if (!declared(name)) return std::nullopt;
        } else {
            for (const auto& [name, member] : members->object())
                if (!declared(name)) return std::nullopt;
        }
        return Value(std::move(out));
    };
}

validator integer(int64_t min, int64_t max) {
    return [min, max](const Value& value) -> std::optional<Value> {
        auto d = numeric(value);
        if (!d || !std::isfinite(*d) || *d != std::trunc(*d)) return std::nullopt;
        if (*d < static_cast<double>(min) || *d > static_cast<double>(max)) return std::nullopt;
        return Value(static_cast<long long>(*d));
    };
}

validator pattern(const RE2& re) {
    return [&re](const Value& value) -> std::optional<Value> {
        if (!value.isString() || !RE2::FullMatch(value.string(), re)) return std::nullopt;
        return value;
    };
}

validator literal(Value expected) {
    return [expected = std::move(expected)](const Value& value) -> std::optional<Value> {
        if (expected.isBool() && value.isBool() && value.asBool() == expected.asBool()) return value;
        if (expected.isString() && value.isString() && value.string() == expected.string()) return value;
        return std::nullopt;
    };
}

validator enumeration(std::initializer_list<std::string_view> values) {
    return [values = std::vector<std::string>(values.begin(), values.end())](
               const Value& value) -> std::optional<Value> {
        if (!value.isString() || std::find(values.begin(), values.end(), value.string()) == values.end())
            return std::nullopt;
        return value;
    };
}

validator nullable(validator inner) {
    return [inner = std::move(inner)](const Value& value) -> std::optional<Value> {
        if (value.isNull()) return Value(nullptr);
        return inner(value);
    };
}

validator array(std::size_t min, std::size_t max, validator item) {
    return [min, max, item = std::move(item)](const Value& value) -> std::optional<Value> {
        if (!value.isArray() || value.array().size() < min || value.array().size() > max) return std::nullopt;
        protocol::Array out;
        out.reserve(value.array().size());
        for (const Value& each : value.array()) {
            auto parsed = item(each);
            if (!parsed) return std::nullopt;
            out.push_back(std::move(*parsed));
        }
        return Value(std::move(out));
    };
}

validator stringValue(bool trim, std::size_t min, std::size_t max) {
    return [trim, min, max](const Value& value) -> std::optional<Value> {
        if (value.isUnits()) {
            jstext::String text(value.units());
            if (trim) text = text.Trim();
            std::size_t count = text.CodePointLen();
            if (count < min || count > max) return std::nullopt;
            return Value(text.units());
        }
        if (!value.isString()) return std::nullopt;
        std::string_view text = trim ? jsTrim(value.string()) : std::string_view(value.string());
        std::size_t count = protocol::CodePointCount(text);
        if (count < min || count > max) return std::nullopt;
        return Value(text);
    };
}

std::optional<Value> boolean(const Value& value) {
    if (!value.isBool()) return std::nullopt;
    return value;
}

std::optional<Value> dateTime(const Value& value) {
    if (!value.isString() || !RE2::FullMatch(value.string(), isoPattern())) return std::nullopt;
    const std::string& t = value.string();
    const int year = digits(t, 0, 4), month = digits(t, 5, 2), day = digits(t, 8, 2);
    const int hour = digits(t, 11, 2), minute = digits(t, 14, 2), second = digits(t, 17, 2);
    if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59 || day < 1) return std::nullopt;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    int last = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
    if (day > last) return std::nullopt;
    return value;
}

std::optional<Value> urlValue(const Value& value) {
    if (!value.isString()) return std::nullopt;
    std::string_view trimmed = jsTrim(value.string());
    if (!weburl::Accepts(trimmed)) return std::nullopt;
    std::string out;
    for (char c : trimmed)
        if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
    return Value(std::move(out));
}

std::string_view jsTrim(std::string_view text) { return protocol::TrimScriptSpace(text); }

const Value* obj(const Value& value) { return value.isAnyObject() ? &value : nullptr; }

int64_t number(const Value& object, std::string_view name) {
    const Value* member = object.find(name);
    if (member == nullptr) return 0;
    auto d = numeric(*member);
    if (!d || std::isnan(*d)) return 0;
    double whole = std::trunc(*d);
    if (whole >= 9.2e18 || whole <= -9.2e18) return whole > 0 ? INT64_MAX : INT64_MIN;
    return static_cast<int64_t>(whole);
}

bool unique(const Value& list) {
    if (!list.isArray()) return true;
    std::set<std::string> seen;
    for (const Value& item : list.array()) {
        auto text = protocol::EncodeJSValue(item);
        if (!text) return false;
        if (!seen.insert(std::move(*text)).second) return false;
    }
    return true;
}

}  // namespace nimbra::capsules
