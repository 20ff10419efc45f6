// The information query and watch checks, step by step in the service's
// order; the first failing step refuses the request.
#include "information/information.h"

#include <cmath>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>

#include <re2/re2.h>

#include "protocol/members.h"
#include "protocol/ordered.h"
#include "protocol/record.h"
#include "searchv2/searchv2.h"
#include "servicepatterns/servicepatterns.h"

namespace nimbra::information {

using protocol::Array;
using protocol::Object;
using protocol::Value;

namespace {

using servicepatterns::uuidPattern;
using servicepatterns::subjectPattern;
using servicepatterns::hashPattern;

constexpr std::size_t kPurposeLength = 300;
constexpr std::size_t kQuerySources = 8;
constexpr std::size_t kPlanSources = 4;
constexpr double kSafeMax = 9007199254740991.0;
constexpr long long kHonorLimitDefault = 8;
constexpr long long kListLimitDefault = 10;

const RE2& rulePattern() {
    static const RE2 pattern("^[a-z0-9][a-z0-9._-]{0,79}$");
    return pattern;
}
const RE2& versionPattern() {
    static const RE2 pattern("^[0-9]+(?:\\.[0-9]+){0,2}$");
    return pattern;
}
const RE2& keyPattern() {
    static const RE2 pattern("^[a-z][a-z0-9_-]{0,39}$");
    return pattern;
}

// Which of the two codes a step reports.
enum class Check { Query, Watch };

fault::Error refusal(Check check) {
    return fault::Error(std::string(check == Check::Query ? kInvalidQuery : kInvalidWatch), kInvalidStatus);
}

bool matches(const Value* value, const RE2& pattern) {
    return value && value->isString() && RE2::FullMatch(value->string(), pattern);
}

// A JSON number, however written (20, 20.0 and 2e1 alike), that is finite,
// whole and within [min, max].
std::optional<long long> integer(const Value* value, double min, double max) {
    double d = 0;
    if (!value || !value->isNumber() || !protocol::detail::decodeDouble(*value, d)) return std::nullopt;
    if (!std::isfinite(d) || std::trunc(d) != d || d < min || d > max) return std::nullopt;
    return static_cast<long long>(d);
}

// The text without JavaScript white space at both ends, when 1 to 300 code
// points remain.
std::optional<std::string_view> purpose(const Value* value) {
    if (!value || !value->isString()) return std::nullopt;
    const std::string_view trimmed = protocol::TrimScriptSpace(value->string());
    const std::size_t length = protocol::CodePointCount(trimmed);
    if (length < 1 || length > kPurposeLength) return std::nullopt;
    return trimmed;
}

std::optional<Value> parseHonor(const Value& request) {
    if (!request.isObject() ||
        !protocol::HasOnlyMembers(request, {"ruleId", "ruleVersion", "subjectId", "after", "expectedFingerprint",
                                            "limit", "includeSimulation"}))
        return std::nullopt;
    const Value* rule = request.find("ruleId");
    const Value* version = request.find("ruleVersion");
    const Value* subject = request.find("subjectId");
    if (!matches(rule, rulePattern()) || !matches(version, versionPattern()) || !matches(subject, subjectPattern()))
        return std::nullopt;
    Object out{{"ruleId", *rule}, {"ruleVersion", *version}, {"subjectId", *subject}};
    for (std::string_view name : {"after", "expectedFingerprint"}) {
        const Value* member = request.find(name);
        if (!member) continue;
        if (!matches(member, hashPattern())) return std::nullopt;
        out.insert_or_assign(std::string(name), *member);
    }
    long long limit = kHonorLimitDefault;
    if (const Value* given = request.find("limit")) {
        auto number = integer(given, 1, 20);
        if (!number) return std::nullopt;
        limit = *number;
    }
    out.insert_or_assign("limit", Value(limit));
    bool simulation = false;
    if (const Value* given = request.find("includeSimulation")) {
        if (!given->isBool()) return std::nullopt;
        simulation = given->asBool();
    }
    out.insert_or_assign("includeSimulation", Value(simulation));
    return Value(std::move(out));
}

std::optional<Value> parseSource(const Value& source) {
    if (!source.isObject() || !protocol::HasExactMembers(source, {"kind", "request"})) return std::nullopt;
    const std::string* kind = source.findString("kind");
    const Value& request = *source.find("request");
    if (!kind) return std::nullopt;
    std::optional<Value> checked;
    if (*kind == "search" || *kind == "reference") {
        auto text = protocol::EncodeJS(request);
        if (!text) return std::nullopt;
        auto canonical = *kind == "search" ? searchv2::ParseQuery(*text) : searchv2::ParseReference(*text);
        if (!canonical) return std::nullopt;
        checked = std::move(*canonical);
    } else if (*kind == "honor") {
        checked = parseHonor(request);
    }
    if (!checked) return std::nullopt;
    return Value(Object{{"kind", Value(*kind)}, {"request", std::move(*checked)}});
}

std::optional<Value> parseSelections(const Value* value, std::size_t maximum) {
    if (!value || !value->isArray() || value->array().empty() || value->array().size() > maximum) return std::nullopt;
    Array out;
    std::set<std::string, std::less<>> keys;
    for (const Value& selection : value->array()) {
        if (!selection.isObject() || !protocol::HasExactMembers(selection, {"key", "source"})) return std::nullopt;
        const Value* key = selection.find("key");
        if (!matches(key, keyPattern()) || !keys.insert(key->string()).second) return std::nullopt;
        auto source = parseSource(*selection.find("source"));
        if (!source) return std::nullopt;
        out.push_back(Value(Object{{"key", *key}, {"source", std::move(*source)}}));
    }
    return Value(std::move(out));
}

std::optional<Value> parseReport(const Value* report) {
    if (!report) return Value(Object{{"mode", Value("changes")}});
    if (!report->isObject()) return std::nullopt;
    const std::string* mode = report->findString("mode");
    if (!mode) return std::nullopt;
    if (*mode == "changes" && protocol::HasExactMembers(*report, {"mode"}))
        return Value(Object{{"mode", Value("changes")}});
    if (*mode == "daily" && protocol::HasExactMembers(*report, {"mode", "utcMinute"})) {
        const Value* minute = report->find("utcMinute");
        if (!integer(minute, 0, 1439)) return std::nullopt;
        return Value(Object{{"mode", Value("daily")}, {"utcMinute", *minute}});
    }
    return std::nullopt;
}

std::optional<Value> parsePlan(const Value& plan) {
    if (!plan.isObject() || !protocol::HasOnlyMembers(plan, {"purpose", "sources", "expiresAt", "report"}))
        return std::nullopt;
    const Value* expires = plan.find("expiresAt");
    if (!integer(expires, 1, kSafeMax)) return std::nullopt;
    auto text = purpose(plan.find("purpose"));
    if (!text) return std::nullopt;
    auto sources = parseSelections(plan.find("sources"), kPlanSources);
    if (!sources) return std::nullopt;
    auto report = parseReport(plan.find("report"));
    if (!report) return std::nullopt;
    return Value(Object{{"purpose", Value(*text)},
                        {"sources", std::move(*sources)},
                        {"expiresAt", *expires},
                        {"report", std::move(*report)}});
}

// The decoded object of a request text; nothing for any other value.
std::optional<Value> decodedObject(std::string_view text) {
    auto decoded = protocol::Parse(text);
    if (!decoded || !decoded->isObject()) return std::nullopt;
    return std::move(*decoded);
}

std::optional<Value> listRequest(Value request) {
    if (!protocol::HasOnlyMembers(request, {"activeOnly", "watchId", "after", "limit"})) return std::nullopt;
    auto& members = request.object();
    if (const Value* active = request.find("activeOnly")) {
        if (!active->isBool()) return std::nullopt;
    } else {
        members.insert_or_assign("activeOnly", Value(false));
    }
    for (std::string_view name : {"watchId", "after"})
        if (const Value* id = request.find(name); id && !matches(id, uuidPattern())) return std::nullopt;
    if (const Value* limit = request.find("limit")) {
        if (!integer(limit, 1, 20)) return std::nullopt;
    } else {
        members.insert_or_assign("limit", Value(kListLimitDefault));
    }
    return request;
}

std::optional<Value> commandRequest(Value request) {
    const std::string* action = request.findString("action");
    if (!action ||
        (*action != "start" && *action != "revise" && *action != "pause" && *action != "resume" && *action != "end"))
        return std::nullopt;
    if (!matches(request.find("operationId"), uuidPattern()) || !matches(request.find("watchId"), uuidPattern()) ||
        !integer(request.find("expectedRevision"), 0, kSafeMax))
        return std::nullopt;
    const bool planned = *action == "start" || *action == "revise";
    const bool shaped =
        planned ? protocol::HasExactMembers(request, {"operationId", "watchId", "expectedRevision", "action", "plan"})
                : protocol::HasExactMembers(request, {"operationId", "watchId", "expectedRevision", "action"});
    if (!shaped) return std::nullopt;
    if (!planned) return request;
    auto plan = parsePlan(*request.find("plan"));
    if (!plan) return std::nullopt;
    request.object().insert_or_assign("plan", std::move(*plan));
    return request;
}

}  // namespace

Result<Value> ParseQuery(std::string_view text) {
    auto query = decodedObject(text);
    if (!query || !query->find("purpose") || !query->find("sources") ||
        !protocol::HasOnlyMembers(*query, {"purpose", "sources", "queryId"}))
        return std::unexpected(refusal(Check::Query));
    auto trimmed = purpose(query->find("purpose"));
    if (!trimmed) return std::unexpected(refusal(Check::Query));
    auto sources = parseSelections(query->find("sources"), kQuerySources);
    if (!sources) return std::unexpected(refusal(Check::Query));
    Object out{{"purpose", Value(*trimmed)}, {"sources", std::move(*sources)}};
    if (const Value* id = query->find("queryId")) {
        if (!matches(id, hashPattern())) return std::unexpected(refusal(Check::Query));
        out.insert_or_assign("queryId", *id);
    }
    return Value(std::move(out));
}

Result<Value> parseWatch(std::string_view text, std::string_view kind) {
    auto request = decodedObject(text);
    if (!request) return std::unexpected(refusal(Check::Watch));
    std::optional<Value> checked;
    if (kind == "list" || kind == "events") {
        checked = listRequest(std::move(*request));
    } else if (kind == "check") {
        if (protocol::HasExactMembers(*request, {"watchId", "expectedRevision"}) &&
            matches(request->find("watchId"), uuidPattern()) && integer(request->find("expectedRevision"), 1, kSafeMax))
            checked = std::move(request);
    } else if (kind == "receipt") {
        if (protocol::HasExactMembers(*request, {"operationId", "requestHash"}) &&
            matches(request->find("operationId"), uuidPattern()) &&
            matches(request->find("requestHash"), hashPattern()))
            checked = std::move(request);
    } else if (kind == "command" || kind == "stop") {
        checked = commandRequest(std::move(*request));
    } else {
        checked = std::move(request);
    }
    if (!checked) return std::unexpected(refusal(Check::Watch));
    return std::move(*checked);
}

}  // namespace nimbra::information
