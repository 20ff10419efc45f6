// The four A2A work tools: a handle-based front on the A2A host with its own
// table of prepared operations, hashed review objects, merged paged reads and
// panel objects. It writes nothing itself; the A2A journal stays the record.
#include <algorithm>
#include <map>
#include <mutex>

#include "identityformat/control_values.h"
#include "identityformat/sign.h"
#include "native/a2a/a2a_codec.h"
#include "native/a2a/a2a_host.h"
#include "native/a2a/a2a_material.h"
#include "native/a2a/worker_panel.h"
#include "native/choice/tool_runtime.h"
#include "native/connection/connection.h"
#include "native/tool/mcp.h"
#include "native/tool/tool_families.h"
#include "native/contract/contract_schema.h"
#include "protocol/members.h"
#include "protocol/ordered.h"

namespace nimbra::embedded {
extern const std::string_view a2aWorkContractDocument;
}

namespace nimbra::native {

using protocol::Array;
using protocol::MemberOrNull;
using protocol::Object;
using protocol::OrderedObject;
using protocol::TextOrEmpty;
using protocol::Value;

namespace {

constexpr std::size_t kWorkOperations = 128;
constexpr int64_t kWorkLife = 300'000;
constexpr int64_t kDefaultPage = 32;

bool terminalState(std::string_view state) {
    return state == "completed" || state == "failed" || state == "canceled" || state == "rejected";
}

// A copy of a member, null when absent; an object comes back in plain form.
Value memberCopy(const Value* object, std::string_view name) {
    const Value& member = MemberOrNull(object, name);
    if (member.isAnyObject()) return a2aClone(member).value_or(Value());
    return member;
}

// One prepared operation; state changes under the front's mutex, the other
// fields are written once before the operation is held.
struct a2aWorkOperation {
    std::shared_ptr<A2aPreview> original;
    Value review;
    std::string hash;
    nativeIdentityLease lease;
    int64_t expires = 0;
    std::string state;
};

// The current peer part of a readable view.
Value a2aWorkCurrentPeer(const Value& association) {
    Object out;
    out["peer"] = memberCopy(&association, "peer");
    out["status"] = memberCopy(&association, "status");
    if (const Value* imported = association.find("resultImportV2"); imported != nullptr && imported->isAnyObject()) {
        Object summary{{"state", memberCopy(imported, "state")}};
        if (const Value* draft = imported->find("draft"); draft != nullptr && draft->isAnyObject())
            summary["draft"] = Value(Object{{"event", memberCopy(draft, "event")}, {"source", memberCopy(draft, "source")}});
        out["resultImportV2"] = Value(std::move(summary));
    }
    if (const Value& operations = MemberOrNull(&association, "operations");
        operations.isArray() && !operations.array().empty()) {
        const Value& last = operations.array().back();
        out["operation"] = Value(Object{
            {"id", memberCopy(&last, "id")}, {"kind", memberCopy(&last, "kind")}, {"outcome", memberCopy(&last, "outcome")}});
    }
    return Value(std::move(out));
}

class NativeA2aWork : public std::enable_shared_from_this<NativeA2aWork> {
public:
    NativeA2aWork(std::shared_ptr<NativeA2a> host, std::shared_ptr<toolRuntime> tools, WorkerToolOptions options)
        : host_(std::move(host)), tools_(std::move(tools)), options_(std::move(options)) {}

