// Account linking, write side: an approved preview carried out once (the
// intent signed with the device key, the request journalled in its operation
// record before it leaves), and the settling of an operation whose outcome
// is unknown: the service's durable association first, then only the exact
// saved request again.
#include <algorithm>

#include "identityformat/control_values.h"
#include "identityformat/sign.h"
#include "native/identity/identity_accounts.h"
#include "native/runtime/runtime_identity_checks.h"

namespace nimbra::native {

using protocol::Object;
using protocol::Value;

namespace {

bool finalState(std::string_view state) {
    return state == "linked" || state == "revoked" || state == "binding-inactive" || state == "provider-unavailable";
}

// An unlink sent under an earlier binding that the association read showed
// was never applied: finished, and no obstacle to the person's next unlink.
constexpr std::string_view kNotApplied = "not-applied";

bool settledState(std::string_view state) { return finalState(state) || state == kNotApplied; }

bool rejected(const fault::Error& error) {
    auto http = connectionHTTPFailure(error);
    return http && http->Outcome == kOutcomeRejected;
}

std::string text(const Value& object, std::string_view name) {
    const std::string* found = object.isObject() ? object.findString(name) : nullptr;
    return found ? *found : std::string();
}

}  // namespace

Result<void> NativeIdentityAccounts::save(const Context& ctx, const nativeIdentityLease& lease, const std::string& id,
                                          const std::string& action, const Value& request) {
    TRY(lease.update(ctx, key(lease, id, action), [&](std::optional<Object> current) -> Result<Object> {
        if (current) {
            const Value* saved = current->contains("request") ? &current->at("request") : nullptr;
            const Value existing(*current);
            const std::string before = text(existing, "state");
            if (action == "unlink" && saved != nullptr && connectionEqual(*saved, request) &&
                (before == kNotApplied || (before == "rejected" && text(existing, "bindingId") != lease.connection.bindingID))) {
                // The earlier unlink never took effect: the person's new choice is
                // sent once under the binding it was made under.
                current->insert_or_assign("bindingId", Value(lease.connection.bindingID));
                current->insert_or_assign("deviceId", Value(lease.scope.DeviceID));
                current->insert_or_assign("state", Value("submitting"));
                return std::move(*current);
            }
            if (saved == nullptr || !connectionEqual(*saved, request) ||
                text(existing, "bindingId") != lease.connection.bindingID ||
                text(existing, "deviceId") != lease.scope.DeviceID)
                return fail("native_account_original_operation_changed", 409);
            current->insert_or_assign("state", Value("submitting"));
            return std::move(*current);
        }
        return Object{{"id", id},
                      {"action", action},
                      {"subjectId", lease.scope.Owner},
                      {"bindingId", lease.connection.bindingID},
                      {"deviceId", lease.scope.DeviceID},
                      {"endpoint", lease.scope.Endpoint},
                      {"request", request},
                      {"state", "submitting"},
                      {"createdAt", nowSeconds()}};
    }));
    return lease.updateAny(ctx, index(lease), [&](std::optional<Value> current) -> Result<Value> {
        protocol::Array entries;
        if (current && current->isArray())
            for (Value& entry : current->array())
                if (!(text(entry, "id") == id && text(entry, "action") == action)) entries.push_back(std::move(entry));
        entries.emplace_back(Object{{"id", id}, {"action", action}});
        return Value(std::move(entries));
    });
}

Result<Value> NativeIdentityAccounts::send(const Context& ctx, const nativeIdentityLease& lease, const std::string& id,
                                           const std::string& action, const Value& request) {
    TRY(save(ctx, lease, id, action, request));
    auto answer = lease.call(ctx, action == "link" ? "/v1/identity/confirm" : "/v1/identity/revoke", request, false);
    if (answer && !nativeAccountOutcome(*answer, id, action))
        answer = fail("native_account_original_result_changed", 409);
    auto record = [&](const std::function<void(Object&)>& change) {
        return lease.update(ctx, key(lease, id, action), [&](std::optional<Object> current) -> Result<Object> {
            if (!current || !current->contains("request") || !connectionEqual(current->at("request"), request))
                return fail("native_account_original_operation_changed", 409);
            change(*current);
            return std::move(*current);
        });
    };
    if (!answer) {
        const fault::Error failure = answer.error();
        (void)record([&](Object& r) {
            r.insert_or_assign("state", Value(rejected(failure) ? "rejected" : "unknown"));
            r.insert_or_assign("error", Value(runtimeErrorCode(failure)));
        });
        return std::unexpected(failure);
    }
    TRY(record([&](Object& r) {
        r.insert_or_assign("state", *answer->find("state"));
        r.insert_or_assign("receipt", *answer);
    }));
    return answer;
}

Result<Value> NativeIdentityAccounts::ExecuteReviewed(const Context& ctx, std::string_view previewIdText,
                                                      const std::optional<ChoiceScope>& scope) {
    const std::string previewId(previewIdText);
    if (!scope || !identityformat::controlUUID(Value(previewId))) return fail("native_account_preview_unavailable", 409);
    auto held = TRY(lease(ctx));
    const Context& op = held.operation.context();
    const nativeIdentityLease& current = held.lease;

    nativeIdentityLease prepared;
    std::string id, action, payload, state;
    Value receipt;
    {
        std::unique_lock lock(mu_);
        auto found = previews_.find(previewId);
        if (found == previews_.end()) return fail("native_account_preview_unavailable", 409);
        nativeAccountPreview& p = found->second;
        if (p.lease.scope != *scope || current.scope != *scope ||
            p.lease.connection.bindingID != current.connection.bindingID)
            return fail("native_account_identity_changed", 409);
        prepared = p.lease;
        id = p.id;
        action = p.action;
        payload = p.payload;
        state = p.state;
        receipt = p.receipt;
        if (state == "prepared") {
            if (p.expiresAt <= nowMillis()) return fail("native_account_preview_expired_or_changed", 409);
            p.state = "running";
        }
    }
    if (state != "prepared") {
        TRY(prepared.check(op));
        if (state == "completed") return receipt;
        if (state == "unknown") return recover(op, current, id);
        return Value(Object{{"id", id}, {"state", state}, {"originalOperationRetained", true}});
    }

    // From here the preview's final state is settled on every way out.
    bool fromReceipt = false;
    Result<Value> outcome = fail("native_account_identity_changed", 409);
    auto run = [&]() -> Result<Value> {
        TRY(prepared.check(op));
        Object request{{"id", id}};
        if (action == "link") {
            auto intent = connectionObject(payload);
            if (!intent || !nativeAccountIntent(*intent, nativeAccountGroundOf(current), nowSeconds()))
                return fail("native_account_identity_changed", 409);
            auto control = TRY(current.control(op));
            auto snapshot = TRY(runtime_->connection().Snapshot(op));
            auto device = deviceManager(control, current.scope.DeviceID);
            bool allowed = snapshot.has_value() && device.has_value();
            if (allowed) {
                const Value* epoch = control.find("epoch");
                const Value* snapshotEpoch = snapshot->Control.find("epoch");
                const Value* keyId = snapshot->Control.find("keyId");
                const Value* deviceKey = device->find("key_id");
                allowed = epoch && snapshotEpoch && identityformat::integer(*epoch) == identityformat::integer(*snapshotEpoch) &&
                          keyId && deviceKey && connectionEqual(*keyId, *deviceKey);
                const Value* scopes = device->find("scopes");
                bool scoped = false;
                if (scopes && scopes->isArray()) {
                    bool texts = true;
                    for (const Value& s : scopes->array()) texts = texts && s.isString();
                    if (texts)
                        for (const Value& s : scopes->array())
                            scoped = scoped || s.string() == "binding" || s.string() == "*";
                }
                allowed = allowed && scoped;
            }
            if (!allowed) return fail("native_account_current_control_required", 409);
            request.insert_or_assign("signed", Value(TRY(current.sign(op, payload, "nimbra-identity-link+jws"))));
        }
        auto sent = send(op, current, id, action, Value(std::move(request)));
        if (sent) {
            fromReceipt = true;
            return sent;
        }
        if (rejected(sent.error())) return sent;
        TRY(current.check(op));
        auto settled = recover(op, current, id);
        if (settled && action == "unlink" && text(*settled, "state") == kNotApplied) {
            // An earlier unlink of this association, sent under a binding that
            // has ended, never took effect: the person's choice now is sent once.
            auto fresh = send(op, current, id, action, Value(Object{{"id", id}}));
            if (fresh || rejected(fresh.error())) {
                fromReceipt = fresh.has_value();
                return fresh;
            }
            TRY(current.check(op));
            auto again = recover(op, current, id);
            if (again) return again;
            return fresh;
        }
        if (settled) return settled;
        return sent;
    };
    outcome = run();
    {
        std::lock_guard lock(mu_);
        auto found = previews_.find(previewId);
        if (found != previews_.end()) {
            if (outcome && fromReceipt) {
                found->second.state = "completed";
                found->second.receipt = *outcome;
            } else {
                found->second.state = !outcome && rejected(outcome.error()) ? "rejected" : "unknown";
            }
        }
    }
    return outcome;
}

Result<Value> NativeIdentityAccounts::recover(const Context& ctx, const nativeIdentityLease& lease,
                                              const std::string& id) {
    const std::string recoveryKey = lease.scope.Owner + ":" + id;
    std::shared_ptr<recovery> running;
    bool mine = false;
    {
        std::lock_guard lock(mu_);
        auto found = recovering_.find(recoveryKey);
        if (found != recovering_.end()) {
            running = found->second;
        } else {
            running = std::make_shared<recovery>();
            recovering_.emplace(recoveryKey, running);
            mine = true;
        }
    }
    if (!mine) {
        const uint64_t callback = ctx.onCancel([this] {
            std::lock_guard lock(mu_);
            recovered_.notify_all();
        });
        std::unique_lock lock(mu_);
        recovered_.wait(lock, [&] { return running->done || ctx.cancelled(); });
        const bool done = running->done;
        lock.unlock();
        ctx.removeCallback(callback);
        if (!done) return std::unexpected(contextError());
        TRY(lease.check(ctx));
        if (running->err) return std::unexpected(*running->err);
        return *running->result;
    }
    auto outcome = recoverOne(ctx, lease, id);
    {
        std::lock_guard lock(mu_);
        if (outcome)
            running->result = *outcome;
        else
            running->err = outcome.error();
        running->done = true;
        recovering_.erase(recoveryKey);
    }
    recovered_.notify_all();
    return outcome;
}

Result<Value> NativeIdentityAccounts::recoverOne(const Context& ctx, const nativeIdentityLease& lease,
                                                 const std::string& id) {
    std::string action = "unlink";
    auto record = TRY(lease.read(ctx, key(lease, id, action)));
    if (!record) {
        action = "link";
        record = TRY(lease.read(ctx, key(lease, id, action)));
    }
    if (!record) return fail("native_account_original_operation_unavailable", 409);
    const Value saved(*record);
    if (text(saved, "subjectId") != lease.scope.Owner || text(saved, "endpoint") != lease.scope.Endpoint ||
        text(saved, "id") != id || text(saved, "action") != action)
        return fail("native_account_original_operation_unavailable", 409);
    const Value request = saved.find("request") ? *saved.find("request") : Value();
    auto result = [&](std::string state, bool resent) {
        return Object{{"id", id},
                      {"action", action},
                      {"subjectId", lease.scope.Owner},
                      {"state", std::move(state)},
                      {"originalOperationRetained", true},
                      {"remoteResent", resent}};
    };

    if (text(saved, "state") == kNotApplied) return Value(result(std::string(kNotApplied), false));
    const bool otherBinding =
        text(saved, "bindingId") != lease.connection.bindingID || text(saved, "deviceId") != lease.scope.DeviceID;
    auto page = TRY(read(ctx, lease, NativeIdentityAccountRead{.Action = "query", .ID = id, .Limit = 1}));
    const Value* items = page.find("items");
    if (items && items->isArray())
        for (const Value& item : items->array()) {
            if (text(item, "id") != id) continue;
            const std::string state = text(item, "state");
            if (action == "unlink" && state == "linked" && otherBinding && text(saved, "state") != "rejected") {
                // Sent under a binding that has since ended, and the association
                // is still linked: the unlink was never applied and never will be
                // sent again. Settle it so that the person's next unlink proceeds.
                TRY(lease.update(ctx, key(lease, id, action), [&](std::optional<Object> current) -> Result<Object> {
                    if (!current || !current->contains("request") || !connectionEqual(current->at("request"), request))
                        return fail("native_account_original_operation_changed", 409);
                    current->insert_or_assign("state", Value(std::string(kNotApplied)));
                    return std::move(*current);
                }));
                Object out = result(std::string(kNotApplied), false);
                out.insert_or_assign("association", item);
                return Value(std::move(out));
            }
            if (!finalState(state) || (action == "unlink" && state != "revoked")) break;
            const Value receipt(Object{{"id", id}, {"state", state}, {"nimbraAuthorization", false}});
            auto updated =
                lease.update(ctx, key(lease, id, action), [&](std::optional<Object> current) -> Result<Object> {
                    if (!current || !current->contains("request") || !connectionEqual(current->at("request"), request))
                        return fail("native_account_original_operation_changed", 409);
                    current->insert_or_assign("state", Value(state));
                    current->insert_or_assign("receipt", receipt);
                    return std::move(*current);
                });
            if (!updated) return std::unexpected(std::move(updated).error());
            Object out = result(state, false);
            out.insert_or_assign("receipt", receipt);
            return Value(std::move(out));
        }

    if (text(saved, "state") == "rejected") {
        Object out = result("rejected", false);
        out.insert_or_assign("reason", Value(text(saved, "error")));
        return Value(std::move(out));
    }
    if (otherBinding) {
        Object out = result("unknown", false);
        out.insert_or_assign("reason", Value("native_account_original_binding_changed"));
        return Value(std::move(out));
    }
    if (action == "link") {
        auto status = read(ctx, lease, NativeIdentityAccountRead{.Action = "status", .ID = id});
        if (!status) {
            TRY(lease.check(ctx));
            Object out = result("unknown", false);
            out.insert_or_assign("reason", Value(runtimeErrorCode(status.error())));
            return Value(std::move(out));
        }
        const Value* expires = status->find("expiresAt");
        const int64_t until = expires && expires->isNumber() ? static_cast<int64_t>(identityformat::integer(*expires)) : 0;
        if (text(*status, "state") != "awaiting-local-signature" || nowSeconds() >= until)
            return Value(result(text(*status, "state"), false));
        const std::string signedText = text(request, "signed");
        const auto first = signedText.find('.');
        const auto second = first == std::string::npos ? std::string::npos : signedText.find('.', first + 1);
        if (second == std::string::npos || signedText.find('.', second + 1) != std::string::npos)
            return fail("native_account_original_intent_changed", 409);
        auto decoded = identityformat::DecodeBase64URL(std::string_view(signedText).substr(first + 1, second - first - 1));
        if (!decoded) return fail("native_account_original_intent_changed", 409);
        auto intent = connectionObject(*decoded);
        const std::string* served = status->findString("payloadJson");
        if (!intent || served == nullptr || *served != *decoded ||
            !nativeAccountIntent(*intent, nativeAccountGroundOf(lease), nowSeconds()) || text(*intent, "id") != id) {
            Object out = result("unknown", false);
            out.insert_or_assign("reason", Value("native_account_original_intent_changed"));
            return Value(std::move(out));
        }
    }
    auto receipt = TRY(send(ctx, lease, id, action, request));
    Object out = result(text(receipt, "state"), true);
    if (action == "link") out.insert_or_assign("originalSignedBytes", Value(true));
    out.insert_or_assign("receipt", receipt);
    return Value(std::move(out));
}

Result<std::optional<Value>> NativeIdentityAccounts::ResumePreview(const Context& ctx, std::string_view previewIdText) {
    nativeIdentityLease prepared;
    std::string id, state;
    Value receipt;
    {
        std::lock_guard lock(mu_);
        auto found = previews_.find(std::string(previewIdText));
        if (found == previews_.end()) return fail("native_account_preview_unavailable", 409);
        prepared = found->second.lease;
        id = found->second.id;
        state = found->second.state;
        receipt = found->second.receipt;
    }
    TRY(prepared.check(ctx));
    if (state == "prepared") return std::optional<Value>();
    if (state == "completed") return std::optional<Value>(std::move(receipt));
    if (state == "unknown") {
        auto operation = TRY(runtime_->operation(ctx, true));
        if (operation.generation() != prepared.generation) return fail("native_account_identity_changed", 409);
        return std::optional<Value>(TRY(recover(operation.context(), prepared, id)));
    }
    return std::optional<Value>(Value(Object{{"id", id}, {"state", state}, {"originalOperationRetained", true}}));
}

Result<Value> NativeIdentityAccounts::Recover(const Context& ctx, std::string_view idText) {
    const std::string id(idText);
    if (!id.empty() && !identityformat::controlUUID(Value(id))) return fail("native_account_link_input_invalid", 409);
    auto held = TRY(lease(ctx));
    const Context& op = held.operation.context();
    const nativeIdentityLease& lease = held.lease;
    if (!id.empty()) return recover(op, lease, id);
    auto entries = TRY(lease.readAny(op, index(lease)));
    protocol::Array items;
    if (entries && entries->isArray())
        for (const Value& entry : entries->array()) {
            const std::string entryId = text(entry, "id"), action = text(entry, "action");
            const Value* rawId = entry.isObject() ? entry.find("id") : nullptr;
            if (rawId == nullptr || !identityformat::controlUUID(*rawId) || (action != "link" && action != "unlink"))
                return fail("native_account_original_operation_changed", 409);
            auto record = TRY(lease.read(op, key(lease, entryId, action)));
            if (!record) continue;
            const Value saved(std::move(*record));
            if (settledState(text(saved, "state"))) continue;
            items.emplace_back(Object{{"id", saved.find("id") ? *saved.find("id") : Value()},
                                      {"action", saved.find("action") ? *saved.find("action") : Value()},
                                      {"state", saved.find("state") ? *saved.find("state") : Value()},
                                      {"subjectId", saved.find("subjectId") ? *saved.find("subjectId") : Value()}});
        }
    return Value(Object{{"items", Value(std::move(items))}, {"originalOperationRetained", true}});
}

}  // namespace nimbra::native
