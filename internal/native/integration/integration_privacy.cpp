// Upload privacy, combined settings and worker identities of the integration
// pack: the local state document, the settings journal records and the
// worker directories, each under the store's lock.
#include "native/integration/integration_privacy.h"

#include "native/archive/archive_read.h"
#include "native/archive/archive_settings.h"
#include "native/history/history_read.h"
#include "native/values/record_values.h"
#include "native/initialization/initialization_identity.h"
#include "native/initialization/initialization_worker.h"
#include "native/initialization/integration_snapshot.h"
#include "native/store/native_record.h"
#include "native/sync/sync_conversation_projection.h"
#include "native/upload/upload_work_projection.h"
#include "native/upload/local_settings.h"
#include "native/upload/upload_settings.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::Value;

namespace {

struct privacyMaterial {
    std::string owner;
    std::optional<Object> state;  // text-preserving
    UploadPrivacySettings settings;
};

// The identity document's owner and its settings; the state document is
// read again text-preserving, so a rewrite keeps every stored text.
Result<privacyMaterial> privacyMaterialWithin(const std::string& directory) {
    UploadPrivacyMaterial material = TRY(uploadPrivacyWithin(directory, ""));
    privacyMaterial out;
    if (material.identity)
        if (auto it = material.identity->find("id"); it != material.identity->end() && it->second.isString())
            out.owner = it->second.string();
    out.settings = std::move(material.settings);
    if (material.state) {
        LocalSnapshot snapshot = TRY(integrationSnapshotWithin(directory));
        if (!snapshot.recoveryRequired.value_or(false)) out.state = std::move(snapshot.state.object());
    }
    return out;
}

Value view(const std::string& owner, const UploadPrivacySettings& settings) {
    UploadPrivacyView out;
    if (!owner.empty()) out.nimbraId = owner;
    out.settings = settings;
    out.levels = UploadPrivacyLevels();
    out.allowedDataTypes = AllowedUploadDataTypes(settings);
    auto value = protocol::ToValue(out);
    return value ? std::move(*value) : Value(nullptr);
}

std::string settingsKey(const Store& store, std::string_view owner, std::string_view choiceId) {
    return std::string(kLocalSettingsRecordPrefix) + store.endpoint() + ":" + std::string(owner) + ":" +
           std::string(choiceId);
}

// The journal record's state for this input: nothing, or whether it is
// completed. Another input under the same choice id fails.
Result<std::optional<bool>> settingsRecordWithin(const Store& store, const std::string& directory,
                                                 const std::optional<ChoiceScope>& scope, const std::string& key,
                                                 const Value& input) {
    TRY(verifyChoiceWithin(store, directory, scope));
    std::optional<Value> record;
    if (!TRY(readJSON(connectionRecordPath(directory, key), record)) || !record || !record->isObject())
        return std::optional<bool>();
    const Value* saved = record->find("input");
    if (saved == nullptr || !protocol::JSONEqual(*saved, input))
        return fail("local_settings_original_choice_changed", 409);
    const Value* completed = record->find("completed");
    return std::optional<bool>(completed != nullptr && completed->isBool() && completed->asBool());
}

Result<void> writeSettingsRecord(const Context& ctx, const Store& store, const std::optional<ChoiceScope>& scope,
                                 const std::string& key, const Value& input, bool completed) {
    return store.With(ctx, Access::Write, [&](const std::string& directory) -> Result<void> {
        TRY(settingsRecordWithin(store, directory, scope, key, input));
        return uploadNativeRecordWithin(directory, key,
                                        Value(Object{{"input", input}, {"completed", Value(completed)}}));
    });
}

}  // namespace

Result<bool> integrationRecoveryWithin(const std::string& directory) {
    return TRY(exists(joinPath(directory, kInitializationJournal))) || TRY(exists(joinPath(directory, kResetJournal)));
}

Result<Value> integrationPrivacyGet(const Context& ctx, const Store& store) {
    privacyMaterial material;
    bool recovery = false;
    TRY(store.With(ctx, Access::Read, [&](const std::string& directory) -> Result<void> {
        UploadPrivacyMaterial read = TRY(uploadPrivacyWithin(directory, ""));
        if (read.identity)
            if (auto it = read.identity->find("id"); it != read.identity->end() && it->second.isString())
                material.owner = it->second.string();
        material.settings = std::move(read.settings);
        recovery = TRY(integrationRecoveryWithin(directory));
        return {};
    }));
    Value out = view(material.owner, material.settings);
    out.object()["initialized"] = Value(!material.owner.empty());
    out.object()["recoveryRequired"] = Value(recovery);
    return out;
}

