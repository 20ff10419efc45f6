// The connection flows on a runtime: the plan of a connect and the reviewed
// connect that carries it out (first use included), the one-call connect, the
// stop of the connection, network discovery, the official service and its
// account link. Network discovery and the public fetches it leads to are not
// part of this build: that step answers native_runtime_unavailable.
#include <algorithm>
#include <set>

#include <re2/re2.h>

#include "identityformat/sign.h"
#include "native/connection/connection_handshake.h"
#include "native/identity/identity_accounts.h"
#include "native/privatesync/private_sync.h"
#include "native/runtime/runtime.h"
#include "native/store/native_record.h"

#ifndef NIMBRA_OFFICIAL_SERVICE_HOST
#error "NIMBRA_OFFICIAL_SERVICE_HOST names the host of the official service"
#endif

namespace nimbra::native {

using protocol::Value;

const std::string_view kOfficialServiceHost = NIMBRA_OFFICIAL_SERVICE_HOST;

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

bool isOfficialNativeAuthority(std::string_view endpoint) {
    auto separator = endpoint.find("://");
    if (separator == std::string_view::npos || lower(endpoint.substr(0, separator)) != "https") return false;
    std::string_view authority = endpoint.substr(separator + 3);
    if (authority.find_first_of("/?#@") != std::string_view::npos) return false;
    std::string_view host = authority;
    if (auto colon = authority.find(':'); colon != std::string_view::npos) {
        if (authority.substr(colon + 1) != "443") return false;
        host = authority.substr(0, colon);
    }
    return !host.empty() && lower(host) == lower(kOfficialServiceHost);
}

Result<ConnectionSnapshot> Runtime::ConnectService(const Context& ctx) {
    auto status = TRY(Status(ctx, RuntimeStatusOptions{.RestoreSelected = false, .SkipAccount = true}));
    if (const Value* connected = status.find("connected"); connected && connected->isBool() && connected->asBool()) {
        auto snapshot = TRY(connection_->Snapshot(ctx));
        if (!snapshot) return fail("native_connection_selection_changed", 409);
        return std::move(*snapshot);
    }
    if (TRY(connection_->selection(ctx)).permissionEnabled()) return Restore(ctx);
    auto plan = TRY(PrepareConnect(ctx));
    auto scope = TRY(choiceScope(ctx, store_));
    return ConnectReviewed(ctx, scope, plan);
}

Result<ConnectionSettingsPlan> Runtime::PrepareConnect(const Context& ctx) {
    auto lease = TRY(connection_->lease(ctx, false));
    if (!lease.selection.Active) return prepareFirstConnect(ctx, lease);
    const connectionActive& active = *lease.selection.Active;
    static const re2::RE2 subjectPattern("^XQID1[0-5][0123456789ABCDEFGHJKMNPQRSTVWXYZ]{26}$");
    const Value genesis = active.GenesisProof ? *active.GenesisProof : Value();
    if (!re2::RE2::FullMatch(active.SubjectID, subjectPattern) || !controlUUID(Value(active.DeviceID)) ||
        !controlUUID(Value(active.InstallationID)) || !genesis.isObject() ||
        !connectionGenesis(active.SubjectID, &genesis))
        return fail("native_identity_selection_invalid", 409);
    const std::string publicKeyPem = TRY(connection_->devicePublicKey(ctx, lease));

    ConnectionSettingsPlan plan;
    plan.NimbraID = active.SubjectID;
    plan.Endpoint = config_.endpoint;
    plan.DeviceID = active.DeviceID;
    plan.Revision = lease.selection.Revision;
    plan.SelectionDigest = lease.selection.Fingerprint;
    plan.DeviceKeyID = identityformat::Digest(publicKeyPem);
    plan.ControlVerification = "checked-during-connect";
    plan.Scopes.assign(connectionBrowserScopes.begin(), connectionBrowserScopes.end());

    std::optional<Value> trust;
    TRY(store_.With(ctx, Access::Read, [&](const std::string& directory) -> Result<void> {
        auto current = TRY(connection_->selectionWithin(directory));
        if (current.Fingerprint != lease.selection.Fingerprint) return fail("native_connection_selection_changed", 409);
        Value record;
        const std::string key = "native-trust-identity:" + config_.endpoint + ":" + active.SubjectID;
        if (TRY(readJSON(connectionRecordPath(directory, key), record))) trust = std::move(record);
        return {};
    }));
    if (!trust) return plan;
    const std::string* subject = trust->isObject() ? trust->findString("subjectId") : nullptr;
    const std::string* authority = trust->isObject() ? trust->findString("authority") : nullptr;
    if (subject == nullptr || *subject != active.SubjectID || authority == nullptr || *authority != config_.endpoint)
        return fail("trust_identity_authority_changed", 409);
    auto control = TRY(verifyConnectionControl(*trust));
    if (control.Epoch == 0) return fail("native_identity_bootstrap_not_migrated", 409);
    auto device = control.Devices.find(plan.DeviceKeyID);
    if (device == control.Devices.end() || device->second.DeviceID != active.DeviceID ||
        device->second.Epoch != control.Epoch)
        return fail("current_device_control_required", 409);
    plan.Scopes = connectionBindingScopes(plan.Scopes, device->second.Scopes);
    if (std::find(plan.Scopes.begin(), plan.Scopes.end(), "binding") == plan.Scopes.end())
        return fail("native_connection_choice_required", 409);
    plan.ControlEpoch = control.Epoch;
    plan.ControlVerification = "cached-history-only";
    return plan;
}

Result<ConnectionSnapshot> Runtime::ConnectReviewed(const Context& ctx, const ChoiceScope& scope,
                                                    const ConnectionSettingsPlan& plan) {
    if (plan.FirstUse) {
        auto activated = TRY(firstConnectReviewed(ctx, scope, plan));
        auto next = TRY(PrepareConnect(ctx));
        if (next.FirstUse) return fail("native_connection_selection_changed", 409);
        return ConnectReviewed(ctx, activated, next);
    }
    std::lock_guard connect(connectMu_);
    const bool binding = std::find(plan.Scopes.begin(), plan.Scopes.end(), "binding") != plan.Scopes.end();
    if (scope.Owner != plan.NimbraID || scope.Endpoint != plan.Endpoint || scope.DeviceID != plan.DeviceID ||
        scope.Revision != plan.Revision || plan.Endpoint != config_.endpoint || !binding)
        return fail("native_connection_choice_required", 409);
    std::set<std::string, std::less<>> seen;
    for (const std::string& planned : plan.Scopes)
        if (std::find(connectionBrowserScopes.begin(), connectionBrowserScopes.end(), planned) ==
                connectionBrowserScopes.end() ||
            !seen.insert(planned).second)
            return fail("native_connection_choice_required", 409);
    auto selection = TRY(connection_->selection(ctx));
    if (selection.Fingerprint != plan.SelectionDigest || !selection.Active ||
        selection.Active->SubjectID != plan.NimbraID || selection.Active->DeviceID != plan.DeviceID)
        return fail("native_connection_selection_changed", 409);

    {
        std::lock_guard lock(mu_);
        connecting_ = true;
    }
    PrivateSync::of(*this).Pause();
    bool succeeded = false;
    bool sessionOpen = false;
    struct connectEnd {
        Runtime& runtime;
        const bool& succeeded;
        const bool& sessionOpen;
        ~connectEnd() {
            {
                std::lock_guard lock(runtime.mu_);
                runtime.connecting_ = false;
            }
            if (succeeded) {
                PrivateSync::of(runtime).Resume(std::chrono::milliseconds(0));
            } else if (sessionOpen) {
                runtime.connection_->Disconnect();
            }
        }
    } end{*this, succeeded, sessionOpen};

    auto op = TRY(operation(ctx, false));
    const Context& opCtx = op.context();
    connectionPermission permission{true, plan.NimbraID, plan.DeviceID, plan.Scopes};
    auto snapshot = TRY(connection_->connectWithPermission(opCtx, permission));
    sessionOpen = true;
    TRY(checkOperation(op.generation()));

    TRY(store_.With(opCtx, Access::Write, [&](const std::string& directory) -> Result<void> {
        TRY(verifyChoiceWithin(store_, directory, scope));
        auto current = TRY(connection_->selectionWithin(directory));
        if (current.Fingerprint != plan.SelectionDigest) return fail("native_connection_selection_changed", 409);
        auto stored = TRY(selectionRecordWithin(store_, directory));
        if (current.Revision >= kMaxSelectionRevision) return fail("native_selection_invalid", 409);
        TRY(checkOperation(op.generation()));
        const Value* active = stored.Record.find("active");
        protocol::Array granted;
        for (const std::string& s : snapshot.Scopes) granted.emplace_back(s);
        const int64_t now =
            std::chrono::duration_cast<std::chrono::seconds>(connection_->now().time_since_epoch()).count();
        Value record(protocol::Object{
            {"version", 1},
            {"revision", current.Revision + 1},
            {"active", active ? *active : Value()},
            {"permission", Value(protocol::Object{{"enabled", true},
                                                  {"subjectId", plan.NimbraID},
                                                  {"deviceId", plan.DeviceID},
                                                  {"scopes", Value(std::move(granted))},
                                                  {"selectedAt", now}})},
        });
        return connection_->adoptSelection(snapshot, [&]() -> Result<std::string> {
            TRY(uploadNativeRecordWithin(directory, "native-selection:" + store_.endpoint(), record));
            return identityformat::Digest(TRY(protocol::Encode(record)));
        });
    }));
    {
        std::lock_guard lock(mu_);
        if (closed_ || generation_ != op.generation()) return fail("native_connection_selection_changed", 409);
        stopped_ = false;
        stopFingerprint_.clear();
    }
    succeeded = true;
    auto current = TRY(connection_->Snapshot(ctx));
    return current ? std::move(*current) : snapshot;
}

Result<Value> Runtime::Disconnect(const Context& ctx) {
    TRY(disableNotifications(ctx));
    auto selection = TRY(connection_->selection(ctx));
    uint64_t generation = 0;
    std::optional<Context> ended;
    {
        std::lock_guard lock(mu_);
        if (closed_) return fail("native_runtime_closed", 409);
        stopped_ = true;
        stopFingerprint_ = selection.Fingerprint;
        ended = rotateLocked();
        generation = generation_;
    }
    ended->cancel();
    PrivateSync::of(*this).Pause();
    connection_->Disconnect();

    std::string written;
    TRY(store_.With(ctx, Access::Write, [&](const std::string& directory) -> Result<void> {
        auto current = TRY(connection_->selectionWithin(directory));
        if (current.Fingerprint != selection.Fingerprint) return fail("native_connection_selection_changed", 409);
        if (current.Revision >= kMaxSelectionRevision) return fail("native_selection_invalid", 409);
        auto stored = TRY(selectionRecordWithin(store_, directory));
        TRY(checkOperation(generation));
        const Value* active = stored.Record.find("active");
        Value record(protocol::Object{
            {"version", 1},
            {"revision", current.Revision + 1},
            {"active", active ? *active : Value()},
            {"permission", Value(protocol::Object{{"enabled", false}})},
        });
        TRY(uploadNativeRecordWithin(directory, "native-selection:" + store_.endpoint(), record));
        written = identityformat::Digest(TRY(protocol::Encode(record)));
        return {};
    }));
    {
        std::lock_guard lock(mu_);
        if (generation_ == generation) stopFingerprint_ = written;
    }
    return Value(protocol::Object{{"connected", false}, {"remoteBindingRevoked", false}});
}

Value Runtime::officialAccountStatus(const Context& ctx) {
    NativeIdentityAccounts accounts(this);
    const Value unavailable(protocol::Object{{"state", "unavailable"}});
    std::set<std::string, std::less<>> seen;
    std::string after;
    for (;;) {
        auto page = accounts.Read(ctx, NativeIdentityAccountRead{.Action = "query", .After = after, .Limit = 100});
        if (!page) return unavailable;
        if (const Value* items = page->find("items"); items && items->isArray())
            for (const Value& item : items->array())
                if (const std::string* state = item.findString("state"); state && *state == "linked")
                    return Value(protocol::Object{{"state", "linked"}});
        const std::string* next = page->findString("nextAfter");
        if (next == nullptr || next->empty()) return Value(protocol::Object{{"state", "unlinked"}});
        // A cursor seen before would page forever.
        if (!seen.insert(*next).second) return unavailable;
        after = *next;
    }
}

}  // namespace nimbra::native
