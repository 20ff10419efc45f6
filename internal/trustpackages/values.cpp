// Value rules and text helpers shared by every trust document.
#include "trustpackages/values.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "identityformat/sign.h"
#include "jstext/jstext.h"
#include "protocol/members.h"
#include "protocol/ordered.h"
#include "weburl/weburl.h"

namespace nimbra::trustpackages {

namespace {

const std::string kEmpty;

// A number's exact value as sign, significant digits and a power of ten.
struct Decimal {
    bool negative = false;
    std::string digits;  // without leading zeros; empty for zero
    int64_t exponent = 0;
};

bool parseDecimal(std::string_view text, Decimal& out) {
    if (!protocol::validNumber(text)) return false;
    std::size_t i = 0;
    if (text[i] == '-') {
        out.negative = true;
        ++i;
    }
    std::string digits;
    int64_t exponent = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) digits += text[i];
    if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            digits += text[i];
            --exponent;
        }
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool minus = false;
        if (text[i] == '+' || text[i] == '-') minus = text[i++] == '-';
        int64_t e = 0;
        for (; i < text.size(); ++i) e = std::min<int64_t>(e * 10 + (text[i] - '0'), 1'000'000'000);
        exponent += minus ? -e : e;
    }
    std::size_t first = digits.find_first_not_of('0');
    digits = first == std::string::npos ? std::string() : digits.substr(first);
    while (!digits.empty() && digits.back() == '0') {
        digits.pop_back();
        ++exponent;
    }
    out.digits = std::move(digits);
    out.exponent = out.digits.empty() ? 0 : exponent;
    return true;
}

// The integer part of a decimal, saturated at 10^19 in magnitude; whole tells
// whether nothing was cut.
__int128 integerPart(const Decimal& d, bool& whole) {
    constexpr __int128 kCap = static_cast<__int128>(10'000'000'000'000'000'000ULL);
    whole = true;
    if (d.digits.empty()) return 0;
    int64_t keep = static_cast<int64_t>(d.digits.size()) + d.exponent;
    if (d.exponent < 0) whole = false;
    if (keep <= 0) return 0;
    __int128 value = 0;
    for (int64_t k = 0; k < keep; ++k) {
        int digit = k < static_cast<int64_t>(d.digits.size()) ? d.digits[static_cast<std::size_t>(k)] - '0' : 0;
        value = value * 10 + digit;
        if (value >= kCap) return d.negative ? -kCap : kCap;
    }
    return d.negative ? -value : value;
}

void appendCanonical(std::string& out, const Value& v, Result<void>& status, int depth) {
    if (!status) return;
    if (depth > protocol::kMaxNestingDepth) {
        status = failPlain("canonical JSON nested too deeply");
        return;
    }
    switch (v.kind()) {
        case Value::Kind::Null: out += "null"; return;
        case Value::Kind::Bool: out += v.asBool() ? "true" : "false"; return;
        case Value::Kind::Number: {
            auto n = protocol::CanonicalNumber(v.number().text);
            if (!n) {
                status = std::unexpected(std::move(n).error());
                return;
            }
            out += *n;
            return;
        }
        case Value::Kind::String: protocol::appendQuotedJS(out, v.string()); return;
        case Value::Kind::Units: out += jstext::String(v.units()).MarshalJSON(); return;
        case Value::Kind::Array: {
            out += '[';
            for (std::size_t i = 0; i < v.array().size(); ++i) {
                if (i > 0) out += ',';
                appendCanonical(out, v.array()[i], status, depth + 1);
            }
            out += ']';
            return;
        }
        case Value::Kind::Object:
        case Value::Kind::Ordered: {
            const Object& members = v.isObject() ? v.object() : v.ordered().values();
            std::vector<std::pair<std::u16string, const std::string*>> keys;
            keys.reserve(members.size());
            for (const auto& [key, _] : members) keys.emplace_back(protocol::toUtf16(key), &key);
            std::stable_sort(keys.begin(), keys.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            out += '{';
            for (std::size_t i = 0; i < keys.size(); ++i) {
                if (i > 0) out += ',';
                protocol::appendQuotedJS(out, *keys[i].second);
                out += ':';
                appendCanonical(out, members.find(*keys[i].second)->second, status, depth + 1);
            }
            out += '}';
            return;
        }
        case Value::Kind::Raw: {
            auto parsed = jstext::DecodeJSON(v.raw().text);
            if (!parsed) {
                status = std::unexpected(std::move(parsed).error());
                return;
            }
            appendCanonical(out, *parsed, status, depth + 1);
            return;
        }
    }
}

bool distinctSubjects(const Array& ids) {
    std::set<std::string_view> seen;
    for (const auto& id : ids) {
        if (!matches(&id, subjectPattern())) return false;
        if (!seen.insert(id.string()).second) return false;
    }
    return true;
}

}  // namespace

