// The verification record check, step by step in the service's order; the
// first failing step refuses the record.
#include "verificationrecords/verificationrecords.h"

#include <uriparser/Uri.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "jstext/jstext.h"
#include "servicepatterns/servicepatterns.h"

namespace nimbra::verificationrecords {

using protocol::Value;

namespace {

using servicepatterns::uuidPattern;
using servicepatterns::subjectPattern;
using servicepatterns::hashPattern;

constexpr std::size_t kPayloadLimit = 24000;
constexpr double kSafeMax = 9007199254740991.0;


Result<Value> refused() { return std::unexpected(fault::Error(std::string(kInvalidRecord), 400)); }

bool matches(const Value* value, const RE2& pattern) {
    return value && value->isString() && RE2::FullMatch(value->string(), pattern);
}

bool oneOf(const Value* value, std::initializer_list<std::string_view> allowed) {
    if (!value || !value->isString()) return false;
    return std::find(allowed.begin(), allowed.end(), value->string()) != allowed.end();
}

// UTF-16 code units of UTF-8 text: a code point above U+FFFF counts two.
std::size_t utf16Units(std::string_view text) {
    std::size_t units = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) ++units;  // a lead byte starts a code point
        if ((c & 0xF8) == 0xF0) ++units;  // four bytes: a surrogate pair
    }
    return units;
}

bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
    if (at + count > text.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

// An RFC 3339 date-time in UTC: a calendar day that exists, an optional
// fraction of any number of digits and a final "Z".
bool utcDateTime(std::string_view text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (text.size() < 20 || text.back() != 'Z' || !digits(text, 0, 4, year) || text[4] != '-' ||
        !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day) ||
        (text[10] != 'T' && text[10] != 't') || !digits(text, 11, 2, hour) || text[13] != ':' ||
        !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second))
        return false;
    const std::chrono::year_month_day calendar{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                               std::chrono::day(static_cast<unsigned>(day))};
    if (!calendar.ok() || hour > 23 || minute > 59 || second > 59) return false;
    std::size_t at = 19;
    if (text[at] == '.') {
        const std::size_t start = ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        if (at == start) return false;
    }
    return at + 1 == text.size();
}

// Unicode White_Space (which, unlike JavaScript's, holds U+0085 and not U+FEFF).
bool unicodeSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at text[at] and its length in bytes (valid UTF-8).
std::pair<char32_t, std::size_t> codePoint(std::string_view text, std::size_t at) {
    const auto c = static_cast<unsigned char>(text[at]);
    std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    n = std::min(n, text.size() - at);
    char32_t value = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (std::size_t i = 1; i < n; ++i) value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    return {value, n};
}

std::string_view unicodeTrim(std::string_view text) {
    while (!text.empty()) {
        auto [c, n] = codePoint(text, 0);
        if (!unicodeSpace(c)) break;
        text.remove_prefix(n);
    }
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        auto [c, n] = codePoint(text, start);
        if (!unicodeSpace(c)) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

// A URI reference (RFC 3986) with a non-empty scheme.
bool schemedURI(std::string_view text) {
    const std::string copy(text);
    UriUriA uri;
    const char* error = nullptr;
    if (uriParseSingleUriExA(&uri, copy.data(), copy.data() + copy.size(), &error) != URI_SUCCESS) return false;
    const bool scheme = uri.scheme.first != nullptr && uri.scheme.afterLast > uri.scheme.first;
    uriFreeUriMembersA(&uri);
    return scheme;
}

bool sourceURI(const Value* value) {
    if (!value || !value->isString() || utf16Units(value->string()) > 2048) return false;
    return schemedURI(unicodeTrim(value->string()));
}

bool conditions(const Value* value) {
    if (!value || !value->isObject() || value->object().size() > 30) return false;
    for (const auto& [name, condition] : value->object()) {
        const std::size_t units = utf16Units(name);
        if (units < 1 || units > 80) return false;
        if (condition.isBool()) continue;
        if (condition.isNumber()) {
            if (!std::isfinite(std::strtod(condition.number().text.c_str(), nullptr))) return false;
            continue;
        }
        if (condition.isString() && utf16Units(condition.string()) <= 2000) continue;
        return false;
    }
    return true;
}

struct kindMembers {
    std::vector<std::string_view> required;
    std::vector<std::string_view> optional;
};

const kindMembers* membersOf(std::string_view kind) {
    static const kindMembers revoke{
        {"kind", "id", "operationId", "expectedVersion", "caseId", "reportedBy", "synthetic", "objectType", "reason"},
        {"taskId", "participationId", "participationScopeVersion", "reason"}};
    static const kindMembers evidence{
        {"kind", "id", "operationId", "expectedVersion", "caseId", "reportedBy", "synthetic", "evidenceType", "source",
         "observedAt", "reportedSourceState", "summary"},
        {"taskId", "participationId", "participationScopeVersion", "reason", "expiresAt"}};
    static const kindMembers verification{
        {"kind", "id", "operationId", "expectedVersion", "caseId", "reportedBy", "synthetic", "target",
         "scopeVersion", "method", "scope", "conditions", "observation", "summary", "evidenceRefs", "relationship",
         "observedAt"},
        {"taskId", "participationId", "participationScopeVersion", "reason", "expiresAt"}};
    if (kind == "revoke") return &revoke;
    if (kind == "evidence") return &evidence;
    if (kind == "verification") return &verification;
    return nullptr;
}

bool exactMembers(const Value& object, const kindMembers& members) {
    for (auto name : members.required)
        if (!object.find(name)) return false;
    for (const auto& [name, _] : object.object()) {
        auto known = [&](const std::vector<std::string_view>& list) {
            return std::find(list.begin(), list.end(), name) != list.end();
        };
        if (!known(members.required) && !known(members.optional)) return false;
    }
    return true;
}

bool source(Value* value) {
    static const kindMembers members{
        {"originSystem", "externalStableId", "contentVersion", "originalAt", "issuer"}, {"contentHash", "uri", "owner"}};
    if (!value || !value->isObject() || !exactMembers(*value, members)) return false;
    if (!text(*value, "originSystem", 1, 120, true) || !text(*value, "externalStableId", 1, 1000, true) ||
        !text(*value, "contentVersion", 1, 240, true) || !text(*value, "issuer", 1, 4000, true) ||
        !date(*value, "originalAt"))
        return false;
    if (value->find("owner") && !text(*value, "owner", 1, 4000, true)) return false;
    if (value->find("contentHash") && !matches(value->find("contentHash"), hashPattern())) return false;
    if (value->find("uri") && !sourceURI(value->find("uri"))) return false;
    return true;
}

bool nullOr(const Value& record, std::string_view member, auto check) {
    const Value* value = record.find(member);
    return !value || value->isNull() || check(value);
}

}  // namespace

