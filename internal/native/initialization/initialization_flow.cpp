// The locked initialization flow: scope and recovery checks, the identity
// kept or created through the journal, the integration record merged into
// nimbra-local-state.json, and the modules record of a kept other identity.
#include "native/initialization/initialization_flow.h"

#include <algorithm>

#include "identityformat/control_chain.h"
#include "native/initialization/initialization_identity.h"
#include "native/initialization/initialization_journal.h"
#include "native/store/native_record.h"
#include "native/store/preparation.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::Value;

namespace {

const Value* member(const Object& object, std::string_view name) {
    auto it = object.find(name);
    return it == object.end() ? nullptr : &it->second;
}

const Value* member(const Value* value, std::string_view name) {
    return value != nullptr && value->isObject() ? member(value->object(), name) : nullptr;
}

// A member present with a value other than null.
const Value* present(const Value* value, std::string_view name) {
    const Value* found = member(value, name);
    return found != nullptr && !found->isNull() ? found : nullptr;
}

std::string text(const Value* value) {
    return value != nullptr && value->isString() ? value->string() : std::string();
}

// The id member of a catalog entry or record object, else null.
Value idOf(const Value* object) {
    const Value* id = member(object, "id");
    return id != nullptr ? *id : Value(nullptr);
}

std::vector<std::string> moduleIds(const Value* modules) {
    std::vector<std::string> out;
    if (modules == nullptr || !modules->isArray()) return out;
    for (const auto& entry : modules->array()) out.push_back(text(member(&entry, "id")));
    return out;
}

bool listed(const std::vector<std::string>& list, std::string_view id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

Array valueList(const std::vector<std::string>& items) {
    Array out;
    for (const auto& item : items) out.emplace_back(item);
    return out;
}

// The answer of a run that keeps an identity other than the identity
// document's: the modules record is all it writes.
Result<Value> keepOtherIdentity(const Store& store, const std::string& directory, const std::string& owner,
                                const Object& plan) {
    TRY(makeDirectories(joinPath(joinPath(directory, "native-v2"), "records")));
    Object record{{"plan", Value(plan)}, {"selectedAt", Value(initializationTime())}};
    TRY(uploadNativeRecordWithin(directory, std::string(kModulesRecordPrefix) + store.endpoint() + ":" + owner,
                                 record));
    return Value(Object{{"initialized", true},
                        {"localOnly", true},
                        {"identity", Value(owner)},
                        {"connectionCreated", false},
                        {"result", Value(plan)},
                        {"existingIdentityPreserved", true}});
}

// Refuses an existing identity the input does not fit.
Result<void> checkExistingIdentity(const Object& identity, const InitializationInput& input) {
    const std::string wanted = input.subjectType.value_or("");
    const Value* type = member(identity, "subjectType");
    if (!wanted.empty() && !(type != nullptr && type->isString() && type->string() == wanted)) {
        const bool recorded = type != nullptr && type->isString() && !type->string().empty();
        return fail(recorded ? "local_identity_type_immutable" : "local_identity_legacy_type_unconfirmed", 409);
    }
    const Value* kind = member(identity, "clientKind");
    if (kind != nullptr && kind->isString() && !kind->string().empty() && kind->string() != "normal")
        return fail("local_identity_client_kind_mismatch", 409);
    return {};
}

// Publishes a new identity through the journal and answers its document.
Result<Object> createIdentity(const std::string& directory, const InitializationInput& input) {
    for (std::string_view name : {kPrivateKeyFile, kPublicKeyFile, kLocalStateFile})
        if (TRY(exists(joinPath(directory, name)))) return fail("local_initialization_incomplete", 409);
    const UploadPrivacySelection* selection = input.uploadPrivacy ? &*input.uploadPrivacy : nullptr;
    InitializationRecord record = TRY(initializationNew(input.subjectType.value_or(""), selection));
    TRY(initializationPublish(directory, record));
    return record.identity.object();
}

// The integration record after this run, and the ids it newly enabled.
struct integrationMerge {
    Object record;
    std::vector<std::string> added;
    Object change;  // lastChange without occurredAt
};

integrationMerge mergeIntegration(const Object& plan, const Value* previous,
                                  const std::vector<std::string>& previousIds, const Object& merged,
                                  const std::string& now) {
    const Value planValue(plan);
    const Value* capability = present(&planValue, "capabilityProfile");
    const Value* planPath = present(&planValue, "initializationPath");
    const Value* previousPath = present(previous, "initializationPath");
    const Value* previousModules = member(previous, "modules");
    const std::vector<std::string> requested = [&] {
        std::vector<std::string> out;
        if (const Value* ids = member(&planValue, "requestedModuleIds"); ids != nullptr && ids->isArray())
            for (const auto& id : ids->array()) out.push_back(text(&id));
        return out;
    }();

    integrationMerge out;
    Array modules;
    std::vector<std::string> enabled;
    for (const auto& entry : merged.at("modules").array()) {
        const std::string id = text(member(&entry, "id"));
        enabled.push_back(id);
        const Value* before = nullptr;
        if (previousModules != nullptr && previousModules->isArray())
            for (const auto& candidate : previousModules->array())
                if (text(member(&candidate, "id")) == id) {
                    before = &candidate;
                    break;
                }
        const Value* enabledAt = present(before, "enabledAt");
        const Value* explicitly = present(before, "selectedExplicitly");
        modules.emplace_back(Object{{"id", Value(id)},
                                    {"enabledAt", enabledAt ? *enabledAt : Value(now)},
                                    {"selectedExplicitly", explicitly ? *explicitly : Value(listed(requested, id))}});
        if (!listed(previousIds, id)) out.added.push_back(id);
    }

    const Value* path = planPath != nullptr ? planPath : previousPath;
    out.change = Object{{"kind", Value(previous != nullptr ? "configuration-change" : "first-initialization")},
                        {"fromInitializationPathId", idOf(previousPath)},
                        {"toInitializationPathId", idOf(path)}};
    Object lastChange = out.change;
    lastChange.insert_or_assign("occurredAt", Value(now));

    Value connectionProfile(nullptr);
    if (const Value* kept = present(previous, "connectionProfile")) {
        connectionProfile = *kept;
    } else if (capability != nullptr) {
        connectionProfile = Value(Object{
            {"version", 1},
            {"capabilityProfile", Value(kInitializationCapabilityProfile)},
            {"targets", Value(Array{})},
            {"scopes", Value(Array{})},
            {"audit", Value(Array{Value(Object{{"at", Value(now)}, {"action", Value("profile-created")}})})},
        });
    }
    const Value* initializedAt = present(previous, "initializedAt");
    const Value* previousCapability = present(previous, "capabilityProfile");
    const Value* previousSnapshot = present(previous, "enabledModuleSnapshot");
    const Value* profile = member(plan, "profile");

    out.record = Object{
        {"version", 2},
        {"initializedAt", initializedAt ? *initializedAt : Value(now)},
        {"updatedAt", Value(now)},
        {"source", Value("native-v2")},
        {"profile", profile ? *profile : Value(nullptr)},
        {"capabilityProfile", capability           ? *capability
                              : previousCapability ? *previousCapability
                                                   : Value(nullptr)},
        {"enabledModuleSnapshot", capability         ? Value(valueList(enabled))
                                  : previousSnapshot ? *previousSnapshot
                                                     : Value(nullptr)},
        {"connectionProfile", std::move(connectionProfile)},
        {"initializationPath", path ? *path : Value(nullptr)},
        {"lastChange", Value(std::move(lastChange))},
        {"modules", Value(std::move(modules))},
        {"localOnly", true},
        {"remoteEffects", Value("none")},
    };
    return out;
}

// The locked flow on the resolved data directory.
Result<Value> initializeWithin(const Store& store, const std::string& directory,
                               const std::optional<ChoiceScope>& expected, const InitializationInput& input,
                               const Object& plan) {
    TRY(verifyChoiceWithin(store, directory, expected));
    if (TRY(exists(joinPath(directory, kResetJournal)))) return fail("local_initialization_requires_recovery", 409);
    if (!expected) TRY(initializationResume(directory));

    std::optional<Object> document;
    TRY(readFallback(directory, kIdentityFile, kIdentityFileEarlier, document));
    const std::string owner = TRY(ownerWithin(store, directory, ""));
    const Value* documentId = document ? member(*document, "id") : nullptr;
    if (!owner.empty() && !(documentId != nullptr && documentId->isString() && documentId->string() == owner))
        return keepOtherIdentity(store, directory, owner, plan);

    TRY(initializationMigrate(directory));
    TRY(initializationResume(directory));
    std::optional<Object> identity;
    TRY(readJSON(joinPath(directory, kIdentityFile), identity));
    if (identity)
        TRY(checkExistingIdentity(*identity, input));
    else
        identity = TRY(createIdentity(directory, input));
    const std::string id = text(member(*identity, "id"));

    const std::string statePath = joinPath(directory, kLocalStateFile);
    std::optional<Object> read;
    TRY(readJSON(statePath, read));
    if (!read) {
        read = initializationState();
        TRY(initializationAudit(*read, "nimbra_id.initialized", id, initializationTime(),
                                Value(Object{{"localOnly", true}})));
    }
    Object state = initializationNormalize(std::move(read));
    const std::string now = initializationTime();

    // Normalisation leaves integration null or an object with a modules list.
    std::optional<Value> before;
    if (const Value* integration = member(state, "integration"); integration != nullptr && integration->isObject())
        before = *integration;
    const Value* previous = before ? &*before : nullptr;
    std::vector<std::string> previousIds;
    if (previous != nullptr) {
        for (const auto& entry : member(previous, "modules")->array())
            if (!entry.isObject()) return fail("local_initialization_incomplete", 409);
        previousIds = moduleIds(member(previous, "modules"));
    }
    std::vector<std::string> mergedIds = previousIds;
    for (const auto& planned : moduleIds(member(plan, "modules")))
        if (!listed(mergedIds, planned)) mergedIds.push_back(planned);
    const Object merged = TRY(initializationPlan(false, InitializationInput{.modules = mergedIds}));

    if (input.uploadPrivacy) {
        UploadPrivacySettings current = NormalizeUploadPrivacy(member(state, "uploadPrivacy"));
        UploadPrivacySettings chosen = TRY(SelectUploadPrivacy(current, *input.uploadPrivacy, now));
        state.insert_or_assign("uploadPrivacy", TRY(protocol::ToValue(chosen)));
    }

    integrationMerge integration = mergeIntegration(plan, previous, previousIds, merged, now);
    const Value* capability = member(integration.record, "capabilityProfile");
    Value pathId = idOf(member(integration.record, "initializationPath"));
    Object details{
        {"capabilityProfile", capability ? *capability : Value(nullptr)},
        {"requestedModuleIds", plan.contains("requestedModuleIds") ? plan.at("requestedModuleIds") : Value(Array{})},
        {"addedModuleIds", Value(valueList(integration.added))},
        {"initializationPathId", pathId},
        {"change", Value(integration.change)},
        {"localOnly", true},
    };
    state.insert_or_assign("integration", Value(integration.record));
    TRY(initializationAudit(state, "integration.initialized", id, now, Value(std::move(details))));
    TRY(writeJSON(statePath, state));

    if (!identityformat::connectionGenesis(id, member(*identity, "genesisProof")))
        return fail("local_identity_required", 409);
    Object result{
        {"dataDir", Value(directory)},
        {"nimbraId", Value(std::move(*identity))},
        {"integration", Value(std::move(integration.record))},
        {"uploadPrivacy", state.at("uploadPrivacy")},
        {"addedModuleIds", Value(valueList(integration.added))},
        {"plan", Value(merged)},
        {"change", Value(std::move(integration.change))},
        {"localOnly", true},
    };
    return Value(Object{{"initialized", true},
                        {"localOnly", true},
                        {"identity", Value(id)},
                        {"connectionCreated", false},
                        {"result", Value(std::move(result))}});
}

}  // namespace

Result<Value> Initialize(const Context& ctx, const Store& store, bool confirmed,
                         const std::optional<ChoiceScope>& expected, const InitializationInput& input) {
    if (!confirmed) return fail("local_initialization_choice_required", 403);
    const Object plan = TRY(initializationPlan(false, input));
    Value answer;
    TRY(store.With(ctx, Access::Write, [&](const std::string& directory) -> Result<void> {
        answer = TRY(initializeWithin(store, directory, expected, input, plan));
        return {};
    }));
    return answer;
}

Result<Value> InitializeForHost(const Context& ctx, const Store& store, const InitializationInput& input) {
    ChoiceScope scope = TRY(choiceScope(ctx, store));
    Value answer = TRY(Initialize(ctx, store, true, scope, input));
    TRY(SetOpenCodePreparationDeferred(ctx, store, false));
    return answer;
}

}  // namespace nimbra::native
