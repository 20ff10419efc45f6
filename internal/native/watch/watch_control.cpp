// The watch-control tools: reads and queries pass through, writes are
// journalled under the handoff key, sent once, and settled by their receipt,
// whose watch is adopted into the local watch record.
#include "native/watch/watch_control.h"

#include <cmath>

#include "identityformat/sign.h"
#include "native/tool/tool_families.h"
#include "native/remote/remote_selected.h"
#include "native/runtime/runtime.h"
#include "native/store/native_record.h"
#include "native/watch/watch_local.h"
#include "protocol/object_or_none.h"
#include "protocol/ordered.h"
#include "protocol/record.h"
#include "watchcontrol/watchcontrol.h"

namespace nimbra::embedded {
extern const std::string_view watchControlContractDocument;
}

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::OrderedObject;
using protocol::Value;

namespace {

// A record member's integer: an integer, or a number truncated toward zero;
// anything else is 0.
int64_t wholeNumber(const Value* value) {
    double d = 0;
    if (!value || !value->isNumber() || !protocol::detail::decodeDouble(*value, d) || !std::isfinite(d)) return 0;
    return static_cast<int64_t>(std::trunc(d));
}

bool sameValue(const Value* a, const Value* b) {
    if (!a || !b) return a == b;
    return *a == *b;
}

// A local watch's purpose against the register body's, which the request
// check has trimmed: a watch recorded with outer white space still matches.
bool samePurpose(const Value* local, const Value* sent) {
    if (!local || !sent || !local->isString() || !sent->isString()) return sameValue(local, sent);
    return protocol::TrimScriptSpace(local->string()) == sent->string();
}

std::string textOrEmpty(const Value* value) {
    return value && value->isString() ? value->string() : std::string();
}

// One tool call's hold on the identity: the lease and the two record keys.
struct watchHandoff {
    const Runtime& runtime;
    const nativeIdentityLease& lease;
    std::string key;
    std::string pendingKey;

    int64_t now() const {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   runtime.connection().now().time_since_epoch())
            .count();
    }

    // The journal (members in the order first journalled); with a change, the
    // journal changed and written back whole under one write hold.
    using journalChange = std::function<Result<void>(OrderedObject&)>;
    Result<OrderedObject> journal(const Context& ctx, const journalChange& change) const {
        TRY(lease.check(ctx));
        const Store& store = runtime.store();
        OrderedObject out;
        TRY(store.With(ctx, change ? Access::Write : Access::Read, [&](const std::string& directory) -> Result<void> {
            TRY(verifyChoiceWithin(store, directory, lease.scope));
            auto text = TRY(readFileLimited(connectionRecordPath(directory, pendingKey), kMaxRecordBytes + 1));
            if (text) {
                if (text->size() > kMaxRecordBytes) return fail("native_record_invalid", 409);
                auto decoded = protocol::DecodeOrdered(*text);
                if (!decoded) return fail("native_record_invalid", 409);
                if (decoded->isOrdered()) {
                    // Entries become plain objects; their input keeps its order.
                    for (const auto& id : decoded->ordered().insertionOrder()) {
                        const Value& entry = *decoded->ordered().find(id);
                        auto object = entry.isOrdered() ? protocol::ObjectOrNone(entry) : std::optional<Value>(entry);
                        out.set(id, object ? std::move(*object) : entry);
                    }
                } else if (!decoded->isNull()) {
                    return fail("native_record_invalid", 409);
                }
            }
            if (!change) return {};
            TRY(change(out));
            return uploadNativeRecordWithin(directory, pendingKey, Value(out));
        }));
        TRY(lease.check(ctx));
        return out;
    }

    // The watch record read (and with a change, written) under the lease.
    Result<watchRecord> watches(const Context& ctx, const NativeWatch::change& change) const {
        NativeWatch records(const_cast<Runtime*>(&runtime), {});
        return records.state(ctx, lease, change);
    }

    // Whether another active, unexpired entry follows the room.
    bool conflict(const watchRecord& record, std::string_view watchId, std::string_view roomId) const {
        const int64_t at = now();
        for (const auto& [name, entry] : record.watches()) {
            if (!entry.isObject()) continue;
            const Object& e = entry.object();
            if (watchString(e, "id") == watchId) continue;
            auto room = e.find("roomId");
            if (room == e.end() || !room->second.isString() || room->second.string() != roomId) continue;
            if (watchString(e, "state") != "active") continue;
            auto expires = e.find("expiresAt");
            if (wholeNumber(expires == e.end() ? nullptr : &expires->second) > at) return true;
        }
        return false;
    }

