// Reading the local work history. Until host sessions are recorded here the
// history of every identity is empty; the checks and the owner are real.
#include "native/history/history_read.h"

#include "native/store/native_record.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::size_t kMaxTextUnits = 512;

struct WorkListPage {
    std::optional<std::string> nimbraId;
    protocol::Array items;
    std::optional<std::string> nextAfter;
    static constexpr auto jsonFields = std::tuple{
        protocol::field("nimbraId", &WorkListPage::nimbraId, protocol::kNullable),
        protocol::field("items", &WorkListPage::items),
        protocol::field("nextAfter", &WorkListPage::nextAfter, protocol::kNullable),
    };
};

bool decimalText(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// The history read access: the owner of the directory, a given identity that is
// not the owner refused.
Result<std::string> historyOwner(const Context& ctx, const Store& store, const std::string& requested) {
    std::string owner;
    TRY(store.With(ctx, Access::Read, [&](const std::string& directory) -> Result<void> {
        owner = TRY(ownerWithin(store, directory, requested));
        return {};
    }));
    return owner;
}

}  // namespace

Result<void> workLimit(WorkQuery& query, WorkPurpose purpose) {
    const int64_t fallback = purpose == WorkPurpose::List ? 20 : 100;
    const int64_t largest = purpose == WorkPurpose::List ? 100 : 200;
    if (query.limit == 0) query.limit = fallback;
    bool valid = query.limit >= 1 && query.limit <= largest && query.afterSequence >= 0;
    for (const std::string* text : {&query.nimbraId, &query.workId, &query.host, &query.sessionId})
        valid = valid && protocol::TextLength(*text) <= kMaxTextUnits;
    if (!query.after.empty()) valid = valid && decimalText(query.after);
    if (!valid) return fail("local_work_input_invalid", 400);
    return {};
}

Result<Value> WorkList(const Context& ctx, const Store& store, WorkQuery query) {
    TRY(workLimit(query, WorkPurpose::List));
    std::string owner = TRY(historyOwner(ctx, store, query.nimbraId));
    WorkListPage page;
    if (!owner.empty()) page.nimbraId = owner;
    return Value(protocol::Raw{TRY(protocol::Encode(page))});
}

Result<Value> WorkGet(const Context& ctx, const Store& store, WorkQuery query) {
    TRY(workLimit(query, WorkPurpose::Get));
    if (query.workId.empty() && (query.host.empty() || query.sessionId.empty()))
        return fail("local_work_input_invalid", 400);
    TRY(historyOwner(ctx, store, query.nimbraId));
    return Value();  // no recorded session matches
}

}  // namespace nimbra::native
