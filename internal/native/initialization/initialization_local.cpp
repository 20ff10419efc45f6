// The local snapshot, status and export of a data directory, and the bare
// initialization of its identity with or without a person's choice scope.
#include "native/initialization/initialization_local.h"

#include "native/values/record_values.h"
#include "native/initialization/initialization_journal.h"
#include "native/store/native_record.h"

namespace nimbra::native {

using protocol::Value;

namespace {

Value objectOrNull(std::optional<protocol::Object> object) {
    return object ? Value(std::move(*object)) : Value(nullptr);
}

int64_t listSize(const Value& state, std::string_view name) {
    const Value* list = state.find(name);
    return list != nullptr && list->isArray() ? static_cast<int64_t>(list->array().size()) : 0;
}

const Value* member(const std::optional<protocol::Object>& object, std::string_view name) {
    if (!object) return nullptr;
    auto it = object->find(name);
    return it == object->end() ? nullptr : &it->second;
}

// The identity this store's endpoint already works as: the active binding of
// its selection record, else of the older active record; nothing when
// neither names one.
Result<std::optional<Value>> endpointActiveWithin(const Store& store, const std::string& directory) {
    std::optional<protocol::Object> selection;
    if (TRY(readJSON(connectionRecordPath(directory, "native-selection:" + store.endpoint()), selection)) &&
        selection) {
        const Value* active = member(selection, "active");
        return active != nullptr ? std::optional<Value>(*active) : std::nullopt;
    }
    std::optional<protocol::Object> active;
    TRY(readJSON(connectionRecordPath(directory, "native-active:" + store.endpoint()), active));
    return active ? std::optional<Value>(Value(std::move(*active))) : std::nullopt;
}

}  // namespace

Result<LocalSnapshot> localSnapshotWithin(const std::string& directory) {
    LocalSnapshot snapshot;
    snapshot.dataDir = directory;
    if (TRY(exists(joinPath(directory, kInitializationJournal))) || TRY(exists(joinPath(directory, kResetJournal)))) {
        snapshot.identity = Value(nullptr);
        snapshot.state = Value(initializationState());
        snapshot.recoveryRequired = true;
        return snapshot;
    }
    std::optional<protocol::Object> identity;
    std::optional<protocol::Object> state;
    TRY(readFallback(directory, kIdentityFile, kIdentityFileEarlier, identity));
    TRY(readFallback(directory, kLocalStateFile, kLocalStateFileEarlier, state));
    snapshot.identity = objectOrNull(std::move(identity));
    snapshot.state = Value(initializationNormalize(std::move(state)));
    return snapshot;
}

Result<LocalSnapshot> LocalSnapshotOf(const Context& ctx, const Store& store) {
    LocalSnapshot snapshot;
    TRY(store.With(ctx, Access::Read, [&](const std::string& directory) -> Result<void> {
        snapshot = TRY(localSnapshotWithin(directory));
        return {};
    }));
    return snapshot;
}

Result<LocalStatusResult> LocalStatus(const Context& ctx, const Store& store) {
    LocalSnapshot snapshot = TRY(LocalSnapshotOf(ctx, store));
    LocalStatusResult status;
    status.dataDir = std::move(snapshot.dataDir);
    status.identity = std::move(snapshot.identity);
    status.recoveryRequired = snapshot.recoveryRequired.value_or(false);
    status.counts = {listSize(snapshot.state, "cases"), listSize(snapshot.state, "disclosurePlans"),
                     listSize(snapshot.state, "consentGrants"), listSize(snapshot.state, "localProofDrafts")};
    return status;
}

Result<LocalExport> ExportLocalData(const Context& ctx, const Store& store) {
    LocalSnapshot snapshot = TRY(LocalSnapshotOf(ctx, store));
    LocalExport out;
    out.exportedAt = localNow();
    out.identity = std::move(snapshot.identity);
    out.recoveryRequired = snapshot.recoveryRequired.value_or(false);
    out.state = std::move(snapshot.state);
    out.excluded = {"nimbra-id-private-key.pem", "raw source files", "environment variables", "tokens", "credentials"};
    return out;
}

Result<BareInitialization> initializeBareWithin(const std::string& directory, std::string_view subjectType,
                                                std::string_view clientKind) {
    if (TRY(exists(joinPath(directory, kResetJournal)))) return fail("local_initialization_requires_recovery", 409);
    TRY(initializationMigrate(directory));
    TRY(initializationResume(directory));

    const std::string identityPath = joinPath(directory, kIdentityFile);
    std::optional<protocol::Object> identity;
    TRY(readJSON(identityPath, identity));
    if (identity) {
        const Value* type = member(identity, "subjectType");
        if (!subjectType.empty() && !(type != nullptr && type->isString() && type->string() == subjectType)) {
            const bool recorded = type != nullptr && type->isString() && !type->string().empty();
            return fail(recorded ? "local_identity_type_immutable" : "local_identity_legacy_type_unconfirmed", 409);
        }
        const Value* kind = member(identity, "clientKind");
        if (kind != nullptr && kind->isString() && !kind->string().empty() && kind->string() != clientKind)
            return fail("local_identity_client_kind_mismatch", 409);
    } else {
        for (std::string_view name : {kPrivateKeyFile, kPublicKeyFile, kLocalStateFile})
            if (TRY(exists(joinPath(directory, name)))) return fail("local_initialization_incomplete", 409);
        InitializationRecord record = TRY(initializationNew(subjectType));
        if (clientKind == "worker") record.identity.object()["clientKind"] = Value("worker");
        TRY(initializationPublish(directory, record));
        TRY(readJSON(identityPath, identity));
        if (!identity) return failPlain("identity document missing after publication");
    }

    const std::string statePath = joinPath(directory, kLocalStateFile);
    std::optional<protocol::Object> read;
    TRY(readJSON(statePath, read));
    protocol::Object state;
    if (read) {
        state = initializationNormalize(*read);
        if (!protocol::JSONEqual(Value(state), Value(*read))) TRY(writeJSON(statePath, state));
    } else {
        // An identity kept from an older directory that never had a state.
        state = initializationState();
        const Value* id = member(identity, "id");
        TRY(initializationAudit(state, "nimbra_id.initialized", id != nullptr && id->isString() ? id->string() : "",
                                initializationTime(), Value(protocol::Object{{"localOnly", true}})));
        TRY(writeJSON(statePath, state));
    }
    return BareInitialization{directory, Value(std::move(*identity)), Value(std::move(state))};
}

Result<BareInitialization> InitializeLocalIdentity(const Context& ctx, const Store& store, std::string_view subjectType,
                                                   bool confirmed, const std::optional<ChoiceScope>& expected) {
    if (!confirmed) return fail("local_initialization_choice_required", 403);
    if (!subjectType.empty() && subjectType != "person" && subjectType != "organization")
        return fail("local_identity_subject_type_invalid", 400);
    BareInitialization result;
    TRY(store.With(ctx, Access::Write, [&](const std::string& directory) -> Result<void> {
        TRY(verifyChoiceWithin(store, directory, expected));
        std::optional<protocol::Object> identity;
        TRY(readFallback(directory, kIdentityFile, kIdentityFileEarlier, identity));
        if (!store.endpoint().empty()) {
            auto active = TRY(endpointActiveWithin(store, directory));
            if (active && active->isObject()) {
                const Value* subject = active->find("subjectId");
                const Value* id = member(identity, "id");
                const bool same = identity && (subject == nullptr ? id == nullptr
                                                                  : id != nullptr && subject->kind() == id->kind() &&
                                                                        protocol::JSONEqual(*subject, *id));
                if (!same) return fail("local_identity_already_adopted", 409);
            }
        }
        result = TRY(initializeBareWithin(directory, subjectType, "normal"));
        return {};
    }));
    return result;
}

Result<BareInitialization> InitializeFromCommandLine(const Context& ctx, const Store& store) {
    std::optional<ChoiceScope> scope;
    auto current = choiceScope(ctx, store);
    if (current) {
        scope = std::move(*current);
    } else if (!current.error().is("local_work_identity_recovery_required")) {
        return std::unexpected(std::move(current).error());
    }
    return InitializeLocalIdentity(ctx, store, "", true, scope);
}

Result<void> CompleteInterruptedInitialization(const Context& ctx, const Store& store) {
    const std::string& directory = store.directory();
    const bool initialization = TRY(exists(joinPath(directory, kInitializationJournal)));
    const bool reset = TRY(exists(joinPath(directory, kResetJournal)));
    if (!initialization && !reset) return {};
    auto advised = [&](fault::Error error, const std::string& advice) {
        return std::unexpected(fault::Error::wrap(advice, std::move(error)).tagged("advice", advice));
    };
    if (reset)
        return advised(fault::Error("local_work_identity_recovery_required", 409),
                       "a local reset of " + directory +
                           " is unfinished; running the host's local reset again finishes it, then install again");
    auto replayed = store.With(ctx, Access::Write, [&](const std::string& resolved) -> Result<void> {
        if (TRY(exists(joinPath(resolved, kResetJournal)))) return fail("local_work_identity_recovery_required", 409);
        return initializationResume(resolved);
    });
    if (!replayed)
        return advised(std::move(replayed).error(), "the interrupted initialization of " + directory +
                                                        " could not be finished; run: nimbra init --data-dir " +
                                                        directory);
    return {};
}

}  // namespace nimbra::native