    mcp::CallToolResult call(const std::string& tool, const Value& schema, mcp::CallContext& call,
                             mcp::CallToolRequest& request) {
        auto arguments = connectionObject(request.arguments ? *request.arguments : "{}");
        if (!arguments) return plainFailure(arguments.error());
        Value input;
        if (tool == "nimbra_a2a_work_prepare") {
            auto normalized = a2aNormalize("nimbra_a2a_prepare", *arguments);
            if (!normalized) return plainFailure(normalized.error());
            input = std::move(*normalized);
        } else {
            input = std::move(*arguments);
            remoteDefaults(schema, input);
            if (auto valid = remoteChatValidate(schema, input); !valid) return plainFailure(valid.error());
        }
        if (!host_->runtime()) return plainFailure(fault::Error("native_connection_unavailable", 503));
        // The lease asks for a live session, as the host's own binding does,
        // so that a work tool may be the first call of a fresh server.
        auto opened = host_->runtime()->identityLease(call.context, true);
        if (!opened) return plainFailure(opened.error());
        const nativeIdentityLease& lease = opened->lease;
        const Context& ctx = opened->operation.context();
        const bool componentOnly = options_.ComponentOnly && options_.ComponentOnly(call);
        auto answer = [&]() -> Result<mcp::CallToolResult> {
            if (lease.connection.bindingID.empty()) return fail("a2a_connection_changed", 409);
            TRY(check(ctx, lease));
            if (tool == "nimbra_a2a_work_read") return present(TRY(Read(ctx, lease, input)), componentOnly);
            if (tool == "nimbra_a2a_work_prepare") return present(TRY(Prepare(ctx, lease, input)), componentOnly);
            if (tool == "nimbra_a2a_work_execute") return execute(ctx, lease, input, call, request, componentOnly);
            if (tool == "nimbra_a2a_work_abort_local") return present(TRY(abort(ctx, lease, input)), componentOnly);
            return fail("native_remote_input_invalid", 400);
        }();
        if (!answer) return wrappedFailure(answer.error(), lease);
        return std::move(*answer);
    }

    void Close() {
        std::vector<std::shared_ptr<A2aPreview>> open;
        {
            std::lock_guard lock(mu_);
            closed_ = true;
            for (const auto& [_, operation] : operations_)
                if (operation->state != "completed") open.push_back(operation->original);
            operations_.clear();
        }
        for (const auto& preview : open) (void)host_->Abort(preview);
    }

    // Preparations under way and operations awaiting or running their choice.
    int64_t pendingInteractions() {
        std::lock_guard lock(mu_);
        if (closed_) return 0;
        int64_t count = preparing_;
        for (const auto& [_, operation] : operations_)
            if (operation->state == "prepared" || operation->state == "running") ++count;
        return count;
    }

private:
    Result<void> check(const Context& ctx, const nativeIdentityLease& lease) {
        {
            std::lock_guard lock(mu_);
            if (closed_) return fail("a2a_host_closed", 409);
        }
        return lease.check(ctx);
    }

    // Holds mu_: drops expired operations that are not running; their core
    // previews expire in the host on their own.
    void prune() {
        const int64_t now = host_->nowMillis();
        std::erase_if(operations_,
                      [now](const auto& entry) { return entry.second->expires <= now && entry.second->state != "running"; });
    }

    static mcp::CallToolResult plainFailure(const fault::Error& error) {
        return a2aFailure(&error, runtimeErrorCode(error), false);
    }

    mcp::CallToolResult wrappedFailure(const fault::Error& error, const nativeIdentityLease& lease) {
        const bool changed = !check(Context::background(), lease);
        mcp::CallToolResult result = a2aFailure(&error, changed ? "a2a_connection_changed" : runtimeErrorCode(error), changed);
        if (result.structuredContent && result.structuredContent->isObject())
            result.structuredContent->object()["privateResultWithheld"] = changed;
        return result;
    }

    // The panel object of the current call with the call's members on top.
    Value data(const nativeIdentityLease& lease, Object fields) {
        Array scope{Value(lease.scope.Owner), Value(lease.scope.Endpoint), Value(lease.connection.bindingID),
                    Value(static_cast<long long>(lease.connection.generation))};
        OrderedObject out;
        out.set("schemaVersion", Value(1));
        out.set("kind", Value("nimbra-a2a-panel"));
        out.set("viewId", Value(identityformat::RandomUUID().value_or(std::string())));
        out.set("ownerScope", Value(identityformat::Digest(protocol::EncodeJSValue(Value(std::move(scope))).value_or(""))));
        out.set("checkedAt", Value(identityformat::formatMillisUTC(host_->nowMillis())));
        out.set("availability", Value("ready"));
        out.set("peers", Value(host_->Peers()));
        out.set("associations", Value(Array{}));
        for (auto& [name, value] : fields) out.set(name, std::move(value));
        return Value(std::move(out));
    }

