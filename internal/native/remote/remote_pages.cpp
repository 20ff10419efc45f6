// Shortening a remote list's page to the result budget, continued by the
// service's own cursor.
#include "native/remote/remote_pages.h"

#include <array>
#include <string_view>
#include <utility>

#include "native/tool/result_budget.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::array<std::string_view, 4> kListMembers{"items", "messages", "posts", "entries"};

// The answer's cursor members and the argument each is given back as.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kCursors{{
    {"nextAfter", "after"},
    {"next", "after"},
    {"nextCursor", "after"},
    {"previous", "before"},
}};

std::string_view listMember(const Value& answer) {
    for (std::string_view name : kListMembers) {
        const Value* list = answer.find(name);
        if (list != nullptr && list->isArray()) return name;
    }
    return {};
}

std::size_t listSize(const Value& answer, std::string_view name) {
    const Value* list = answer.find(name);
    return list != nullptr && list->isArray() ? list->array().size() : 0;
}

// The same input with one member set, on either object form.
Value withMember(const Value& input, std::string_view name, Value value) {
    Value copy = input;
    if (copy.isOrdered()) {
        copy.ordered().set(std::string(name), std::move(value));
    } else {
        if (!copy.isObject()) copy = Value(protocol::Object{});
        copy.object().insert_or_assign(std::string(name), std::move(value));
    }
    return copy;
}

bool leadsOn(const remotePaging& paging, const Value& page, const Value& input,
             const std::function<bool(const Value&)>& accepts) {
    for (const auto& [member, argument] : kCursors) {
        if ((argument == "after" && !paging.after) || (argument == "before" && !paging.before)) continue;
        const Value* cursor = page.find(member);
        if (cursor == nullptr || cursor->isNull() || (cursor->isString() && cursor->string().empty())) continue;
        if (accepts(withMember(input, argument, *cursor))) return true;
    }
    return false;
}

}  // namespace

std::optional<remotePaging> remotePagingOf(const Value& schema) {
    const Value* properties = schema.find("properties");
    if (properties == nullptr) return std::nullopt;
    const Value* limit = properties->find("limit");
    const Value* type = limit != nullptr ? limit->find("type") : nullptr;
    // A schema that reads the limit as a number of its own (no type) pages too.
    if (limit == nullptr || (type != nullptr && !(type->isString() && type->string() == "integer")))
        return std::nullopt;
    if (properties->find("after") == nullptr) return std::nullopt;
    return remotePaging{.after = true, .before = properties->find("before") != nullptr};
}

Result<Value> remoteReadWithinBudget(mcp::KnownClient client, const remotePaging& paging, const Value& input,
                                     const std::function<Result<Value>(const Value& input)>& read,
                                     const std::function<bool(const Value& input)>& accepts) {
    Value first = TRY(read(input));
    std::string_view items = listMember(first);
    if (items.empty()) return first;
    Value page = TRY(readWithinBudget(client, items, [&](int64_t limit) -> Result<Value> {
        if (limit == 0) return first;
        return read(withMember(input, "limit", Value(static_cast<long long>(limit))));
    }));
    if (listSize(page, items) < listSize(first, items) && !leadsOn(paging, page, input, accepts)) return first;
    return page;
}

}  // namespace nimbra::native
