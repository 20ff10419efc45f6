// The connection flows on a runtime: the one-call connect, the stop of the
// connection, network discovery, the official service and its account link.
// The reviewed connect plan, network discovery and the public fetches they
// lead to are not part of this build: those steps answer
// native_runtime_unavailable. Restoring a saved choice binds and opens a
// session through the connection.
#include "identity/sign.h"
#include "native/runtime/runtime.h"
#include "native/store/native_record.h"

#ifndef NIMBRA_OFFICIAL_SERVICE_HOST
#error "NIMBRA_OFFICIAL_SERVICE_HOST names the host of the official service"
#endif

namespace nimbra::native {

using protocol::Value;

const std::string_view kOfficialServiceHost = NIMBRA_OFFICIAL_SERVICE_HOST;

namespace {

fault::Error notInThisBuild() {
    return fault::Error("native_runtime_unavailable", 503);
}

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

Result<ConnectionSettingsPlan> Runtime::PrepareConnect(const Context&) {
    return std::unexpected(notInThisBuild());
}

Result<ConnectionSnapshot> Runtime::ConnectReviewed(const Context&, const ChoiceScope&, const ConnectionSettingsPlan&) {
    std::lock_guard connect(connectMu_);
    return std::unexpected(notInThisBuild());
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
    privateSync_->Pause();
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
        written = identity::Digest(TRY(protocol::Encode(record)));
        return {};
    }));
    {
        std::lock_guard lock(mu_);
        if (generation_ == generation) stopFingerprint_ = written;
    }
    return Value(protocol::Object{{"connected", false}, {"remoteBindingRevoked", false}});
}

Value Runtime::officialAccountStatus(const Context&) {
    // The account links are read through the identity-linking service, which
    // this build does not carry; a read that cannot be made is "unavailable".
    return Value(protocol::Object{{"state", "unavailable"}});
}

}  // namespace nimbra::native