    // What became of an operation in state, never a second send. Callers
    // read the state under mu_ and build this after releasing it, since the
    // panel reads the host's peers.
    Value retained(const nativeIdentityLease& lease, const a2aWorkOperation& operation, const std::string& state) {
        Object result{{"action", memberCopy(&operation.review, "action")},
                      {"peerId", memberCopy(&operation.review, "peerId")},
                      {"associationId", memberCopy(&operation.review, "associationId")},
                      {"state", Value(state)},
                      {"remoteResent", Value(false)},
                      {"originalOperationRetained", Value(true)}};
        return data(lease, Object{{"actionResult", Value(std::move(result))}});
    }

    static Result<mcp::CallToolResult> present(const Value& panel, bool componentOnly) {
        return workerPanelResult(panel, componentOnly);
    }

    Result<Value> read(const Context& ctx, const nativeIdentityLease& lease, const std::string& peerId,
                       std::string_view action, const std::string& associationId) {
        TRY(check(ctx, lease));
        Object input{{"peerId", Value(peerId)}, {"action", Value(std::string(action))}};
        if (!associationId.empty()) input["associationId"] = associationId;
        auto answer = host_->Read(ctx, Value(std::move(input)));
        TRY(check(ctx, lease));
        return answer;
    }

    // peers is the host's peer list of this call, read once for every row.
    Result<Value> readable(const Context& ctx, const nativeIdentityLease& lease, const Array& peers,
                           const std::string& peerId, const std::string& associationId, bool poll) {
        auto current = [&]() -> Result<std::pair<Value, std::optional<Value>>> {
            TRY(check(ctx, lease));
            auto read = host_->readCurrent(ctx, peerId, associationId);
            TRY(check(ctx, lease));
            return read;
        };
        auto [association, material] = TRY(current());
        std::optional<Value> receipt;
        if (const Value* imported = association.find("resultImportV2");
            imported != nullptr && imported->isAnyObject() && TextOrEmpty(MemberOrNull(imported, "state")) != "acknowledged") {
            receipt = TRY(read(ctx, lease, peerId, "reconcile-result", associationId));
            std::tie(association, material) = TRY(current());
        }
        if (MemberOrNull(&association, "sourceUnavailable") == Value(true) || !material) {
            Object view{{"association", Value(Object{{"associationId", Value(associationId)},
                                                     {"peerId", Value(peerId)},
                                                     {"purpose", Value("原来的工作")}})},
                        {"sourceUnavailable", Value(true)},
                        {"originalOperationRetained", Value(true)}};
            if (receipt && TextOrEmpty(MemberOrNull(&*receipt, "state")) == "acknowledged") view["resultReceipt"] = *receipt;
            return Value(std::move(view));
        }
        const Value* observed = association.find("peer");
        if (poll && !TextOrEmpty(MemberOrNull(observed, "taskId")).empty() &&
            !terminalState(TextOrEmpty(MemberOrNull(observed, "state"))))
            association = TRY(read(ctx, lease, peerId, "poll", associationId));
        observed = association.find("peer");
        std::string peerName = peerId;
        for (const auto& listed : peers)
            if (TextOrEmpty(MemberOrNull(&listed, "id")) == peerId && listed.find("name") != nullptr) {
                peerName = TextOrEmpty(MemberOrNull(&listed, "name"));
                break;
            }
        const Value* facts = association.find("factContext");
        Object summary{{"associationId", Value(associationId)},
                       {"peerId", Value(peerId)},
                       {"purpose", Value(a2aSourceTitle(*material))},
                       {"source", memberCopy(&association, "source")},
                       {"caseId", memberCopy(&association, "caseId")},
                       {"attempt", memberCopy(facts, "attemptRef")},
                       {"taskId", memberCopy(facts, "taskId")}};
        Object view{{"association", Value(std::move(summary))},
                    {"peer", a2aWorkCurrentPeer(association)},
                    {"peerName", Value(peerName)},
                    {"goalCompletion", Value("unconfirmed")},
                    {"protocolTaskTerminal", Value(terminalState(TextOrEmpty(MemberOrNull(observed, "state"))))}};
        if (receipt) view["resultReceipt"] = *receipt;
        TRY(check(ctx, lease));
        return Value(std::move(view));
    }

