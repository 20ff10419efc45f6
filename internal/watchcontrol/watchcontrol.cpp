// The watch-control request check: one table of members per route, each
// member checked by its kind and written in the route's order.
#include "watchcontrol/watchcontrol.h"

#include <cmath>
#include <optional>
#include <span>
#include <string>

#include <re2/re2.h>

#include "protocol/ordered.h"
#include "protocol/record.h"
#include "servicepatterns/servicepatterns.h"

namespace nimbra::watchcontrol {

using protocol::OrderedObject;
using protocol::Value;

namespace {

using servicepatterns::uuidPattern;
using servicepatterns::hashPattern;

constexpr std::size_t kPurposeLength = 500;
constexpr double kSafeMax = 9007199254740991.0;
constexpr long long kQueryLimitDefault = 20;

enum class Kind {
    Id,        // a UUID, either letter case
    Purpose,   // text, trimmed of JavaScript white space, 1 to 500 code points
    Positive,  // an integer from 1 to 2^53 - 1
    Hash,      // 64 lower-case hexadecimal digits
    Cursor,    // a UUID or null; null when absent
    Limit,     // an integer from 1 to 50; 20 when absent
};

struct Member {
    std::string_view name;
    Kind kind;
    bool required = true;
};

constexpr Member kRegister[] = {{"operationId", Kind::Id},  {"watchId", Kind::Id},      {"roomId", Kind::Id},
                                {"agentGrantId", Kind::Id}, {"purpose", Kind::Purpose}, {"expiresAt", Kind::Positive},
                                {"taskId", Kind::Id, false}};
constexpr Member kTakeover[] = {
    {"operationId", Kind::Id},     {"watchId", Kind::Id},         {"expectedRevision", Kind::Positive},
    {"expectedGrantId", Kind::Id}, {"targetBindingId", Kind::Id}, {"newGrantId", Kind::Id}};
constexpr Member kStop[] = {{"operationId", Kind::Id},
                            {"watchId", Kind::Id},
                            {"expectedRevision", Kind::Positive},
                            {"expectedGrantId", Kind::Id}};
constexpr Member kQuery[] = {{"after", Kind::Cursor, false}, {"limit", Kind::Limit, false}};
constexpr Member kRead[] = {{"watchId", Kind::Id}};
constexpr Member kReceipt[] = {{"operationId", Kind::Id}, {"requestHash", Kind::Hash}};

std::optional<std::span<const Member>> routeMembers(std::string_view route) {
    if (route == "register") return kRegister;
    if (route == "takeover") return kTakeover;
    if (route == "stop") return kStop;
    if (route == "query") return kQuery;
    if (route == "read") return kRead;
    if (route == "receipt") return kReceipt;
    return std::nullopt;
}

bool matches(const Value& value, const RE2& pattern) {
    return value.isString() && RE2::FullMatch(value.string(), pattern);
}

// The member's value as sent, or nothing when it is refused. given is null
// for an absent optional member.
std::optional<Value> checked(Kind kind, const Value* given) {
    switch (kind) {
        case Kind::Cursor:
            if (!given || given->isNull()) return Value(nullptr);
            if (!matches(*given, uuidPattern())) return std::nullopt;
            return *given;
        case Kind::Limit: {
            if (!given) return Value(kQueryLimitDefault);
            double d = 0;
            if (!given->isNumber() || !protocol::detail::decodeDouble(*given, d)) return std::nullopt;
            if (!std::isfinite(d) || std::trunc(d) != d || d < 1 || d > 50) return std::nullopt;
            return Value(static_cast<long long>(d));
        }
        case Kind::Id:
            if (!matches(*given, uuidPattern())) return std::nullopt;
            return *given;
        case Kind::Hash:
            if (!matches(*given, hashPattern())) return std::nullopt;
            return *given;
        case Kind::Purpose: {
            if (!given->isString()) return std::nullopt;
            const std::string_view trimmed = protocol::TrimScriptSpace(given->string());
            const std::size_t length = protocol::CodePointCount(trimmed);
            if (length < 1 || length > kPurposeLength) return std::nullopt;
            return Value(trimmed);
        }
        case Kind::Positive: {
            // Read as a double, as the service does: 1.0 and 1e0 are 1, and
            // a text just above the maximum rounds onto 2^53 and is refused.
            double d = 0;
            if (!given->isNumber() || !protocol::detail::decodeDouble(*given, d)) return std::nullopt;
            if (!std::isfinite(d) || std::trunc(d) != d || d < 1 || d > kSafeMax) return std::nullopt;
            return Value(static_cast<long long>(d));
        }
    }
    return std::nullopt;
}

}  // namespace

Result<Value> parse(std::string_view text, std::string_view route) {
    const auto refused = [] { return fail(std::string(kInvalidRequest), kInvalidStatus); };
    auto members = routeMembers(route);
    if (!members) return refused();
    auto decoded = protocol::Parse(text, protocol::ParseOptions{.ordered = true});
    if (!decoded || !decoded->isOrdered()) return refused();
    const OrderedObject& given = decoded->ordered();
    for (const auto& name : given.keys()) {
        bool known = false;
        for (const Member& member : *members) known = known || member.name == name;
        if (!known) return refused();
    }
    OrderedObject out;
    for (const Member& member : *members) {
        const Value* value = given.find(member.name);
        if (!value && member.required) return refused();
        if (!value && member.kind != Kind::Cursor && member.kind != Kind::Limit) continue;
        auto accepted = checked(member.kind, value);
        if (!accepted) return refused();
        out.set(std::string(member.name), std::move(*accepted));
    }
    return Value(std::move(out));
}

}  // namespace nimbra::watchcontrol