Result<Value> integrationPrivacySet(const Context& ctx, const Store& store, const Value& input,
                                    const std::optional<ChoiceScope>& scope) {
    if (!scope) return fail("native_choice_binding_required", 409);
    UploadPrivacySelection selection;
    if (const std::string* level = input.findString("level")) selection.level = *level;
    if (const Value* full = input.find("includeFullConversations"); full != nullptr && full->isBool())
        selection.includeFullConversations = full->asBool();
    if (const Value* ids = input.find("sessionIds"); ids != nullptr && ids->isArray()) {
        std::vector<std::string> sessionIds;
        for (const Value& id : ids->array()) sessionIds.push_back(id.isString() ? id.string() : std::string());
        selection.sessionIds = std::move(sessionIds);
    }
    std::string owner;
    UploadPrivacySettings next;
    TRY(store.With(ctx, Access::Write, [&](const std::string& directory) -> Result<void> {
        if (TRY(integrationRecoveryWithin(directory))) return fail("local_recovery_required", 409);
        TRY(verifyChoiceWithin(store, directory, scope));
        privacyMaterial material = TRY(privacyMaterialWithin(directory));
        owner = material.owner;
        if (owner.empty()) return fail("local_identity_required", 409);
        if (const Value* given = input.find("nimbraId");
            given != nullptr && !(given->isString() && given->string() == owner))
            return fail("local_identity_mismatch", 409);
        const std::string changedAt = localNow();
        next = TRY(SelectUploadPrivacy(material.settings, selection, changedAt));
        // A choice that repeats the current one keeps the revision yet is
        // still a confirmed choice: it is recorded like any other (the audit
        // list is bounded, so repeats cannot grow the document).
        Object state = initializationNormalize(std::move(material.state));
        auto settings = TRY(protocol::ToValue(next));
        state["uploadPrivacy"] = std::move(settings);
        Object details{{"level", Value(next.level)},
                       {"includeFullConversations", Value(next.includeFullConversations)},
                       {"selectedSessionCount", Value(next.sessionIds.size())}};
        TRY(initializationAudit(state, "upload_privacy.changed", owner, changedAt, Value(std::move(details))));
        return integrationWriteState(directory, state);
    }));
    return view(owner, next);
}

Result<Value> integrationSettingsSave(const Context& ctx, const Store& store, const Value& input,
                                      const std::optional<ChoiceScope>& scope) {
    if (!scope) return fail("native_choice_binding_required", 409);
    const std::string encoded = TRY(protocol::Encode(input));
    NativeLocalSettingsInput settings = TRY(protocol::Decode<NativeLocalSettingsInput>(encoded));
    TRY(validateNativeLocalSettings(settings));
    Value privacy = TRY(integrationPrivacyGet(ctx, store));
    const std::string* ownerText = privacy.findString("nimbraId");
    const std::string owner = ownerText != nullptr ? *ownerText : std::string();
    if (owner.empty() || (settings.nimbraId && !settings.nimbraId->empty() && *settings.nimbraId != owner))
        return fail("local_identity_changed", 409);
    const std::string key = settingsKey(store, owner, settings.choiceId);

    std::optional<bool> completed;
    TRY(store.With(ctx, Access::Read, [&](const std::string& directory) -> Result<void> {
        completed = TRY(settingsRecordWithin(store, directory, scope, key, input));
        return {};
    }));
    if (completed.value_or(false)) return Value(Object{{"saved", Value(true)}});
    if (settings.conversationMode == "cloud") return fail("account_target_unavailable", 409);

    TRY(writeSettingsRecord(ctx, store, scope, key, input, false));
    ArchiveInput archive{.nimbraId = owner,
                         .enabled = settings.conversationMode != "off",
                         .sessions = settings.sessions,
                         .autoCleanAfterDays = settings.autoCleanAfterDays};
    TRY(configureArchive(ctx, store, scope, archive));
    TRY(integrationPrivacySet(ctx, store,
                              Value(Object{{"nimbraId", Value(owner)},
                                           {"level", Value(settings.level)},
                                           {"includeFullConversations", Value(false)},
                                           {"sessionIds", Value(Array{})}}),
                              scope));
    TRY(writeSettingsRecord(ctx, store, scope, key, input, true));
    return Value(Object{{"saved", Value(true)}});
}

Result<Value> integrationUploadPreview(const Context& ctx, const Store& store, const Value& input, bool archive) {
    const ChoiceScope scope = TRY(choiceScope(ctx, store));
    Value privacy = TRY(integrationPrivacyGet(ctx, store));
    const std::string* owner = privacy.findString("nimbraId");
    if (owner == nullptr || owner->empty()) return fail("local_identity_required", 409);
    Value query = input;
    query.object()["nimbraId"] = Value(*owner);
    const std::string encoded = TRY(protocol::Encode(query));
    const UploadPrivacySettings settings = NormalizeUploadPrivacy(privacy.find("settings"));
    Value projection;
    if (archive) {
        ArchiveQuery decoded = TRY(protocol::Decode<ArchiveQuery>(encoded));
        Value window = TRY(archiveMaterial(ctx, store, decoded, false));
        projection = TRY(ProjectConversationForUpload(settings, window));
    } else {
        WorkQuery decoded = TRY(protocol::Decode<WorkQuery>(encoded));
        Value record = TRY(WorkGet(ctx, store, std::move(decoded)));
        projection = TRY(ProjectWorkForUpload(settings, record));
    }
    TRY(store.With(ctx, Access::Read, [&](const std::string& directory) -> Result<void> {
        return verifyChoiceWithin(store, directory, scope);
    }));
    return projection;
}

Result<Value> integrationMaterialCall(const Context& ctx, const Store& store, std::string_view tool, const Value& input,
                                      const std::optional<ChoiceScope>& scope) {
    if (tool == "nimbra_local_upload_privacy_get") return integrationPrivacyGet(ctx, store);
    if (tool == "nimbra_local_upload_privacy_set") return integrationPrivacySet(ctx, store, input, scope);
    if (tool == "nimbra_local_settings_save") return integrationSettingsSave(ctx, store, input, scope);
    if (tool == "nimbra_local_work_upload_preview") return integrationUploadPreview(ctx, store, input, false);
    if (tool == "nimbra_local_archive_upload_preview") return integrationUploadPreview(ctx, store, input, true);
    if (tool == "nimbra_local_worker_identity_create") {
        const std::string* workerId = input.findString("workerId");
        WorkerIdentity worker =
            TRY(InitializeWorkerIdentity(ctx, store, workerId != nullptr ? *workerId : "", true, scope));
        return protocol::ToValue(worker);
    }
    return fail("local_integration_tool_unknown", 409);
}

}  // namespace nimbra::native