    Result<Value> Read(const Context& ctx, const nativeIdentityLease& lease, const Value& input) {
        const std::string action = TextOrEmpty(MemberOrNull(&input, "action"));
        const std::string peerId = TextOrEmpty(MemberOrNull(&input, "peerId"));
        if (action != "list") {
            const std::string associationId = TextOrEmpty(MemberOrNull(&input, "associationId"));
            if (peerId.empty() || associationId.empty()) return fail("a2a_original_work_required", 409);
            const Array peers = host_->Peers();
            return data(lease, Object{{"selected", TRY(readable(ctx, lease, peers, peerId, associationId,
                                                                action == "poll"))}});
        }
        struct associationRef {
            std::string peer, id, cursor;
        };
        std::vector<associationRef> entries;
        const Array peers = host_->Peers();
        for (const auto& listed : peers) {
            const std::string id = TextOrEmpty(MemberOrNull(&listed, "id"));
            if (!peerId.empty() && id != peerId) continue;
            const Value links = TRY(read(ctx, lease, id, "list", ""));
            if (!links.isArray()) continue;
            for (auto it = links.array().rbegin(); it != links.array().rend(); ++it) {
                const std::string association = TextOrEmpty(MemberOrNull(&*it, "id"));
                const std::string key =
                    TRY(protocol::Encode(Value(Array{Value(peerId), Value(id), Value(association)})));
                entries.push_back({id, association, identityformat::Base64URL(key)});
            }
        }
        std::size_t start = 0;
        if (const std::string after = TextOrEmpty(MemberOrNull(&input, "after")); !after.empty()) {
            auto found = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.cursor == after; });
            if (found == entries.end()) return a2aFail("invalid A2A association cursor");
            start = static_cast<std::size_t>(found - entries.begin()) + 1;
        }
        int64_t limit = kDefaultPage;
        if (const Value& given = MemberOrNull(&input, "limit"); !given.isNull()) {
            const auto [value, safe] = a2aSafeInteger(given);
            if (!safe || value < 1 || value > 100) return a2aFail("invalid A2A page limit");
            limit = value;
        }
        const std::size_t end = std::min(start + static_cast<std::size_t>(limit), entries.size());
        Array rows;
        for (std::size_t i = start; i < end; ++i) {
            const Value view = TRY(readable(ctx, lease, peers, entries[i].peer, entries[i].id, false));
            Value row = memberCopy(&view, "association");
            if (!row.isObject()) row = Value(Object{});
            const Value* current = view.find("peer");
            const Value& state = MemberOrNull(current ? current->find("peer") : nullptr, "state");
            if (!state.isNull()) row.object()["state"] = state;
            else if (current != nullptr && current->find("status") != nullptr) row.object()["state"] = *current->find("status");
            if (const Value* unavailable = view.find("sourceUnavailable")) row.object()["sourceUnavailable"] = *unavailable;
            rows.push_back(std::move(row));
        }
        const bool more = end < entries.size();
        return data(lease, Object{{"associations", Value(std::move(rows))},
                                  {"earlierAssociationsAvailable", Value(more)},
                                  {"nextAfter", more && end > 0 ? Value(entries[end - 1].cursor) : Value()},
                                  {"listPeerId", Value(peerId)}});
    }

