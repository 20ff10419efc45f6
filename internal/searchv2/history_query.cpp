// The history query check, step by step in the service's order; the first
// failing step refuses the query.
#include "searchv2/history_query.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include <re2/re2.h>

#include "protocol/members.h"
#include "protocol/ordered.h"
#include "servicepatterns/servicepatterns.h"

namespace nimbra::searchv2 {

using protocol::OrderedObject;
using protocol::Value;

namespace {

using servicepatterns::uuidPattern;
using servicepatterns::subjectPattern;
using servicepatterns::capabilityPattern;

constexpr std::size_t kQueryLength = 200;
constexpr std::size_t kQueryWords = 8;
constexpr std::size_t kCursorLength = 4096;
constexpr std::size_t kEnvironmentLength = 160;
constexpr double kLimitMax = 20;
constexpr int64_t kLimitDefault = 8;

const RE2& isoPattern() {
    static const RE2 pattern("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(?:\\.[0-9]+)?Z$");
    return pattern;
}

fault::Error refused() {
    return fault::Error(std::string(kInvalidHistoryQuery), 400);
}

bool matches(const Value& value, const RE2& pattern) {
    return value.isString() && RE2::FullMatch(value.string(), pattern);
}

// JavaScript white space.
bool white(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// Pieces between runs of white space, repeats counted, letter case kept.
std::size_t words(std::string_view text) {
    std::size_t count = 0;
    bool inWord = false;
    for (std::size_t i = 0; i < text.size();) {
        const bool space = white(protocol::decodeUtf8(text, i));
        if (!space && !inWord) ++count;
        inWord = !space;
    }
    return count;
}

// The integer of a JSON number that is finite, whole and within [min, max].
std::optional<int64_t> finiteInteger(const Value& value, double min, double max) {
    double d = 0;
    if (!value.isNumber() || !protocol::detail::decodeDouble(value, d)) return std::nullopt;
    if (!std::isfinite(d) || std::trunc(d) != d || d < min || d > max) return std::nullopt;
    return static_cast<int64_t>(d);
}

// The integer member of the query, or the default when absent.
std::optional<int64_t> num(const Value& query, std::string_view member, int64_t fallback, double min, double max) {
    const Value* value = query.find(member);
    if (!value) return fallback;
    return finiteInteger(*value, min, max);
}

int digits(std::string_view text, std::size_t at, std::size_t count) {
    int out = 0;
    for (std::size_t i = at; i < at + count; ++i) out = out * 10 + (text[i] - '0');
    return out;
}

// Milliseconds since 1970 of a time that matched isoPattern, or nothing when
// the date or time does not exist. The fraction is cut at the millisecond.
std::optional<int64_t> millis(std::string_view text) {
    const std::chrono::year_month_day date{std::chrono::year(digits(text, 0, 4)),
                                           std::chrono::month(static_cast<unsigned>(digits(text, 5, 2))),
                                           std::chrono::day(static_cast<unsigned>(digits(text, 8, 2)))};
    const int hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    int64_t fraction = 0;
    if (text[19] == '.') {
        const std::string_view part = text.substr(20, text.size() - 21);
        for (std::size_t i = 0; i < 3; ++i) fraction = fraction * 10 + (i < part.size() ? part[i] - '0' : 0);
    }
    const int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
    return ((days * 24 + hour) * 60 + minute) * 60000 + second * 1000 + fraction;
}

std::optional<Value> timeWindow(const Value* given) {
    OrderedObject window;
    if (!given) {
        window.set("kind", Value("all-visible"));
        return Value(std::move(window));
    }
    if (!given->isObject()) return std::nullopt;
    const Value* kind = given->find("kind");
    if (!kind || !kind->isString()) return std::nullopt;
    const std::string& name = kind->string();
    window.set("kind", *kind);
    if (name == "all-visible" || name == "90-days" || name == "365-days") {
        if (given->object().size() != 1) return std::nullopt;
        return Value(std::move(window));
    }
    if (name != "custom" || given->object().size() != 3) return std::nullopt;
    const Value* from = given->find("from");
    const Value* before = given->find("before");
    if (!from || !before || !matches(*from, isoPattern()) || !matches(*before, isoPattern())) return std::nullopt;
    const auto start = millis(from->string());
    const auto end = millis(before->string());
    if (!start || !end || *start >= *end) return std::nullopt;
    window.set("from", *from);
    window.set("before", *before);
    return Value(std::move(window));
}

std::optional<Value> context(const Value& given) {
    if (!given.isObject() || !protocol::HasOnlyMembers(given, {"taskId", "environment"})) return std::nullopt;
    OrderedObject out;
    if (const Value* task = given.find("taskId")) {
        if (!matches(*task, uuidPattern())) return std::nullopt;
        out.set("taskId", *task);
    }
    if (const Value* environment = given.find("environment")) {
        if (!environment->isString()) return std::nullopt;
        const std::string_view trimmed = protocol::TrimScriptSpace(environment->string());
        const std::size_t length = protocol::CodePointCount(trimmed);
        if (length < 1 || length > kEnvironmentLength) return std::nullopt;
        out.set("environment", Value(trimmed));
    }
    return Value(std::move(out));
}

std::optional<Value> canonical(const Value& query) {
    if (!query.isObject() || !protocol::HasOnlyMembers(query, {"subjectId", "query", "capabilityId", "timeWindow",
                                                               "context", "after", "limit"}))
        return std::nullopt;
    OrderedObject out;
    if (const Value* subject = query.find("subjectId")) {
        if (!matches(*subject, subjectPattern())) return std::nullopt;
        out.set("subjectId", *subject);
    }
    std::string_view text;
    if (const Value* given = query.find("query")) {
        if (!given->isString()) return std::nullopt;
        text = protocol::TrimScriptSpace(given->string());
    }
    if (protocol::CodePointCount(text) > kQueryLength || words(text) > kQueryWords) return std::nullopt;
    out.set("query", Value(text));
    if (const Value* capability = query.find("capabilityId")) {
        if (!matches(*capability, capabilityPattern())) return std::nullopt;
        out.set("capabilityId", *capability);
    }
    auto window = timeWindow(query.find("timeWindow"));
    if (!window) return std::nullopt;
    out.set("timeWindow", std::move(*window));
    if (const Value* given = query.find("context")) {
        auto checked = context(*given);
        if (!checked) return std::nullopt;
        out.set("context", std::move(*checked));
    }
    const Value* after = query.find("after");
    if (after && !after->isNull()) {
        if (!after->isString()) return std::nullopt;
        const std::size_t length = protocol::CodePointCount(after->string());
        if (length < 1 || length > kCursorLength) return std::nullopt;
        out.set("after", *after);
    } else {
        out.set("after", Value(nullptr));
    }
    const auto limit = num(query, "limit", kLimitDefault, 1, kLimitMax);
    if (!limit) return std::nullopt;
    out.set("limit", Value(static_cast<long long>(*limit)));
    return Value(std::move(out));
}

}  // namespace

Result<Value> ParseHistoryQuery(std::string_view text) {
    auto query = protocol::Parse(text);
    if (!query) return std::unexpected(refused());
    auto out = canonical(*query);
    if (!out) return std::unexpected(refused());
    return std::move(*out);
}

}  // namespace nimbra::searchv2