    Result<void> adopt(const Context& ctx, const Value& receipt, std::string_view kind) const {
        const Value* given = receipt.find("watch");
        std::optional<Value> watch = given ? protocol::ObjectOrNone(*given) : std::nullopt;
        if (!watch || textOrEmpty(watch->find("subjectId")) != lease.scope.Owner || !watch->find("subjectId") ||
            !watch->find("subjectId")->isString())
            return fail("watch_control_receipt_invalid", 409);
        const std::string watchId = textOrEmpty(watch->find("watchId"));
        const std::string binding = lease.connection.bindingID;
        const int64_t at = now();
        auto result = watches(ctx, [&](watchRecord& record) -> Result<void> {
            Object* local = record.entry(watchId);
            if (kind == "stop") {
                const Value* revoked = receipt.find("receipt") ? receipt.find("receipt")->find("agentGrantId") : nullptr;
                if (!local) return {};
                auto grant = local->find("agentGrantId");
                if (!sameValue(revoked, grant == local->end() ? nullptr : &grant->second)) return {};
                const int64_t revision = wholeNumber(&(*local)["revision"]);
                (*local)["state"] = Value("stopped");
                (*local)["pending"] = Value(nullptr);
                (*local)["lease"] = Value(nullptr);
                (*local)["revision"] = Value(static_cast<long long>(revision + 1));
                (*local)["stopAuthorization"] =
                    Value(Object{{"state", Value("revoked")},
                                 {"roomId", local->contains("roomId") ? local->at("roomId") : Value(nullptr)},
                                 {"grantId", local->contains("agentGrantId") ? local->at("agentGrantId") : Value(nullptr)},
                                 {"confirmedAt", Value(static_cast<long long>(at))}});
                return {};
            }
            const std::string state = textOrEmpty(watch->find("state"));
            const std::string controller = textOrEmpty(watch->find("bindingId"));
            if (state != "active" || controller != binding) {
                if (!local) return {};
                if (controller != binding) {
                    (*local)["state"] = Value("superseded");
                } else {
                    (*local)["state"] = watch->find("state") ? *watch->find("state") : Value(nullptr);
                }
                (*local)["lease"] = Value(nullptr);
                (*local)["pending"] = Value(nullptr);
                return {};
            }
            const Value* revision = watch->find("revision");
            const Value cloud(Object{{"revision", revision ? *revision : Value(nullptr)}});
            if (local) {
                auto grant = local->find("agentGrantId");
                if (sameValue(grant == local->end() ? nullptr : &grant->second, watch->find("agentGrantId")) &&
                    (kind == "register" || watchString(*local, "state") == "stopped")) {
                    (*local)["cloudControl"] = cloud;
                    return {};
                }
            }
            if (conflict(record, watchId, textOrEmpty(watch->find("roomId"))))
                return fail("watch_local_room_conflict", 409);
            const auto copied = [&](std::string_view name) {
                const Value* v = watch->find(name);
                return v ? *v : Value(nullptr);
            };
            const int64_t before = local ? wholeNumber(&(*local)["revision"]) : 0;
            Object fresh{{"id", Value(watchId)},
                         {"roomId", copied("roomId")},
                         {"agentGrantId", copied("agentGrantId")},
                         {"purpose", copied("purpose")},
                         {"expiresAt", copied("expiresAt")},
                         {"state", Value("active")},
                         {"revision", Value(static_cast<long long>(before + 1))},
                         {"after", copied("lastCursor")},
                         {"failures", Value(0)},
                         {"nextCheckAt", Value(static_cast<long long>(at))},
                         {"pending", Value(nullptr)},
                         {"lease", Value(nullptr)},
                         {"cloudControl", cloud}};
            if (const Value* task = watch->find("taskId"); task && task->isString() && !task->string().empty())
                fresh.insert_or_assign("taskId", *task);
            record.watches().insert_or_assign(watchId, Value(std::move(fresh)));
            return {};
        });
        if (!result) return std::unexpected(std::move(result).error());
        return {};
    }