    Result<Value> Prepare(const Context& ctx, const nativeIdentityLease& lease, const Value& input) {
        {
            std::lock_guard lock(mu_);
            prune();
            if (closed_ || operations_.size() + static_cast<std::size_t>(preparing_) >= kWorkOperations)
                return fail("a2a_preview_capacity", 409);
            ++preparing_;
        }
        struct unprepare {
            NativeA2aWork& front;
            ~unprepare() {
                std::lock_guard lock(front.mu_);
                --front.preparing_;
            }
        } done{*this};
        const std::shared_ptr<A2aPreview> core = TRY(host_->Prepare(ctx, input));
        auto abandon = [&](fault::Error error) -> Result<Value> {
            (void)host_->Abort(core);
            return std::unexpected(std::move(error));
        };
        if (auto checked = check(ctx, lease); !checked) return abandon(checked.error());
        auto cloned = a2aClone(core->value);
        if (!cloned || !cloned->isObject()) return a2aFail("invalid preview");
        Value value = std::move(*cloned);
        const std::string action = TextOrEmpty(MemberOrNull(&input, "action"));
        if (TextOrEmpty(MemberOrNull(&value, "state")) == "acknowledged") {
            value.object()["action"] = action;
            value.object()["peerId"] = memberCopy(&input, "peerId");
            value.object()["associationId"] = memberCopy(&input, "associationId");
            value.object()["remoteResent"] = false;
            return data(lease, Object{{"actionResult", std::move(value)}});
        }
        auto purposeRead = [&]() -> Result<Value> {
            if (const Value* source = core->link.find("source"); source != nullptr && !source->isNull())
                return TRY(a2aSourceAccess(ctx, lease, nullptr, source)).first;
            std::string caseId = TextOrEmpty(MemberOrNull(&value, "caseId"));
            if (caseId.empty())
                caseId = TextOrEmpty(MemberOrNull(&MemberOrNull(&MemberOrNull(&value, "draft"), "event"), "caseId"));
            Object query;
            if (const Value* task = input.find("taskId")) query["taskId"] = *task;
            return a2aLeaseReaders(lease).caseRead(ctx, caseId, Value(std::move(query)));
        }();
        if (!purposeRead) return abandon(purposeRead.error());
        const bool result = action == "result";
        const Value& authorization = MemberOrNull(&value, "authorization");
        const std::string payloadText = TextOrEmpty(MemberOrNull(result ? &authorization : &value, "payloadJson"));
        const Value payload = TRY(connectionObject(payloadText));
        const Value& draft = MemberOrNull(&value, "draft");

        OrderedObject review;
        review.set("action", Value(action));
        review.set("associationId", memberCopy(&value, "associationId"));
        review.set("peerId", Value(core->peer.id));
        review.set("peerName", Value(core->peer.hasName ? core->peer.name : core->peer.id));
        review.set("purpose", Value(a2aSourceTitle(*purposeRead)));
        review.set("caseId", memberCopy(&payload, "caseId"));
        review.set("visibility", result ? memberCopy(&authorization, "visibility") : Value("selected-peer"));
        review.set("recipients",
                   result ? memberCopy(&authorization, "viewers") : Value(Array{memberCopy(&payload, "peerPrincipal")}));
        review.set("payloadHash", Value(identityformat::Digest(payloadText)));
        OrderedObject exact;
        exact.set("payload", payload);
        if (result) {
            exact.set("source", memberCopy(&draft, "source"));
            if (const Value& renewal = MemberOrNull(&value, "authorizationRenewal"); renewal.isAnyObject())
                exact.set("authorizationRenewal", renewal);
        } else {
            exact.set("externalEndpoint", Value(core->peer.endpoint));
            exact.set("peerPrincipal", memberCopy(&payload, "peerPrincipal"));
        }
        review.set("exact", Value(std::move(exact)));
        if (const Value& source = MemberOrNull(&payload, "source"); !source.isNull()) review.set("source", source);
        if (const Value& attempt = MemberOrNull(&MemberOrNull(&payload, "factContext"), "attemptRef"); !attempt.isNull())
            review.set("attempt", attempt);
        OrderedObject shown = review;
        const Value reviewed(std::move(review));
        const std::string hash = identityformat::Digest(TRY(protocol::EncodeJSValue(reviewed)));
        auto operation = std::make_shared<a2aWorkOperation>();
        operation->original = core;
        operation->review = reviewed;
        operation->hash = hash;
        operation->lease = lease;
        operation->expires = host_->nowMillis() + kWorkLife;
        operation->state = "prepared";
        const std::string handle = TRY(identityformat::RandomUUID());
        {
            std::unique_lock lock(mu_);
            if (closed_) {
                lock.unlock();
                return abandon(fault::Error("a2a_host_closed", 409));
            }
            operations_[handle] = operation;
        }
        // The person's host sees the review in the order its hash was taken in.
        shown.set("handle", Value(handle));
        shown.set("previewHash", Value(hash));
        shown.set("expiresAt", Value(identityformat::formatMillisUTC(operation->expires)));
        return data(lease, Object{{"preview", Value(std::move(shown))}});
    }

