// The recruitment query check, step by step in the service's order; the first
// failing step refuses the query.
#include "recruitment/recruitment.h"

#include <cmath>
#include <string>

#include "opportunities/opportunities.h"
#include "protocol/record.h"

namespace nimbra::recruitment {

using protocol::Value;

namespace {

constexpr std::size_t kCursorLength = 4096;
constexpr int64_t kLimitMax = 20;
constexpr int64_t kLimitDefault = 20;
constexpr double kSafeMax = 9007199254740991.0;

Result<Value> refused() {
    return fail(std::string(kInvalidRequest), kInvalidStatus);
}

}  // namespace

std::pair<int64_t, bool> integer(const Value& value) {
    double d = 0;
    if (!value.isNumber() || !protocol::detail::decodeDouble(value, d)) return {0, false};
    if (!std::isfinite(d) || std::trunc(d) != d || d < 0 || d > kSafeMax) return {0, false};
    return {static_cast<int64_t>(d), true};
}

Result<Value> parseQuery(std::string_view text) {
    auto decoded = protocol::Parse(text);
    if (!decoded || !decoded->isObject()) return refused();
    Value query = std::move(*decoded);
    for (const auto& [name, value] : query.object())
        if (name != "view" && name != "context" && name != "after" && name != "limit") return refused();

    auto& members = query.object();
    if (!members.contains("view")) members.insert_or_assign("view", Value("discover"));
    const std::string* view = query.findString("view");
    if (!view || (*view != "discover" && *view != "managed")) return refused();
    const bool discover = *view == "discover";

    if (const Value* context = query.find("context")) {
        auto checked = opportunities::ParseContext(context);
        if (!checked) return refused();
        members.insert_or_assign("context", std::move(*checked));
    } else if (discover) {
        return refused();
    }

    if (const Value* limit = query.find("limit")) {
        const auto [number, ok] = integer(*limit);
        if (!ok || number < 1 || number > kLimitMax) return refused();
        members.insert_or_assign("limit", Value(static_cast<long long>(number)));
    } else {
        members.insert_or_assign("limit", Value(static_cast<long long>(kLimitDefault)));
    }

    if (const Value* after = query.find("after"); after && !after->isNull()) {
        if (!after->isString()) return refused();
        const std::size_t length = protocol::CodePointCount(after->string());
        if (length < 1 || length > kCursorLength) return refused();
    }
    return query;
}

}  // namespace nimbra::recruitment
