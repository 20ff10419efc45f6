// The upload, sync and cloud tools: the upload level, the combined settings,
// the work and archive sync choices and passes, and the person's own cloud
// copies. Six of them change what may leave the device or delete a copy and
// run only after the person accepted the exact review text.
#include "native/choice/tool_runtime.h"
#include "native/connection/connection.h"
#include "native/tool/material.h"
#include "native/tool/mcp.h"
#include "native/tool/tool_families.h"
#include "native/runtime/runtime.h"
#include "native/sync/sync_archive_store.h"
#include "native/sync/sync_private_pass.h"
#include "native/sync/sync_work_store.h"
#include "native/upload/local_settings.h"
#include "native/upload/upload_cloud.h"
#include "native/upload/upload_lifecycle.h"
#include "native/uploadtools/upload_review.h"

namespace nimbra::native {

using protocol::Value;

namespace {

using uploadOperation =
    std::function<Result<Value>(const Context& ctx, const Value& input, const std::optional<ChoiceScope>& scope)>;

constexpr std::string_view kUUID =
    R"({"type":"string","pattern":"^(?:[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[1-8][0-9a-fA-F]{3}-[89abAB][0-9a-fA-F]{3}-[0-9a-fA-F]{12}|00000000-0000-0000-0000-000000000000|[fF]{8}-[fF]{4}-[fF]{4}-[fF]{4}-[fF]{12})$"})";
constexpr std::string_view kText = R"({"type":"string","minLength":1,"maxLength":512})";
constexpr std::string_view kLevel =
    R"({"type":"string","enum":["local-only","history-overview","work-content","conversation-archive"]})";

std::string listOf(std::string_view item) {
    return R"({"type":"array","items":)" + std::string(item) + R"(,"maxItems":500})";
}

// An object schema of the members (name, schema JSON) with required names.
Value objectSchema(const std::vector<std::pair<std::string_view, std::string>>& members,
                   const std::vector<std::string_view>& required) {
    std::string text = R"({"type":"object","properties":{)";
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) text += ",";
        text += "\"" + std::string(members[i].first) + "\":" + members[i].second;
    }
    text += R"(},"required":[)";
    for (std::size_t i = 0; i < required.size(); ++i) {
        if (i > 0) text += ",";
        text += "\"" + std::string(required[i]) + "\"";
    }
    text += R"(],"additionalProperties":false})";
    auto parsed = protocol::Parse(text);
    if (!parsed) std::abort();  // the built-in schemas are checked by the catalog tests
    return std::move(*parsed);
}

struct uploadSchemas {
    Value none = objectSchema({}, {});
    Value privacy = objectSchema({{"nimbraId", std::string(kText)},
                                  {"level", std::string(kLevel)},
                                  {"includeFullConversations", R"({"type":"boolean"})"},
                                  {"sessionIds", listOf(kText)}},
                                 {"level"});
    Value settings =
        objectSchema({{"choiceId", std::string(kUUID)},
                      {"nimbraId", R"({"type":"string"})"},
                      {"level", std::string(kLevel)},
                      {"conversationMode", R"({"type":"string","enum":["off","local","cloud"]})"},
                      {"sessions", listOf(R"({"type":"object","properties":{"host":)" + std::string(kText) +
                                          R"(,"sessionId":)" + std::string(kText) +
                                          R"(},"required":["host","sessionId"],"additionalProperties":false})")},
                      {"targetAccountId", std::string(kUUID)},
                      {"autoCleanAfterDays", R"({"type":["integer","null"],"minimum":1,"maximum":36500})"},
                      {"restoreArchiveSessionIds", listOf(kUUID)}},
                     {"choiceId", "level", "conversationMode", "sessions", "autoCleanAfterDays"});
    Value workChoice = objectSchema({{"choiceId", std::string(kUUID)},
                                     {"enabled", R"({"type":"boolean"})"},
                                     {"targetAccountId", std::string(kUUID)},
                                     {"workIds", listOf(kText)},
                                     {"includeExisting", R"({"type":"boolean"})"},
                                     {"includeFutureWork", R"({"type":"boolean"})"},
                                     {"restoreWorkIds", listOf(kText)}},
                                    {"choiceId", "enabled", "workIds"});
    Value workFlush = objectSchema({{"workId", std::string(kText)}}, {});
    Value archiveChoice = objectSchema({{"choiceId", std::string(kUUID)},
                                        {"enabled", R"({"type":"boolean"})"},
                                        {"targetAccountId", std::string(kUUID)},
                                        {"archiveSessionIds", listOf(kUUID)},
                                        {"restoreArchiveSessionIds", listOf(kUUID)}},
                                       {"choiceId", "enabled", "archiveSessionIds"});
    Value archiveFlush = objectSchema({{"archiveSessionId", std::string(kUUID)}}, {});
    Value workPage = objectSchema({{"targetAccountId", std::string(kUUID)},
                                   {"after", std::string(kText)},
                                   {"limit", R"({"type":"integer","minimum":1,"maximum":50,"default":20})"}},
                                  {"targetAccountId"});
    Value workItem = objectSchema({{"targetAccountId", std::string(kUUID)}, {"workId", std::string(kText)}},
                                  {"targetAccountId", "workId"});
    Value archivePage = objectSchema({{"targetAccountId", std::string(kUUID)},
                                      {"after", std::string(kText)},
                                      {"limit", R"({"type":"integer","minimum":1,"maximum":100})"}},
                                     {"targetAccountId"});
    Value archiveChunk = objectSchema({{"targetAccountId", std::string(kUUID)},
                                       {"id", std::string(kUUID)},
                                       {"sequence", R"({"type":"integer","minimum":0,"maximum":9007199254740991})"}},
                                      {"targetAccountId", "id"});
    Value archiveItem =
        objectSchema({{"targetAccountId", std::string(kUUID)}, {"id", std::string(kUUID)}}, {"targetAccountId", "id"});
    Value account = objectSchema({{"targetAccountId", std::string(kUUID)}}, {"targetAccountId"});
};

// The argument object as the tool's input record.
template <class T>
Result<T> record(const Value& input) {
    auto text = TRY(protocol::Encode(input));
    return protocol::Decode<T>(text);
}

Result<UploadCloudQuery> cloudQuery(const Value& input) {
    return record<UploadCloudQuery>(input);
}

std::string textMember(const Value& input, std::string_view key) {
    const std::string* v = input.findString(key);
    return v ? *v : "";
}

struct uploadTool {
    std::string_view name;
    std::string_view description;
    const Value* schema;
    bool readOnly;
    bool reviewed;
    std::string_view invalid;
    uploadOperation operation;
};

mcp::ToolHandler uploadHandler(std::shared_ptr<Runtime> runtime, std::shared_ptr<toolRuntime> tools,
                               const uploadTool& t) {
    return [runtime, tools, name = std::string(t.name), invalid = std::string(t.invalid), reviewed = t.reviewed,
            operation = t.operation](mcp::CallContext& call,
                                     mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
        auto input = connectionObject(request.arguments.value_or("{}"));
        if (!input) return toolError(fault::Error(invalid, 400));
        if (!reviewed) return materialToolResult(operation(call.context, *input, std::nullopt));

        auto preview = uploadChoiceScope(call.context, runtime->store());
        if (!preview) return toolError(preview.error());
        std::optional<Value> status;
        if (name == "nimbra_work_cloud_delete" || name == "nimbra_archive_cloud_delete") {
            auto query = cloudQuery(*input);
            if (!query) return toolError(query.error());
            auto answer =
                uploadCloudCall(call.context, *runtime, name == "nimbra_work_cloud_delete" ? "work" : "archive",
                                "status", *preview, *query);
            if (!answer) return toolError(answer.error());
            status = std::move(*answer);
        }
        auto text = uploadReviewMessage(call.context, *runtime, name, *input, status, *preview);
        if (!text) return toolError(text.error());
        const ChoiceScope previewed = *preview;
        const Value arguments = *input;
        return tools->review(
            call, request, arguments, *text,
            [previewed, arguments, operation](const Context& ctx, ChoiceScope& scope) -> Result<Value> {
                if (scope != previewed) return fail("native_connection_selection_changed", 409);
                return operation(ctx, arguments, scope);
            });
    };
}

}  // namespace

void registerUploadTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools, std::shared_ptr<Runtime> runtime) {
    installPrivateSyncPass(*runtime);
    static const uploadSchemas schemas;
    Runtime* r = runtime.get();
    auto work = [r] { return WorkUpload(*r); };
    auto archive = [r] { return ArchiveUpload(*r); };
    auto cloud = [r](std::string_view kind, std::string_view action) -> uploadOperation {
        return [r, kind, action](const Context& ctx, const Value& input,
                                 const std::optional<ChoiceScope>&) -> Result<Value> {
            return uploadCloudCall(ctx, *r, kind, action, std::nullopt, TRY(cloudQuery(input)));
        };
    };
    constexpr std::string_view kWorkInvalid = "work_sync_input_invalid";
    constexpr std::string_view kArchiveInvalid = "archive_sync_input_invalid";
    constexpr std::string_view kPrivacyInvalid = "local_upload_privacy_input_invalid";

    const std::vector<uploadTool> table = {
        {"nimbra_local_upload_privacy_get",
         "Read the saved four-level upload selection. The initial setting keeps work data on this device. Full "
         "conversations require a separate selection.",
         &schemas.none, true, false, kPrivacyInvalid,
         [r](const Context& ctx, const Value&, const std::optional<ChoiceScope>&) -> Result<Value> {
             return protocol::ToValue(TRY(GetUploadPrivacy(ctx, r->store())));
         }},
        {"nimbra_local_upload_privacy_set",
         "Choose local upload data types. This starts no upload, changes no online public-query setting, and does "
         "not limit your own host model or local history reads.",
         &schemas.privacy, false, true, kPrivacyInvalid,
         [r](const Context& ctx, const Value& input, const std::optional<ChoiceScope>& scope) -> Result<Value> {
             if (const Value* named = input.find("nimbraId"))
                 if (!named->isString() || !scope || named->string() != scope->Owner)
                     return fail("local_identity_changed", 409);
             protocol::Object requested;
             for (std::string_view key : {"level", "includeFullConversations", "sessionIds"})
                 if (const Value* v = input.find(key)) requested.insert_or_assign(std::string(key), *v);
             auto selection = TRY(record<UploadPrivacySelection>(Value(std::move(requested))));
             return protocol::ToValue(TRY(SetUploadPrivacyReviewed(ctx, *r, selection, scope)));
         }},
        {"nimbra_local_settings_save",
         "Save one exact local/upload/private-account conversation selection. The program resolves session "
         "references and maintains unchanged source ranges. New private disclosure is reviewed once.",
         &schemas.settings, false, true, "local_settings_invalid",
         [r](const Context& ctx, const Value& input, const std::optional<ChoiceScope>& scope) -> Result<Value> {
             auto settings = TRY(record<NativeLocalSettingsInput>(input));
             return SaveLocalSettingsReviewed(*r, ctx, settings, scope.value_or(ChoiceScope{}));
         }},
        {"nimbra_work_sync_settings",
         "Read the exact chosen account/work scope and durable history upload queue; no connection or upload.",
         &schemas.none, true, false, kWorkInvalid,
         [work](const Context& ctx, const Value&, const std::optional<ChoiceScope>&) { return work().Settings(ctx); }},
        {"nimbra_work_sync_accounts",
         "Read real current associated account choices for private work-history synchronization.", &schemas.none, true,
         false, kWorkInvalid,
         [work](const Context& ctx, const Value&, const std::optional<ChoiceScope>&) { return work().Accounts(ctx); }},
        {"nimbra_work_sync_choice",
         "Choose a private account and work range, preserving unchanged sources and earlier receipts. Existing "
         "materials and restoring deleted sources require an explicit selection.",
         &schemas.workChoice, false, true, kWorkInvalid,
         [work](const Context& ctx, const Value& input, const std::optional<ChoiceScope>& scope) -> Result<Value> {
             return work().ChooseReviewed(ctx, scope, TRY(record<WorkUploadChoice>(input)));
         }},
        {"nimbra_work_sync_flush",
         "Continue this already selected work range at its saved upload level. Actual metadata is sent at level 2; "
         "free text requires level 3. Unknown ACKs keep original operationId and payload.",
         &schemas.workFlush, false, false, kWorkInvalid,
         [work](const Context& ctx, const Value& input, const std::optional<ChoiceScope>&) {
             return work().Flush(ctx, textMember(input, "workId"));
         }},
        {"nimbra_archive_sync_settings",
         "Read this identity’s exact private-cloud target/range and durable immutable upload queue. Does not connect "
         "or upload.",
         &schemas.none, true, false, kArchiveInvalid,
         [archive](const Context& ctx, const Value&, const std::optional<ChoiceScope>&) {
             return archive().Settings(ctx);
         }},
        {"nimbra_archive_sync_accounts",
         "Read actual currently associated account targets through the selected identity connection. Uses no "
         "cookie and never chooses the earliest account.",
         &schemas.none, true, false, kArchiveInvalid,
         [work](const Context& ctx, const Value&, const std::optional<ChoiceScope>&) { return work().Accounts(ctx); }},
        {"nimbra_archive_sync_choice",
         "Choose a private account and selected original sessions; preserve unchanged ranges, and restore an "
         "owner-deleted source only when explicitly selected for restoration.",
         &schemas.archiveChoice, false, true, kArchiveInvalid,
         [archive](const Context& ctx, const Value& input, const std::optional<ChoiceScope>& scope) -> Result<Value> {
             return archive().ChooseReviewed(ctx, scope, TRY(record<ArchiveUploadChoice>(input)));
         }},
        {"nimbra_archive_sync_flush",
         "Continue already selected private archive snapshots. Reconciles original IDs/chunks after unknown "
         "delivery; no new scope, cookie or per-chunk choice.",
         &schemas.archiveFlush, false, false, kArchiveInvalid,
         [archive](const Context& ctx, const Value& input, const std::optional<ChoiceScope>&) {
             return archive().Flush(ctx, textMember(input, "archiveSessionId"));
         }},
        {"nimbra_work_cloud_list",
         "Read private work copies uploaded by this identity to the explicit account, using the returned cursor for "
         "later pages.",
         &schemas.workPage, true, false, kWorkInvalid, cloud("work", "list")},
        {"nimbra_work_cloud_get",
         "Read an owned private work copy. Does not infer public visibility or expand other identity sources.",
         &schemas.workItem, true, false, kWorkInvalid, cloud("work", "get")},
        {"nimbra_work_cloud_delete",
         "Delete the exact private work copy and prevent the same source scope silently reappearing.",
         &schemas.workItem, false, true, kWorkInvalid,
         [work](const Context& ctx, const Value& input, const std::optional<ChoiceScope>& scope) -> Result<Value> {
             return work().DeleteCloudReviewed(ctx, scope, TRY(cloudQuery(input)));
         }},
        {"nimbra_archive_cloud_list",
         "Read owned private cloud archives at the explicitly selected account. Continue with nextAfter unchanged; "
         "no new disclosure choice is needed for another page.",
         &schemas.archivePage, true, false, kArchiveInvalid, cloud("archive", "list")},
        {"nimbra_archive_cloud_export",
         "Read one owned cloud archive chunk. Local upload level does not restrict the owner reading their existing "
         "private copy.",
         &schemas.archiveChunk, true, false, kArchiveInvalid, cloud("archive", "export")},
        {"nimbra_archive_cloud_delete",
         "Delete the exact owned private cloud snapshot. Its source scope cannot silently reappear; other sources "
         "and local originals remain separate.",
         &schemas.archiveItem, false, true, kArchiveInvalid,
         [archive](const Context& ctx, const Value& input, const std::optional<ChoiceScope>& scope) -> Result<Value> {
             return archive().DeleteCloudReviewed(ctx, scope, TRY(cloudQuery(input)));
         }},
        {"nimbra_archive_cloud_cleanup",
         "Apply the selected account’s existing private-archive retention rule. Does not create or enlarge a sync "
         "selection.",
         &schemas.account, false, false, kArchiveInvalid, cloud("archive", "cleanup")},
    };
    for (const uploadTool& t : table) {
        addNativeTool(server, mcp::annotatedTool(t.name, t.description, *t.schema, t.readOnly), std::string(t.invalid),
                      uploadHandler(runtime, tools, t));
    }
}

}  // namespace nimbra::native
