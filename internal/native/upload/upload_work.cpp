// The work account status document check and the bodies of the work status
// and store requests.
#include "native/upload/upload_work.h"

#include "native/connection/connection.h"
#include "native/history/history_store.h"
#include "native/privacy/upload_privacy.h"

namespace nimbra::native {

using protocol::Value;

namespace {

bool sameText(const Value& answer, std::string_view key, const Cell& cell) {
    const Value* v = answer.find(key);
    const std::string* expected = std::get_if<std::string>(&cell);
    return v != nullptr && v->isString() && expected != nullptr && v->string() == *expected;
}

// A JSON number equal to the integer column.
bool sameInteger(const Value& answer, std::string_view key, const Cell& cell) {
    const Value* v = answer.find(key);
    const int64_t* expected = std::get_if<int64_t>(&cell);
    return v != nullptr && expected != nullptr && connectionSafeInteger(*v) &&
           v->number().text == std::to_string(*expected);
}

}  // namespace

Result<void> workUploadStatus(const Value& answer, const Row& job, bool accepted) {
    const auto mismatch = [] { return fail("work_sync_receipt_mismatch", 409); };
    if (!answer.isAnyObject()) return mismatch();
    if (!sameText(answer, "accountId", column(job, "target_id")) || !sameText(answer, "workId", column(job, "work_id")))
        return mismatch();
    const std::string* audience = answer.findString("audience");
    if (audience == nullptr || *audience != "owner-only") return mismatch();
    const Value* revision = answer.find("revision");
    if (revision == nullptr || !connectionSafeInteger(*revision)) return mismatch();
    const std::string* state = answer.findString("state");
    if (state == nullptr || (*state != "absent" && *state != "stored" && *state != "deleted")) return mismatch();
    if (*state != "absent" && !sameText(answer, "originSubjectId", column(job, "owner_id"))) return mismatch();
    if (!accepted) return {};
    const Value* complete = answer.find("completeConversation");
    if (*state != "stored" || !sameText(answer, "scopeId", column(job, "scope_id")) ||
        !sameText(answer, "lastOperationId", column(job, "id")) || !sameText(answer, "operationId", column(job, "id")) ||
        !sameInteger(answer, "revision", column(job, "revision")) ||
        !sameInteger(answer, "acceptedRevision", column(job, "revision")) || complete == nullptr ||
        !complete->isBool() || complete->asBool())
        return mismatch();
    return {};
}

Value workStatusBody(const Row& job) {
    protocol::OrderedObject body;
    body.set("workId", cellValue(column(job, "work_id")));
    return Value(std::move(body));
}

Result<Value> workPutBody(const Row& job) {
    auto data = protocol::Parse(text(column(job, "data_json")), {.ordered = true});
    if (!data || !data->isAnyObject()) return fail("work_sync_original_operation_changed", 409);
    protocol::OrderedObject body;
    body.set("operationId", cellValue(column(job, "id")));
    body.set("workId", cellValue(column(job, "work_id")));
    body.set("scopeId", cellValue(column(job, "scope_id")));
    body.set("revision", cellValue(column(job, "revision")));
    body.set("expectedRevision", cellValue(column(job, "expected_revision")));
    body.set("data", std::move(*data));
    return Value(std::move(body));
}

std::vector<std::string> workPutDataTypes(const Value& data) {
    std::vector<std::string> types{"history-metadata", "environment-versions"};
    const std::string* level = data.findString("uploadLevel");
    if (level == nullptr || *level != kLevelHistoryOverview) {
        types.emplace_back("work-summary");
        types.emplace_back("work-content");
    }
    return types;
}

}  // namespace nimbra::native