    Result<mcp::CallToolResult> execute(const Context& ctx, const nativeIdentityLease& lease, const Value& input,
                                        mcp::CallContext& call, const mcp::CallToolRequest& request,
                                        bool componentOnly) {
        const std::string handle = TextOrEmpty(MemberOrNull(&input, "handle"));
        const std::string previewHash = TextOrEmpty(MemberOrNull(&input, "previewHash"));
        std::shared_ptr<a2aWorkOperation> operation;
        {
            std::lock_guard lock(mu_);
            prune();
            auto found = operations_.find(handle);
            if (found != operations_.end() && found->second->hash == previewHash) operation = found->second;
        }
        if (!operation) return fail("a2a_preview_changed_or_expired", 409);
        TRY(check(ctx, operation->lease));
        std::string state;
        {
            std::lock_guard lock(mu_);
            state = operation->state;
        }
        if (state != "prepared") return present(retained(lease, *operation, state), componentOnly);
        if (!tools_) return fail("native_choice_unavailable", 503);
        Object choice{{"handle", Value(handle)},
                      {"previewHash", Value(previewHash)},
                      {"expiresAt", Value(static_cast<long long>(operation->expires))},
                      {"preview", operation->review}};
        auto failed = std::make_shared<std::optional<fault::Error>>();
        const nativeIdentityLease callLease = lease;
        choiceAction action = [self = shared_from_this(), operation, callLease, failed](
                                  const Context& actionCtx, ChoiceScope& scope) -> Result<Value> {
            auto ran = self->step(actionCtx, callLease, operation, &scope);
            if (!ran) *failed = ran.error();
            return ran;
        };
        auto gated = tools_->reviewOn(call, request, Value(std::move(choice)),
                                      "将所选工作与材料交给下列外部服务处理。", action);
        if (!gated) return std::unexpected(gated.error());
        if (!gated->isError) {
            if (auto panel = panelOf(*gated)) return present(*panel, componentOnly);
            return std::move(*gated);
        }
        if (failed->has_value()) return std::unexpected(**failed);
        if (!gated->content.empty()) {
            auto body = protocol::Parse(gated->content.front().text);
            const std::string code = body && body->isObject() ? TextOrEmpty(MemberOrNull(&*body, "error")) : "";
            if (!code.empty()) {
                const fault::Error coded(code, 409);
                return a2aFailure(&coded, code, false);
            }
        }
        return std::move(*gated);
    }

    // The panel object a gate's result carries, when it carries one.
    static std::optional<Value> panelOf(const mcp::CallToolResult& result) {
        std::optional<Value> value;
        if (result.structuredContent) value = *result.structuredContent;
        else if (result.content.size() == 1) {
            auto parsed = protocol::Parse(result.content.front().text);
            if (parsed) value = std::move(*parsed);
        }
        if (!value || !value->isObject() || TextOrEmpty(MemberOrNull(&*value, "kind")) != "nimbra-a2a-panel")
            return std::nullopt;
        return value;
    }