std::unexpected<fault::Error> refuse(std::string_view code) { return fail(std::string(code), 422); }

const re2::RE2& subjectPattern() { return identityformat::connectionSubject(); }
const re2::RE2& hashPattern() { return identityformat::connectionHash(); }
const re2::RE2& uuidPattern() {
    static const re2::RE2& re = *new re2::RE2(
        "(?i)^(?:[0-9a-f]{8}-[0-9a-f]{4}-[1-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}|"
        "00000000-0000-0000-0000-000000000000|ffffffff-ffff-ffff-ffff-ffffffffffff)$");
    return re;
}

bool matches(const Value* value, const re2::RE2& pattern) {
    return value != nullptr && value->isString() && re2::RE2::FullMatch(value->string(), pattern);
}

const Value* member(const Value& value, std::string_view name) { return value.find(name); }

bool isText(const Value* value) { return value != nullptr && (value->isString() || value->isUnits()); }

std::u16string units(const Value* value) {
    if (value == nullptr) return {};
    if (value->isUnits()) return value->units();
    if (value->isString()) return protocol::toUtf16(value->string());
    return {};
}

std::string wireString(const Value* value) {
    if (value == nullptr) return {};
    if (value->isString()) return value->string();
    if (value->isUnits()) return protocol::fromUtf16(value->units());
    return {};
}

const std::string& plainText(const Value* value) {
    return value != nullptr && value->isString() ? value->string() : kEmpty;
}

std::size_t codePoints(const Value& value) {
    if (value.isUnits()) return jstext::String(value.units()).CodePointLen();
    if (value.isString()) return protocol::CodePointCount(value.string());
    return 0;
}

Value textValue(std::u16string text) {
    if (jstext::String(text).HasUnpaired()) return Value(std::move(text));
    return Value(protocol::fromUtf16(text));
}

bool boundedText(const Value* value, std::size_t min, std::size_t max) {
    if (!isText(value)) return false;
    // A UTF-8 text of more than 4 * max bytes cannot hold max code points or fewer.
    if (value->isString() && value->string().size() > 4 * max && max < SIZE_MAX / 4) return false;
    const std::size_t n = codePoints(*value);
    return n >= min && n <= max;
}

bool integer(const Value* value, int64_t min) {
    if (value == nullptr || !value->isNumber()) return false;
    Decimal d;
    if (!parseDecimal(value->number().text, d)) return false;
    bool whole = false;
    const __int128 n = integerPart(d, whole);
    return whole && n >= min && n <= kMaxSafeInteger;
}

int64_t readInt(const Value* value) {
    if (value == nullptr || !value->isNumber()) return 0;
    Decimal d;
    if (!parseDecimal(value->number().text, d)) return 0;
    bool whole = false;
    const __int128 n = integerPart(d, whole);
    if (n > INT64_MAX) return INT64_MAX;
    if (n < INT64_MIN) return INT64_MIN;
    return static_cast<int64_t>(n);
}

bool origin(const Value* value) {
    if (value == nullptr || !value->isString()) return false;
    return weburl::IsHttpsOrigin(value->string());
}