    Result<void> recorded(const Context& ctx, std::string_view operationId) const {
        auto changed = journal(ctx, [&](OrderedObject& entries) -> Result<void> {
            Value* entry = entries.find(operationId);
            if (!entry || !entry->isObject()) return fail("watch_operation_missing", 409);
            entry->object().insert_or_assign("state", Value("recorded"));
            return {};
        });
        if (!changed) return std::unexpected(std::move(changed).error());
        return {};
    }

    // Whether the answer is the recorded receipt of this operation and body.
    static bool receiptOf(const Value& answer, std::string_view operationId, const Value& hash) {
        const std::string* id = answer.findString("operationId");
        const std::string* state = answer.findString("state");
        return id && *id == operationId && sameValue(answer.find("requestHash"), &hash) && state &&
               *state == "recorded";
    }

    Result<Value> send(const Context& ctx, std::string_view kind, const Value& input, bool confirmed) const {
        const std::string text = TRY(protocol::Encode(input));
        auto parsed = watchcontrol::parse(text, kind);
        if (!parsed) return fail("native_remote_input_invalid", 400);
        const Value body = std::move(*parsed);
        const std::string hash = identityformat::Digest(TRY(protocol::EncodeJSValue(body)));
        const std::string operationId = textOrEmpty(body.find("operationId"));

        const auto sameOperation = [&](const Value& entry) -> Result<void> {
            if (textOrEmpty(entry.find("kind")) != kind || textOrEmpty(entry.find("requestHash")) != hash)
                return fail("watch_operation_changed", 409);
            return {};
        };
        const OrderedObject current = TRY(journal(ctx, nullptr));
        const Value* existing = current.find(operationId);
        if (existing && !existing->isObject()) existing = nullptr;
        if (existing) TRY(sameOperation(*existing));
        if (!existing && !confirmed && kind != "stop") return fail("watch_choice_required", 409);

        if (!existing && kind == "register") {
            auto record = TRY(watches(ctx, nullptr));
            const Object* local = record.entry(textOrEmpty(body.find("watchId")));
            const auto member = [](const Object& object, std::string_view name) -> const Value* {
                auto found = object.find(name);
                return found == object.end() ? nullptr : &found->second;
            };
            const bool same = local && watchString(*local, "state") == "active" &&
                              sameValue(member(*local, "roomId"), body.find("roomId")) &&
                              sameValue(member(*local, "agentGrantId"), body.find("agentGrantId")) &&
                              samePurpose(member(*local, "purpose"), body.find("purpose")) &&
                              wholeNumber(member(*local, "expiresAt")) == wholeNumber(body.find("expiresAt")) &&
                              textOrEmpty(member(*local, "taskId")) == textOrEmpty(body.find("taskId"));
            if (!same) return fail("watch_local_scope_changed", 409);
        }
        if (!existing && kind == "takeover") {
            if (textOrEmpty(body.find("targetBindingId")) != lease.connection.bindingID)
                return fail("watch_target_device_required", 409);
            Value read = TRY(lease.call(ctx, "/v2/watch-controls/read",
                                        Value(Object{{"watchId", *body.find("watchId")}}), false));
            auto record = TRY(watches(ctx, nullptr));
            const Value* remote = read.find("watch");
            if (conflict(record, textOrEmpty(body.find("watchId")), watchTextOr(remote, "roomId")))
                return fail("watch_local_room_conflict", 409);
        }

        TRY(journal(ctx, [&](OrderedObject& entries) -> Result<void> {
            if (const Value* entry = entries.find(operationId); entry && entry->isObject())
                return sameOperation(*entry);
            entries.set(operationId, Value(Object{{"input", body},
                                                  {"kind", Value(kind)},
                                                  {"requestHash", Value(hash)},
                                                  {"state", Value("pending")}}));
            return {};
        }));

        Value answer = TRY(lease.call(ctx, "/v2/watch-controls/" + std::string(kind), body, false));
        if (!receiptOf(answer, operationId, Value(hash))) return fail("watch_control_receipt_invalid", 409);
        TRY(adopt(ctx, answer, kind));
        TRY(recorded(ctx, operationId));
        return answer;
    }

