// The status of a runtime: who the local identity is, whether the person's
// connection is in force, and which connection choice they made, read so that
// every part of the answer belongs to one and the same connection choice.
#include "native/runtime/runtime.h"
#include "native/store/native_record.h"

namespace nimbra::native {

using protocol::Value;

namespace {

fault::Error selectionChanged() {
    return fault::Error("native_connection_selection_changed", 409);
}

Value member(const std::optional<protocol::Object>& object, std::string_view name) {
    if (!object) return Value();
    auto it = object->find(name);
    return it == object->end() ? Value() : it->second;
}

Value textOrNull(const std::optional<connectionActive>& active, const std::string connectionActive::*field) {
    return active ? Value((*active).*field) : Value();
}

}  // namespace

Result<Value> Runtime::Status(const Context& ctx, RuntimeStatusOptions options) {
    auto initial = TRY(connection_->selection(ctx));
    syncStopped(initial);
    std::optional<std::string> connectionError;
    if (options.RestoreSelected && initial.permissionEnabled()) {
        if (auto restored = Restore(ctx); !restored) connectionError = runtimeErrorCode(restored.error());
    }

    auto selection = TRY(connection_->selection(ctx));
    auto snapshot = TRY(connection_->Snapshot(ctx));
    Value status;
    std::string fingerprint;
    TRY(store_.With(ctx, Access::Read, [&](const std::string& directory) -> Result<void> {
        auto within = TRY(connection_->selectionWithin(directory));
        fingerprint = within.Fingerprint;
        if (within.Fingerprint != selection.Fingerprint) return std::unexpected(selectionChanged());
        const std::string active = within.activeSubject();
        if (snapshot && (active.empty() || active != snapshot->SubjectID)) return std::unexpected(selectionChanged());

        std::optional<protocol::Object> identity;
        std::optional<protocol::Object> localState;
        TRY(readFallback(directory, kIdentityFile, kIdentityFileEarlier, identity));
        TRY(readFallback(directory, kLocalStateFile, kLocalStateFileEarlier, localState));
        const Value integration = member(localState, "integration");
        const Value* modules = integration.find("modules");
        const bool integrationInitialized = integration.isObject() && modules != nullptr && modules->isArray();

        const Value documentId = member(identity, "id");
        Value subjectType = member(identity, "subjectType");
        Value clientKind = member(identity, "clientKind");
        Value shownIdentity = documentId;
        bool localInitialized = integrationInitialized;
        if (!active.empty()) {
            shownIdentity = Value(active);
            if (!documentId.isString() || documentId.string() != active) {
                // Another identity than the document's was selected: its own
                // initialization record says whether it is set up here.
                Value record;
                const std::string key = "native-modules:" + config_.endpoint + ":" + active;
                const bool present = TRY(readJSON(connectionRecordPath(directory, key), record));
                localInitialized = present && runtimeTruthy(&record);
                subjectType = Value();
                clientKind = Value();
            }
        }

        Value connection;
        if (snapshot) connection = TRY(protocol::ToValue(*snapshot));
        protocol::Object choice{
            {"revision", within.Revision},
            {"enabled", within.permissionEnabled()},
            {"subjectId", textOrNull(within.Active, &connectionActive::SubjectID)},
            {"deviceId", textOrNull(within.Active, &connectionActive::DeviceID)},
        };
        protocol::Object object{
            {"version", 2},
            {"endpoint", config_.endpoint},
            {"website", config_.website},
            {"identity", shownIdentity},
            {"subjectType", subjectType},
            {"clientKind", clientKind},
            {"connected", snapshot.has_value()},
            {"connection", std::move(connection)},
            {"connectionChoice", Value(std::move(choice))},
            {"localInitialized", localInitialized},
            {"modelService", "user-host"},
            {"embeddedUi", "unverified"},
            {"activeEntries", Value(protocol::Array{"match", "publish", "participate"})},
            {"helpPaths", Value(protocol::Array{"continue-current-ai", "capsule-or-history", "open-assistance",
                                                "bounty-or-expert"})},
        };
        if (connectionError) object.insert_or_assign("connectionError", Value(*connectionError));
        status = Value(std::move(object));
        return {};
    }));

    if (TRY(connection_->selection(ctx)).Fingerprint != fingerprint) return std::unexpected(selectionChanged());
    auto again = TRY(connection_->Snapshot(ctx));
    if (snapshot.has_value() != again.has_value() || (snapshot && snapshot->Generation != again->Generation))
        return std::unexpected(selectionChanged());

    bool connected = snapshot.has_value();
    {
        std::lock_guard lock(mu_);
        if (closed_) return fail("native_runtime_closed", 409);
        if (stopped_ || connecting_) connected = false;
    }
    if (!connected) {
        status.object().insert_or_assign("connected", false);
        status.object().insert_or_assign("connection", Value());
    }

    if (!isOfficialNativeAuthority(config_.endpoint)) {
        projectNativeAccess(status, nullptr);
        return status;
    }
    Value account(protocol::Object{{"state", "unavailable"}});
    if (options.SkipAccount) {
        account = Value(protocol::Object{{"state", "unknown"}});
    } else if (connected) {
        account = officialAccountStatus(ctx);
        // The account answer must belong to the same connection choice too.
        if (TRY(connection_->selection(ctx)).Fingerprint != fingerprint) return std::unexpected(selectionChanged());
        auto last = TRY(connection_->Snapshot(ctx));
        if (!last || !snapshot || last->Generation != snapshot->Generation) return std::unexpected(selectionChanged());
    }
    projectNativeAccess(status, &account);
    return status;
}

void projectNativeAccess(Value& status, const Value* account) {
    const Value* connectedMember = status.find("connected");
    const bool connected = connectedMember != nullptr && connectedMember->isBool() && connectedMember->asBool();
    status.object().insert_or_assign(
        "access", Value(protocol::Object{{"kind", "service"}, {"state", connected ? "ready" : "disconnected"}}));
    const std::string* endpoint = status.findString("endpoint");
    if (endpoint == nullptr || !isOfficialNativeAuthority(*endpoint)) return;
    Value shown = account ? *account : Value(protocol::Object{{"state", "unavailable"}});
    std::string state = "unknown";
    if (connected) {
        const std::string* linked = shown.findString("state");
        if (linked && *linked == "linked") state = "ready";
        if (linked && *linked == "unlinked") state = "account-required";
    }
    status.object().insert_or_assign("officialAccount", std::move(shown));
    status.object().insert_or_assign(
        "accountAccess", Value(protocol::Object{{"kind", "official-account"}, {"state", std::move(state)}}));
}

}  // namespace nimbra::native
