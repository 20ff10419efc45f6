// The upload preview and the conversation projection.
#include "native/uploadtools/upload_preview.h"

#include "native/archive/archive_read.h"
#include "native/connection/connection_privacy.h"
#include "native/history/history_read.h"
#include "native/runtime/runtime.h"
#include "native/sync/sync_conversation_projection.h"
#include "native/upload/upload_settings.h"
#include "native/upload/upload_work_projection.h"

namespace nimbra::native {

using protocol::Value;

namespace {

std::string textInput(const Value& input, std::string_view key) {
    const std::string* v = input.findString(key);
    return v ? *v : std::string();
}

int64_t integerInput(const Value& input, std::string_view key) {
    const Value* v = input.find(key);
    return v ? integer(*v) : 0;
}

}  // namespace

Result<Value> PreviewLocalUpload(Runtime& runtime, const Context& ctx, bool archive, const Value& input) {
    auto operation = TRY(runtime.operation(ctx, false));
    const Context& op = operation.context();
    const Store& store = runtime.store();
    const ChoiceScope scope = TRY(choiceScope(op, store));
    const auto privacy = TRY(ReadUploadPrivacy(op, store, scope));
    if (privacy.owner.empty()) return fail("local_identity_required", 409);

    Value projection;
    if (archive) {
        ArchiveQuery query;
        query.nimbraId = privacy.owner;
        query.archiveSessionId = textInput(input, "archiveSessionId");
        query.afterSequence = integerInput(input, "afterSequence");
        query.limit = integerInput(input, "limit");
        Value window = TRY(ArchiveExport(op, store, query));
        if (window.isOrdered()) window = Value(window.ordered().takeValues());
        projection = TRY(ProjectConversationForUpload(privacy.settings, window));
    } else {
        WorkQuery query{.nimbraId = privacy.owner,
                        .host = textInput(input, "host"),
                        .sessionId = textInput(input, "sessionId"),
                        .workId = textInput(input, "workId"),
                        .limit = integerInput(input, "limit"),
                        .afterSequence = integerInput(input, "afterSequence")};
        Value record = TRY(WorkGet(op, store, std::move(query)));
        // A work the history does not hold projects as an empty record.
        if (!record.isAnyObject()) record = Value(protocol::Object{});
        projection = TRY(ProjectWorkForUpload(privacy.settings, record));
    }
    TRY(store.With(op, Access::Read, [&](const std::string& directory) -> Result<void> {
        return verifyChoiceWithin(store, directory, scope);
    }));
    TRY(runtime.checkOperation(operation.generation()));
    return projection;
}

}  // namespace nimbra::native
