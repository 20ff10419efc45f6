// Shortening a remote list's page to the result budget, continued by the
// service's own cursor.
#include "native/remote/remote_pages.h"

#include <array>
#include <string_view>
#include <utility>

#include "mcp/session.h"
#include "native/tool/page_cursors.h"
#include "native/tool/result_budget.h"
#include "protocol/number_of.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::array<std::string_view, 4> kListMembers{"items", "messages", "posts", "entries"};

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

// Whether a page is read backwards, from a cursor (before) or from the list's
// end (latest): a shorter limit then keeps the newest items, the array's last.
bool readsBackwards(const remotePaging& paging, const Value& input) {
    if (!paging.before) return false;
    const Value* before = input.find("before");
    const Value* latest = input.find("latest");
    return (before != nullptr && !before->isNull() && !(before->isString() && before->string().empty())) ||
           (latest != nullptr && latest->isBool() && latest->asBool());
}

bool leadsOn(const remotePaging& paging, const Value& page, const Value& input,
             const std::function<bool(const Value&)>& accepts) {
    for (const auto& [member, argument] : kPageCursors) {
        // A remote list leads on by after or before alone.
        const bool takes = argument == "after" ? paging.after : argument == "before" && paging.before;
        if (!takes) continue;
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
    remotePaging paging{.after = true, .before = properties->find("before") != nullptr};
    if (const Value* fallback = limit->find("default"); fallback != nullptr && fallback->isNumber())
        paging.defaultLimit = protocol::TruncatedInteger(*fallback);
    return paging;
}

Result<Value> remoteReadWithinBudget(mcp::KnownClient client, std::optional<int64_t>& kept, const remotePaging& paging,
                                     const Value& input, const std::function<Result<Value>(const Value& input)>& read,
                                     const std::function<bool(const Value& input)>& accepts) {
    std::optional<int64_t> asked = paging.defaultLimit;
    if (const Value* limit = input.find("limit"); limit != nullptr && limit->isNumber())
        asked = protocol::TruncatedInteger(*limit);
    if (asked && *asked < 1) asked.reset();
    std::optional<int64_t> start;
    if (asked && kept && *kept >= 1 && *kept < *asked) start = *kept;
    auto readAt = [&](std::optional<int64_t> limit) {
        return limit ? read(withMember(input, "limit", Value(static_cast<long long>(*limit)))) : read(input);
    };

    Value first = TRY(readAt(start));
    std::string_view items = listMember(first);
    if (items.empty()) return first;
    // A page at the kept limit that holds that many items and no way on: the
    // asked limit decides what the page is.
    if (start && listSize(first, items) >= static_cast<std::size_t>(*start) && !leadsOn(paging, first, input, accepts)) {
        start.reset();
        first = TRY(readAt(std::nullopt));
        items = listMember(first);
        if (items.empty()) return first;
    }
    const int64_t firstLimit = start ? *start : asked.value_or(0);
    Value page = TRY(readWithinBudget(
        client, items,
        [&](int64_t limit) -> Result<Value> {
            if (limit == 0 || limit == firstLimit) return first;
            return read(withMember(input, "limit", Value(static_cast<long long>(limit))));
        },
        0, readsBackwards(paging, input)));
    const std::size_t shown = listSize(page, items);
    if (shown < listSize(first, items) && !leadsOn(paging, page, input, accepts)) return first;
    if (asked) {
        if (shown < listSize(first, items)) {
            kept = static_cast<int64_t>(shown);
        } else if (start) {
            // Room for twice as many: the next page tries more.
            bool roomy = modelReadBytes(client, page) * 2 <= resultBudget(client);
            kept = roomy ? std::min(*asked, *start * 2) : *start;
        }
    }
    return page;
}

Result<Value> remoteReadWithinBudget(mcp::Session& session, std::string_view tool, const remotePaging& paging,
                                     const Value& input, const std::function<Result<Value>(const Value& input)>& read,
                                     const std::function<bool(const Value& input)>& accepts) {
    // Per list: the tool and what picks the list (its arguments but the
    // limit and the cursors), so that a short list read after a long one
    // starts at its own limit.
    protocol::Object picks;
    if (input.isObject()) picks = input.object();
    if (input.isOrdered())
        for (const auto& name : input.ordered().insertionOrder()) picks.insert_or_assign(name, input.ordered().values().at(name));
    for (std::string_view member : {"limit", "after", "before"}) picks.erase(std::string(member));
    const std::string key =
        "remote-page-limit/" + std::string(tool) + "/" + protocol::Encode(Value(std::move(picks))).value_or("");
    std::optional<int64_t> kept = session.kept(key);
    const std::optional<int64_t> before = kept;
    Value page = TRY(remoteReadWithinBudget(mcp::RecognizeClient(session), kept, paging, input, read, accepts));
    if (kept && kept != before) session.keep(key, *kept);
    return page;
}

}  // namespace nimbra::native