    // Runs once after the person's confirmation, under the scope they chose in.
    Result<Value> step(const Context& ctx, const nativeIdentityLease& callLease,
                       const std::shared_ptr<a2aWorkOperation>& operation, const ChoiceScope* scope) {
        const ChoiceScope& held = operation->lease.scope;
        if (scope == nullptr || scope->Owner != held.Owner || scope->Endpoint != held.Endpoint ||
            scope->DeviceID != held.DeviceID || scope->Revision != held.Revision)
            return fail("a2a_connection_changed", 409);
        TRY(check(ctx, operation->lease));
        std::string state;
        {
            std::lock_guard lock(mu_);
            if (host_->nowMillis() >= operation->expires) return fail("a2a_preview_expired", 409);
            state = operation->state;
            if (state == "prepared") operation->state = "running";
        }
        if (state != "prepared") return retained(callLease, *operation, state);
        auto ran = host_->ExecuteReviewed(ctx, operation->original, *scope);
        state = ran ? "completed" : "original-operation-needs-reconciliation";
        {
            std::lock_guard lock(mu_);
            operation->state = state;
        }
        if (!ran) return std::unexpected(ran.error());
        const Value view = retained(callLease, *operation, state);
        TRY(check(ctx, callLease));
        return view;
    }

    Result<Value> abort(const Context& ctx, const nativeIdentityLease& lease, const Value& input) {
        std::shared_ptr<a2aWorkOperation> operation;
        {
            std::lock_guard lock(mu_);
            auto found = operations_.find(TextOrEmpty(MemberOrNull(&input, "handle")));
            if (found != operations_.end()) operation = found->second;
        }
        if (!operation) return fail("a2a_preview_unavailable", 409);
        TRY(check(ctx, operation->lease));
        std::string state;
        {
            std::lock_guard lock(mu_);
            state = operation->state;
        }
        if (state != "completed") {
            TRY(host_->Abort(operation->original));
            std::lock_guard lock(mu_);
            if (operation->state == "prepared") operation->state = "locally-stopped";
            state = operation->state;
        }
        Object result{{"associationId", memberCopy(&operation->review, "associationId")},
                      {"peerId", memberCopy(&operation->review, "peerId")},
                      {"localStopped", Value(state == "locally-stopped")},
                      {"remoteCanceled", Value(false)},
                      {"originalOperationRetained", Value(true)}};
        return data(lease, Object{{"actionResult", Value(std::move(result))}});
    }

    std::shared_ptr<NativeA2a> host_;
    std::shared_ptr<toolRuntime> tools_;
    WorkerToolOptions options_;
    std::mutex mu_;
    bool closed_ = false;
    int64_t preparing_ = 0;
    std::map<std::string, std::shared_ptr<a2aWorkOperation>, std::less<>> operations_;
};

}  // namespace

stopFunction registerNativeA2aWorkTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                        std::shared_ptr<NativeA2a> host, const WorkerToolOptions& options) {
    if (!host) return [] {};
    auto front = std::make_shared<NativeA2aWork>(host, tools, options);
    if (tools)
        tools->pending.push_back([weak = std::weak_ptr<NativeA2aWork>(front)] {
            auto alive = weak.lock();
            return alive ? alive->pendingInteractions() : 0;
        });
    auto document = protocol::Parse(embedded::a2aWorkContractDocument, {.strict = true});
    if (!document || !document->isObject()) return [front] { front->Close(); };
    for (const auto& [name, entry] : document->object()) {
        Value schema = a2aClone(MemberOrNull(&entry, "schema")).value_or(Value(Object{}));
        schema.object()["type"] = "object";
        const Value& write = MemberOrNull(&entry, "write");
        mcp::Tool tool;
        tool.name = name;
        tool.description = TextOrEmpty(MemberOrNull(&entry, "description"));
        tool.inputSchema = schema;
        tool.annotations = mcp::ToolAnnotations{.readOnlyHint = !(write.isBool() && write.asBool())};
        if (options.Meta) tool.meta = *options.Meta;
        addNativeTool(server, std::move(tool), "a2a_operation_incomplete",
                      [name, schema, front](mcp::CallContext& call,
                                            mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
                          return front->call(name, schema, call, request);
                      });
    }
    return [front] { front->Close(); };
}

}  // namespace nimbra::native
