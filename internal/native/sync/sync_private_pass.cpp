// One private sync pass: permission, pinned scope, both engines' settings,
// then the work pass and the archive pass, all under the private sync lane.
#include "native/sync/sync_private_pass.h"

#include "native/archive/archive_read.h"
#include "native/history/history_read.h"
#include "native/privatesync/private_sync.h"
#include "native/runtime/runtime.h"
#include "native/sync/sync_archive_store.h"
#include "native/sync/sync_database.h"
#include "native/sync/sync_work_store.h"
#include "native/upload/upload_lifecycle.h"

namespace nimbra::native {

using protocol::Value;

namespace {

Value stopped(std::string_view state) {
    protocol::OrderedObject answer;
    answer.set("state", std::string(state));
    answer.set("networkStarted", false);
    return Value(std::move(answer));
}

bool enabledChoice(const Value& view) {
    const Value* choice = view.isAnyObject() ? view.find("choice") : nullptr;
    const Value* enabled = choice && choice->isAnyObject() ? choice->find("enabled") : nullptr;
    return enabled != nullptr && enabled->isBool() && enabled->asBool();
}

Result<void> sameOwner(const Value& view, const ChoiceScope& scope) {
    const std::string* owner = view.isAnyObject() ? view.findString("nimbraId") : nullptr;
    if (owner == nullptr || *owner != scope.Owner) return fail("native_connection_selection_changed", 409);
    return {};
}

}  // namespace

Result<Value> privateSyncPass(Runtime& runtime, const Context& ctx, const std::optional<ChoiceScope>& pinned,
                              std::string_view host, std::string_view sessionId) {
    auto operation = TRY(runtime.operation(ctx, true));
    const Context& op = operation.context();
    auto lane = TRY(acquirePrivateSync(op, &PrivateSync::of(runtime)));

    auto selection = TRY(runtime.connection().selection(op));
    if (!selection.Permission || !selection.Permission->Enabled) return stopped("paused");

    const ChoiceScope scope = TRY(uploadChoiceScope(op, runtime.store(), UploadMarkers{.scope = pinned}));
    const UploadMarkers markers{.scope = scope};

    const WorkUpload work(runtime);
    const Value workView = TRY(work.Settings(op));
    TRY(sameOwner(workView, scope));
    const ArchiveUpload archive(runtime);
    const Value archiveView = TRY(archive.Settings(op));
    TRY(sameOwner(archiveView, scope));
    const bool workOn = enabledChoice(workView);
    const bool archiveOn = enabledChoice(archiveView);
    if (!workOn && !archiveOn) return stopped("not-selected");

    protocol::Array results;
    if (workOn) {
        if (host.empty()) {
            results.push_back(TRY(work.flush(op, markers, "")));
        } else {
            Value record = TRY(WorkGet(op, runtime.store(),
                                       WorkQuery{.nimbraId = scope.Owner,
                                                 .host = std::string(host),
                                                 .sessionId = std::string(sessionId),
                                                 .limit = 1}));
            const Value* view = record.isAnyObject() ? record.find("work") : nullptr;
            if (view != nullptr && view->isAnyObject()) {
                const std::string* workId = view->findString("workId");
                results.push_back(TRY(work.flush(op, markers, workId ? *workId : "")));
            }
        }
    }

    if (archiveOn) {
        if (host.empty()) {
            results.push_back(TRY(archive.flush(op, markers, "")));
        } else {
            const std::vector<std::string> ids =
                syncTextList(*archiveView.find("choice"), "archiveSessionIds").value_or(std::vector<std::string>{});
            for (const std::string& id : ids) {
                Value session = TRY(ArchiveDescribe(op, runtime.store(),
                                                    ArchiveQuery{.nimbraId = scope.Owner, .archiveSessionId = id}));
                const std::string* sessionHost = session.isAnyObject() ? session.findString("host") : nullptr;
                const std::string* sessionIdOf = session.isAnyObject() ? session.findString("sessionId") : nullptr;
                if (sessionHost && sessionIdOf && *sessionHost == host && *sessionIdOf == sessionId)
                    results.push_back(TRY(archive.flush(op, markers, id)));
            }
        }
    }

    TRY(runtime.checkOperation(operation.generation()));
    TRY(uploadChoiceScope(op, runtime.store(), markers));
    protocol::OrderedObject answer;
    answer.set("state", "processed");
    answer.set("results", Value(std::move(results)));
    return Value(std::move(answer));
}

void installPrivateSyncPass(Runtime& runtime) {
    PrivateSync::of(runtime).setPass(
        [&runtime](const Context& ctx, const std::optional<ChoiceScope>& pinned, std::string_view host,
                   std::string_view sessionId) { return privateSyncPass(runtime, ctx, pinned, host, sessionId); });
}

}  // namespace nimbra::native