bool sourceRef(const Value* value) {
    static constexpr std::string_view kKinds[] = {"proof", "evidence", "case-event", "ci-proof-v2", "verification"};
    if (value == nullptr || !protocol::HasMembers(*value, {"endpoint", "kind", "id", "version"}, {"caseId", "taskId"}) ||
        !value->isObject())
        return false;
    const Value* kind = member(*value, "kind");
    if (kind == nullptr || !kind->isString() ||
        std::find(std::begin(kKinds), std::end(kKinds), kind->string()) == std::end(kKinds))
        return false;
    if (!origin(member(*value, "endpoint")) || !matches(member(*value, "id"), uuidPattern()) ||
        !integer(member(*value, "version"), 1))
        return false;
    for (const char* name : {"caseId", "taskId"}) {
        const Value* id = member(*value, name);
        if (id != nullptr && !matches(id, uuidPattern())) return false;
    }
    return true;
}

bool audience(const Value* value) {
    if (value == nullptr || !value->isObject()) return false;
    const Value* kind = member(*value, "kind");
    if (kind == nullptr || !kind->isString()) return false;
    if (kind->string() == "public") return protocol::HasExactMembers(*value, {"kind"});
    if (kind->string() != "subjects" || !protocol::HasExactMembers(*value, {"kind", "subjectIds"})) return false;
    const Value* ids = member(*value, "subjectIds");
    return ids->isArray() && !ids->array().empty() && ids->array().size() <= 100 && distinctSubjects(ids->array());
}

std::string sourceKey(const Value* ref) {
    static const Value null;
    if (ref == nullptr) ref = &null;
    std::string key = wireString(member(*ref, "endpoint"));
    key += '\0';
    key += wireString(member(*ref, "kind"));
    key += '\0';
    key += wireString(member(*ref, "id"));
    key += '\0';
    key += std::to_string(readInt(member(*ref, "version")));
    return key;
}

Result<std::string> canonical(const Value& value) {
    std::string out;
    Result<void> status;
    appendCanonical(out, value, status, 0);
    if (!status) return std::unexpected(std::move(status).error());
    return out;
}

bool same(const Value* a, const Value* b) {
    static const Value null;
    auto x = canonical(a == nullptr ? null : *a);
    auto y = canonical(b == nullptr ? null : *b);
    return x && y && *x == *y;
}

bool equalValue(const Value* a, const Value* b) {
    if (a == nullptr || b == nullptr) return false;
    if (isText(a) || isText(b)) return isText(a) && isText(b) && units(a) == units(b);
    if (a->kind() != b->kind() && !(a->isAnyObject() && b->isAnyObject())) return false;
    return same(a, b);
}

Result<Value> decodeObject(std::string_view bytes) {
    auto value = TRY(jstext::DecodeJSON(bytes));
    if (!value.isObject()) return refuse(kInvalidInput);
    return value;
}

Result<Value> decodeSignedObject(std::string_view bytes, std::string_view code) {
    auto value = TRY(decodeObject(bytes));
    if (jstext::HasRepeatedMember(bytes)) return refuse(code);
    return value;
}

std::u16string jsJoin(const std::vector<std::u16string>& texts, std::u16string_view separator) {
    std::u16string out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += separator;
        out += texts[i];
    }
    return out;
}

std::u16string quote(const Value* value) {
    std::u16string out = u"> ";
    for (char16_t u : units(value)) {
        out += u;
        if (u == u'\n') out += u"> ";
    }
    return out;
}

std::string date(int64_t seconds) {
    int64_t days = seconds / 86'400;
    int64_t rest = seconds % 86'400;
    if (rest < 0) {
        rest += 86'400;
        --days;
    }
    // Civil date of a day count (Howard Hinnant's algorithm).
    const int64_t z = days + 719'468;
    const int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
    const int64_t doe = z - era * 146'097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    int64_t year = yoe + era * 400;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    if (month <= 2) ++year;
    char buffer[48];
    const char* form = year >= 0 && year <= 9999 ? "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.000Z"
                       : year < 0             ? "-%06lld-%02lld-%02lldT%02lld:%02lld:%02lld.000Z"
                                              : "+%06lld-%02lld-%02lldT%02lld:%02lld:%02lld.000Z";
    std::snprintf(buffer, sizeof buffer, form, static_cast<long long>(year < 0 ? -year : year),
                  static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(rest / 3600),
                  static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
    return buffer;
}

}  // namespace nimbra::trustpackages