bool safe(const Value& record, std::string_view member, double min, double max) {
    const Value* value = record.find(member);
    if (!value || !value->isNumber()) return false;
    const double number = std::strtod(value->number().text.c_str(), nullptr);
    return std::isfinite(number) && std::trunc(number) == number && number >= min && number <= max;
}

bool text(Value& record, std::string_view member, std::size_t min, std::size_t max, bool trim) {
    Value* value = record.find(member);
    if (!value || !value->isString()) return false;
    if (trim) {
        const jstext::String trimmed = jstext::From(value->string()).Trim();
        if (trimmed.size() < min || trimmed.size() > max) return false;
        *value = Value(trimmed.Decoded());
        return true;
    }
    const std::size_t units = utf16Units(value->string());
    return units >= min && units <= max;
}

bool date(const Value& record, std::string_view member) {
    const Value* value = record.find(member);
    return value && value->isString() && utcDateTime(value->string());
}

bool reference(const Value& value, bool typed) {
    if (!value.isObject() || value.object().size() != (typed ? 3u : 2u)) return false;
    if (!matches(value.find("id"), uuidPattern()) || !safe(value, "version", 1, kSafeMax)) return false;
    return !typed || oneOf(value.find("type"), {"attempt", "intervention", "result"});
}

Result<Value> parseRecord(std::string_view payload) {
    if (payload.size() > kPayloadLimit) return refused();
    auto decoded = protocol::Decode<Value>(payload);
    if (!decoded || !decoded->isObject()) return refused();
    Value record = std::move(*decoded);

    const Value* kindValue = record.find("kind");
    const kindMembers* members = kindValue && kindValue->isString() ? membersOf(kindValue->string()) : nullptr;
    if (!members || !exactMembers(record, *members)) return refused();
    const std::string kind = kindValue->string();

    for (auto member : {"id", "operationId", "caseId"})
        if (!matches(record.find(member), uuidPattern())) return refused();
    if (!safe(record, "expectedVersion", 0, 999)) return refused();
    if (!matches(record.find("reportedBy"), subjectPattern())) return refused();
    if (const Value* synthetic = record.find("synthetic"); !synthetic->isBool()) return refused();
    for (auto member : {"taskId", "participationId"})
        if (!nullOr(record, member, [](const Value* v) { return matches(v, uuidPattern()); })) return refused();
    if (record.find("participationScopeVersion") && !safe(record, "participationScopeVersion", 1, kSafeMax))
        return refused();
    for (auto member : {"reason", "summary", "scope"})
        if (record.find(member) && !text(record, member, 1, 4000, true)) return refused();
    if (kind != "revoke") {
        if (!date(record, "observedAt")) return refused();
        if (!nullOr(record, "expiresAt", [&](const Value*) { return date(record, "expiresAt"); })) return refused();
    }

    if (kind == "revoke") {
        if (!oneOf(record.find("objectType"), {"evidence", "verification"})) return refused();
    } else if (kind == "evidence") {
        if (!oneOf(record.find("evidenceType"),
                   {"self-assertion", "counterparty-confirmation", "git-commit", "pull-request", "issue", "ci-result",
                    "test-result", "build-result", "artifact-hash", "signed-statement", "organization-record",
                    "credential", "external-platform-record", "production-metric", "payment-proof",
                    "capsule-reuse"}))
            return refused();
        if (!oneOf(record.find("reportedSourceState"), {"available", "unreachable", "removed", "unknown"}))
            return refused();
        if (!source(record.find("source"))) return refused();
    } else {
        if (!reference(*record.find("target"), true) || !safe(record, "scopeVersion", 1, kSafeMax)) return refused();
        if (!oneOf(record.find("method"),
                   {"participant-feedback", "requester-acceptance", "local-test", "unit-test", "integration-test",
                    "build", "ci-report", "benchmark", "peer-review", "human-review", "agent-verifier",
                    "production-validation", "enterprise-attestation", "external-system"}))
            return refused();
        if (!oneOf(record.find("observation"),
                   {"passed", "failed", "inconclusive", "accepted", "partially-accepted", "rejected", "comment"}))
            return refused();
        if (!oneOf(record.find("relationship"), {"same-controller", "counterparty", "independent", "unknown"}))
            return refused();
        if (!conditions(record.find("conditions"))) return refused();
        const Value* refs = record.find("evidenceRefs");
        if (!refs->isArray() || refs->array().size() > 50) return refused();
        for (const Value& ref : refs->array())
            if (!reference(ref, false)) return refused();
    }
    return record;
}

}  // namespace nimbra::verificationrecords
