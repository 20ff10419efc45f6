// Opening an identity lease and the steps an operation takes under it, each
// framed by the same re-check.
#include "native/runtime/runtime_identity_lease.h"

#include "native/runtime/runtime.h"
#include "native/store/native_record.h"

namespace nimbra::native {

using protocol::Value;

Result<identityLeaseHandle> Runtime::identityLease(const Context& ctx, bool session) {
    if (session) syncStopped(TRY(connection_->selection(ctx)));
    auto op = TRY(operation(ctx, session));
    // From here on the operation ends with the handle on every path.
    const Context& opCtx = op.context();
    auto scope = TRY(choiceScope(opCtx, store_));
    if (session) TRY(Restore(opCtx));
    auto held = TRY(connection_->lease(opCtx, session));
    const auto& active = held.selection.Active;
    if (!active || active->SubjectID != scope.Owner || active->DeviceID != scope.DeviceID)
        return fail("device_management_identity_required", 409);
    nativeIdentityLease lease{this, std::move(scope), std::move(held), op.generation()};
    TRY(lease.check(opCtx));
    return identityLeaseHandle{std::move(op), std::move(lease)};
}

Result<void> nativeIdentityLease::check(const Context& ctx) const {
    if (ctx.cancelled()) return std::unexpected(contextError());
    TRY(runtime->checkOperation(generation));
    Connection& connected = runtime->connection();
    TRY(connected.check(ctx, connection));
    auto snapshot = TRY(connected.Snapshot(ctx));
    if ((snapshot ? snapshot->BindingID : std::string()) != connection.bindingID)
        return fail("device_management_native_connection_changed", 409);
    if (TRY(choiceScope(ctx, runtime->store())) != scope) return fail("native_choice_binding_changed", 409);
    return {};
}

template <class T>
Result<std::optional<T>> nativeIdentityLease::readRecord(const Context& ctx, std::string_view key) const {
    TRY(check(ctx));
    std::optional<T> out;
    const Store& store = runtime->store();
    TRY(store.With(ctx, Access::Read, [&](const std::string& directory) -> Result<void> {
        TRY(verifyChoiceWithin(store, directory, scope));
        T value;
        if (TRY(readJSON(connectionRecordPath(directory, key), value))) out = std::move(value);
        return {};
    }));
    TRY(check(ctx));
    return out;
}

Result<std::optional<protocol::Object>> nativeIdentityLease::read(const Context& ctx, std::string_view key) const {
    return readRecord<protocol::Object>(ctx, key);
}

Result<std::optional<Value>> nativeIdentityLease::readAny(const Context& ctx, std::string_view key) const {
    return readRecord<Value>(ctx, key);
}

Result<std::vector<std::optional<protocol::Object>>> nativeIdentityLease::readAll(
    const Context& ctx, const std::vector<std::string>& keys) const {
    TRY(check(ctx));
    std::vector<std::optional<protocol::Object>> out;
    const Store& store = runtime->store();
    TRY(store.With(ctx, Access::Read, [&](const std::string& directory) -> Result<void> {
        TRY(verifyChoiceWithin(store, directory, scope));
        out.clear();
        for (const std::string& key : keys) {
            protocol::Object value;
            if (TRY(readJSON(connectionRecordPath(directory, key), value)))
                out.emplace_back(std::move(value));
            else
                out.emplace_back();
        }
        return {};
    }));
    TRY(check(ctx));
    return out;
}

Result<void> nativeIdentityLease::update(
    const Context& ctx, std::string_view key,
    const std::function<Result<protocol::Object>(std::optional<protocol::Object>)>& change) const {
    return updateAny(ctx, key, [&](std::optional<Value> current) -> Result<Value> {
        std::optional<protocol::Object> object;
        if (current && current->isObject()) object = current->object();
        if (current && !current->isObject()) return fail("native_record_invalid", 409);
        return Value(TRY(change(std::move(object))));
    });
}

Result<void> nativeIdentityLease::updateAny(
    const Context& ctx, std::string_view key,
    const std::function<Result<Value>(std::optional<Value>)>& change) const {
    TRY(check(ctx));
    const Store& store = runtime->store();
    TRY(store.With(ctx, Access::Write, [&](const std::string& directory) -> Result<void> {
        TRY(verifyChoiceWithin(store, directory, scope));
        std::optional<Value> current;
        Value value;
        if (TRY(readJSON(connectionRecordPath(directory, key), value))) current = std::move(value);
        auto next = TRY(change(std::move(current)));
        return uploadNativeRecordWithin(directory, key, next);
    }));
    return check(ctx);
}

Result<Value> nativeIdentityLease::call(const Context& ctx, std::string_view path, const std::optional<Value>& input,
                                        bool publicCall) const {
    TRY(check(ctx));
    ConnectionCallOptions options;
    options.Method = input ? "POST" : "GET";
    options.Unauthenticated = publicCall;
    options.ExpectedScope = scope;
    auto answer = runtime->Call(ctx, path, input, options);
    // The service may have acted on a write whose answer is dropped here; the
    // caller settles that by its receipt.
    if (auto checked = check(ctx); !checked) return std::unexpected(lateRefusal(ctx, checked.error(), answer));
    return answer;
}

Result<Value> nativeIdentityLease::control(const Context& ctx) const {
    auto document = TRY(call(ctx, "/v2/identity/" + scope.Owner + "/control", std::nullopt, true));
    TRY(runtime->connection().rememberControl(ctx, connection, document));
    TRY(check(ctx));
    return document;
}

Result<std::string> nativeIdentityLease::sign(const Context& ctx, std::string_view payload,
                                              std::string_view typ) const {
    TRY(check(ctx));
    auto token = TRY(runtime->connection().sign(ctx, payload, typ, connection));
    TRY(check(ctx));
    return token;
}

}  // namespace nimbra::native