    Result<Value> reconcile(const Context& ctx, std::string_view operationId, bool retry) const {
        const OrderedObject entries = TRY(journal(ctx, nullptr));
        const Value* entry = entries.find(operationId);
        if (!entry || !entry->isObject()) return fail("watch_operation_missing", 409);
        const Value hash = entry->find("requestHash") ? *entry->find("requestHash") : Value(nullptr);
        OrderedObject query;
        query.set("operationId", Value(operationId));
        query.set("requestHash", hash);
        Value answer = TRY(lease.call(ctx, "/v2/watch-controls/receipt", Value(std::move(query)), false));
        const std::string* state = answer.findString("state");
        if (state && *state == "absent") {
            if (retry) {
                const Value* input = entry->find("input");
                return send(ctx, textOrEmpty(entry->find("kind")), input ? *input : Value(Object{}), true);
            }
            return Value(Object{{"operationId", Value(operationId)},
                                {"state", Value("unconfirmed")},
                                {"retryOriginalOperation", Value(true)}});
        }
        if (!receiptOf(answer, operationId, hash)) return fail("watch_control_receipt_invalid", 409);
        TRY(adopt(ctx, answer, textOrEmpty(entry->find("kind"))));
        TRY(recorded(ctx, operationId));
        return answer;
    }

    Result<Value> pending(const Context& ctx) const {
        const OrderedObject entries = TRY(journal(ctx, nullptr));
        Array out;
        for (const auto& id : entries.insertionOrder()) {
            const Value* entry = entries.find(id);
            if (!entry || !entry->isObject() || textOrEmpty(entry->find("state")) != "pending") continue;
            const Value* input = entry->find("input");
            out.push_back(Value(Object{{"operationId", Value(id)},
                                       {"watchId", Value(watchTextOr(input, "watchId"))},
                                       {"kind", Value(textOrEmpty(entry->find("kind")))},
                                       {"requestHash", Value(textOrEmpty(entry->find("requestHash")))}}));
        }
        return Value(std::move(out));
    }
};

}  // namespace

const remoteContract& watchControlContract() {
    static const remoteContract contract =
        remoteContract::load("watch control", embedded::watchControlContractDocument);
    return contract;
}

std::string nativeWatchHandoffKey(std::string_view endpoint, std::string_view owner) {
    return "native-watch-handoffs:" + std::string(endpoint) + ":" + std::string(owner);
}

Result<Value> NativeWatchControl::Call(const Context& ctx, std::string_view tool, const Value& input,
                                       const std::optional<ChoiceScope>& expected) const {
    if (!runtime_) return fail("native_runtime_unavailable", 503);
    const Value checked = TRY(remoteSelectedInput(watchControlContract(), tool, input));
    auto held = TRY(runtime_->identityLease(ctx, tool != "nimbra_watch_control_pending"));
    const Context& op = held.operation.context();
    const nativeIdentityLease& lease = held.lease;
    if (expected && !(*expected == lease.scope)) return fail("native_choice_binding_changed", 409);
    const watchHandoff handoff{*runtime_, lease, nativeWatchRecordKey(runtime_->store().endpoint(), lease.scope.Owner),
                               nativeWatchHandoffKey(runtime_->store().endpoint(), lease.scope.Owner)};
    const bool confirmed = expected.has_value();
    if (tool == "nimbra_watch_control_read") return lease.call(op, "/v2/watch-controls/read", checked, false);
    if (tool == "nimbra_watch_control_query") return lease.call(op, "/v2/watch-controls/query", checked, false);
    if (tool == "nimbra_watch_control_enable") return handoff.send(op, "register", checked, confirmed);
    if (tool == "nimbra_watch_control_takeover") return handoff.send(op, "takeover", checked, confirmed);
    if (tool == "nimbra_watch_control_stop") return handoff.send(op, "stop", checked, false);
    if (tool == "nimbra_watch_control_pending") return handoff.pending(op);
    if (tool == "nimbra_watch_control_reconcile") {
        const Value* retry = checked.find("retry");
        return handoff.reconcile(op, textOrEmpty(checked.find("operationId")), retry && *retry == Value(true));
    }
    return fail("native_remote_input_invalid", 400);
}

void registerRemoteWatchTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                              std::shared_ptr<Runtime> runtime) {
    auto component = std::make_shared<const NativeWatchControl>(std::move(runtime));
    registerSelectedRemoteTools(server, std::move(tools), watchControlContract(),
                                [component](const Context& ctx, std::string_view tool, const Value& input,
                                            const std::optional<ChoiceScope>& chosen) {
                                    return component->Call(ctx, tool, input, chosen);
                                });
}

}  // namespace nimbra::native
