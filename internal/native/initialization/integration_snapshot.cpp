// The integration snapshot, the module gate and the integration status.
#include "native/initialization/integration_snapshot.h"

#include "jstext/jstext.h"
#include "native/initialization/initialization_identity.h"
#include "native/initialization/initialization_plan.h"
#include "native/store/native_record.h"
#include "native/privacy/upload_privacy.h"

namespace nimbra::native {

using protocol::Value;

namespace {

int64_t listSize(const Value& state, std::string_view name) {
    const Value* list = state.find(name);
    return list != nullptr && list->isArray() ? static_cast<int64_t>(list->array().size()) : 0;
}

// The raw bytes of the local state document, or of its earlier name when the
// current one is absent; nothing when neither exists.
Result<std::optional<std::string>> stateBytes(const std::string& directory) {
    for (std::string_view name : {kLocalStateFile, kLocalStateFileEarlier}) {
        auto bytes = TRY(readFileLimited(joinPath(directory, name), kMaxJSONFileBytes));
        if (!bytes) continue;
        if (bytes->size() > kMaxJSONFileBytes) return fail("native_record_invalid", 409);
        return bytes;
    }
    return std::optional<std::string>();
}

}  // namespace

Result<LocalSnapshot> integrationSnapshotWithin(const std::string& directory) {
    LocalSnapshot snapshot = TRY(localSnapshotWithin(directory));
    if (snapshot.recoveryRequired.value_or(false)) return snapshot;
    auto bytes = TRY(stateBytes(directory));
    std::optional<protocol::Object> state;
    if (bytes && !protocol::TrimSpace(*bytes).empty()) {
        Value decoded = TRY(jstext::DecodeJSON(*bytes));
        if (!decoded.isNull()) {
            if (!decoded.isObject()) return fail("native_local_state_invalid", 409);
            state = std::move(decoded.object());
        }
    }
    snapshot.state = Value(initializationNormalize(std::move(state)));
    return snapshot;
}

Result<LocalSnapshot> IntegrationSnapshot(const Context& ctx, const Store& store) {
    LocalSnapshot snapshot;
    TRY(store.With(ctx, Access::Read, [&](const std::string& directory) -> Result<void> {
        snapshot = TRY(integrationSnapshotWithin(directory));
        return {};
    }));
    return snapshot;
}

Result<void> integrationModules(const LocalSnapshot& snapshot, std::initializer_list<std::string_view> required) {
    if (snapshot.recoveryRequired.value_or(false)) return fail("local_recovery_required", 409);
    const Value* integration = snapshot.state.find("integration");
    if (integration == nullptr || !integration->isObject()) return fail("local_integration_not_initialized", 409);
    std::vector<std::string> enabled;
    if (const Value* modules = integration->find("modules"); modules != nullptr && modules->isArray()) {
        for (const Value& module : modules->array()) {
            const std::string* id = module.isObject() ? module.findString("id") : nullptr;
            enabled.push_back(id != nullptr ? *id : std::string());
        }
    }
    for (std::string_view id : required)
        if (std::find(enabled.begin(), enabled.end(), id) == enabled.end())
            return fail("local_integration_module_not_enabled", 409);
    return {};
}

Value integrationStatus(const LocalSnapshot& snapshot) {
    const Value* integration = snapshot.state.find("integration");
    const bool initialized = integration != nullptr && integration->isObject();
    auto privacy = protocol::ToValue(NormalizeUploadPrivacy(snapshot.state.find("uploadPrivacy")));
    protocol::Object choices = initializationChoices();
    Value catalog = choices.contains("modules") ? choices["modules"] : Value(protocol::Array{});
    protocol::Object counts{
        {"cases", Value(listSize(snapshot.state, "cases"))},
        {"disclosurePlans", Value(listSize(snapshot.state, "disclosurePlans"))},
        {"consentGrants", Value(listSize(snapshot.state, "consentGrants"))},
        {"localProofDrafts", Value(listSize(snapshot.state, "localProofDrafts"))},
        {"auditEvents", Value(listSize(snapshot.state, "auditEvents"))},
    };
    return Value(protocol::Object{
        {"dataDir", Value(snapshot.dataDir)},
        {"initialized", Value(initialized)},
        {"recoveryRequired", Value(snapshot.recoveryRequired.value_or(false))},
        {"nimbraId", snapshot.identity.isObject() ? snapshot.identity : Value(nullptr)},
        {"integration", integration != nullptr ? *integration : Value(nullptr)},
        {"uploadPrivacy", privacy ? std::move(*privacy) : Value(nullptr)},
        {"catalog", std::move(catalog)},
        {"recordCounts", Value(std::move(counts))},
        {"localOnly", Value(true)},
    });
}

Result<Value> IntegrationReadStatus(const Context& ctx, const Store& store) {
    LocalSnapshot snapshot = TRY(IntegrationSnapshot(ctx, store));
    Value status = integrationStatus(snapshot);
    status.object()["catalog"] = Value(initializationChoices());
    return status;
}

Result<void> integrationWriteState(const std::string& directory, const protocol::Object& state) {
    std::string text = TRY(protocol::Encode(state));
    text += '\n';
    if (text.size() > kMaxJSONFileBytes) return fail("local_integration_state_full", 409);
    return writeFileAtomic(joinPath(directory, kLocalStateFile), text);
}

}  // namespace nimbra::native
