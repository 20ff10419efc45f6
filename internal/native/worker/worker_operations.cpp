// The four Worker operations behind the tools: prepare one exact action, read
// associations, execute a reviewed action once, abort a preview locally.
#include "native/a2a/a2a_codec.h"
#include "native/contract/contract_schema.h"
#include "native/worker/worker_host.h"
#include "native/worker/worker_tools.h"
#include "protocol/ordered.h"

namespace nimbra::embedded {
extern const std::string_view workerContractDocument;
}

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::Value;

namespace {

bool isText(const Value* value, std::string_view text) {
    return value != nullptr && value->isString() && value->string() == text;
}
const Value& member(const Value& object, std::string_view name) {
    static const Value none;
    const Value* found = object.find(name);
    return found != nullptr ? *found : none;
}
std::string textOf(const Value& object, std::string_view name) {
    const std::string* found = object.findString(name);
    return found != nullptr ? *found : std::string();
}

}  // namespace

Result<Value> workerContract() {
    auto document = protocol::Parse(embedded::workerContractDocument, {.strict = true});
    if (!document || !document->isObject()) return workerFail("invalid Worker contract");
    return std::move(*document);
}

Result<Value> workerInput(std::string_view tool, const Value& input) {
    const Value document = TRY(workerContract());
    const Value* entry = document.find(tool);
    const Value* schema = entry != nullptr ? entry->find("schema") : nullptr;
    if (schema == nullptr) return workerFail("unknown Worker action");
    auto text = protocol::Encode(input);
    auto value = text ? protocol::Parse(*text) : Result<Value>(std::unexpected(fault::Error::plain("")));
    if (!value || !value->isObject()) return workerFail("invalid Worker input");
    const Value* chosen = schema;
    if (const Value* branches = schema->find("oneOf"); branches != nullptr && branches->isArray())
        for (const Value& branch : branches->array()) {
            const Value* properties = branch.find("properties");
            const Value* action = properties != nullptr ? properties->find("action") : nullptr;
            const Value* constant = action != nullptr ? action->find("const") : nullptr;
            if (constant != nullptr && value->find("action") != nullptr && *constant == *value->find("action")) {
                chosen = &branch;
                break;
            }
        }
    remoteDefaults(*chosen, *value);
    if (isText(value->find("action"), "start"))
        if (const std::string* purpose = value->findString("purpose"))
            value->object()["purpose"] = std::string(protocol::TrimScriptSpace(*purpose));
    if (!remoteChatValidate(*schema, *value)) return workerFail("invalid Worker input");
    return std::move(*value);
}

Result<std::shared_ptr<WorkerPreview>> NativeWorkerHost::Prepare(const Context& ctx, const Value& raw) {
    const Value input = TRY(workerInput("nimbra_worker_host_prepare", raw));
    auto admission = TRY(enter(ctx));
    const Context& op = admission->context();
    const nativeIdentityLease& lease = admission->lease();
    const std::string action = textOf(input, "action");
    if (action == "use") return prepareUse(op, lease, input);
    if (action == "stop-use") return prepareStopUse(op, lease, input);
    if (action == "start") {
        const auto selected = worker(textOf(input, "workerId"));
        TRY(manifest(op, lease, selected));
        const std::string caseId = textOf(input, "caseId");
        Object body;
        if (const Value* task = input.find("taskId")) body["taskId"] = *task;
        const Value caseRead = TRY(lease.call(op, "/v2/cases/" + caseId + "/read", Value(std::move(body)), false));
        const Value* found = nullptr;
        if (const Value* attempts = caseRead.find("attempts"); attempts != nullptr && attempts->isArray())
            for (const Value& attempt : attempts->array()) {
                if (!(member(attempt, "id") == member(input, "attemptId"))) continue;
                if (a2aSafeInteger(member(attempt, "version")) != a2aSafeInteger(member(input, "attemptVersion"))) continue;
                found = &attempt;
                break;
            }
        if (!isText(caseRead.find("caseId"), caseId) || found == nullptr ||
            !isText(found->find("actorId"), lease.scope.Owner) || found->find("configurationRef") == nullptr ||
            found->find("configurationRef")->isNull())
            return workerFail("actual current owned Attempt and exact Configuration required");
        if (!peers_.prepare) return a2aFail("operation unavailable");
        Object send;
        send["peerId"] = member(*selected, "peerId");
        send["action"] = "send";
        for (std::string_view name : {"caseId", "attemptId", "attemptVersion", "text", "taskId"})
            if (const Value* given = input.find(name)) send[std::string(name)] = *given;
        auto inner = TRY(peers_.prepare(op, Value(std::move(send))));
        TRY(lease.check(op));
        protocol::OrderedObject row;
        row.set("associationId", member(inner->value, "associationId"));
        row.set("workerId", member(*selected, "id"));
        row.set("peerId", member(*selected, "peerId"));
        row.set("pack", member(*selected, "pack"));
        row.set("purpose", member(input, "purpose"));
        row.set("caseId", member(input, "caseId"));
        protocol::OrderedObject attempt;
        attempt.set("id", member(*found, "id"));
        attempt.set("version", member(*found, "version"));
        row.set("attempt", Value(std::move(attempt)));
        row.set("configuration", member(*found, "configurationRef"));
        protocol::OrderedObject owner;
        owner.set("subjectId", Value(lease.scope.Owner));
        owner.set("endpoint", Value(endpoint()));
        row.set("owner", Value(std::move(owner)));
        row.set("state", Value("prepared"));
        if (const Value* task = input.find("taskId")) row.set("taskId", *task);
        return prepareInner(lease, "send", Value(std::move(row)), std::move(inner));
    }
    // cancel, result and abort-local continue a stored association.
    const Value row = TRY(workerSelected(op, lease, textOf(input, "associationId")));
    if (!peers_.prepare) return a2aFail("operation unavailable");
    Object inputA2a;
    inputA2a["peerId"] = member(row, "peerId");
    inputA2a["action"] = action;
    inputA2a["associationId"] = member(row, "associationId");
    if (action == "result")
        for (std::string_view name : {"summary", "reportedOutcome", "limitations", "visibility", "viewers", "expiresAt"})
            if (const Value* given = input.find(name)) inputA2a[std::string(name)] = *given;
    auto inner = TRY(peers_.prepare(op, Value(std::move(inputA2a))));
    TRY(lease.check(op));
    if (isText(inner->value.find("state"), "acknowledged")) {
        auto preview = std::make_shared<WorkerPreview>();
        preview->host = this;
        preview->lease = lease;
        preview->row = row;
        preview->used = true;
        preview->value = a2aClone(inner->value).value_or(inner->value);
        return preview;
    }
    if (action == "result") {
        TRY(renewResult(op, lease, *inner));
        TRY(lease.check(op));
    }
    return prepareInner(lease, action, row, std::move(inner));
}

Result<Value> NativeWorkerHost::Read(const Context& ctx, const Value& raw) {
    const Value input = TRY(workerInput("nimbra_worker_host_read", raw));
    auto admission = TRY(enter(ctx));
    const Context& op = admission->context();
    const nativeIdentityLease& lease = admission->lease();
    const std::string action = textOf(input, "action");
    if (action == "list") {
        auto record = TRY(workerRead(op, lease, associationsKey(lease)));
        Array rows;
        if (record) {
            const Value* associations = record->isOrdered() ? record->find("associations") : nullptr;
            if (associations == nullptr || !associations->isOrdered())
                return workerFail("invalid original Worker associations");
            for (const std::string& id : associations->ordered().insertionOrder()) {
                const Value& row = *associations->ordered().find(id);
                const Value* owner = row.isAnyObject() ? row.find("owner") : nullptr;
                if (owner == nullptr || !isText(owner->find("subjectId"), lease.scope.Owner) ||
                    !isText(owner->find("endpoint"), endpoint()))
                    return workerFail("original Worker association owner changed");
                rows.push_back(row);
            }
        }
        std::ptrdiff_t start = static_cast<std::ptrdiff_t>(rows.size()) - 1;
        if (const std::string* after = input.findString("after")) {
            std::ptrdiff_t at = -1;
            for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(rows.size()); ++i)
                if (isText(rows[i].find("associationId"), *after)) at = i;
            if (at < 0) return workerFail("invalid Worker association cursor");
            start = at - 1;
        }
        const auto limit = input.find("limit") ? a2aSafeInteger(*input.find("limit")).first : 32;
        Array items;
        std::ptrdiff_t i = start;
        for (; i >= 0 && static_cast<int64_t>(items.size()) < limit; --i) {
            const Value& row = rows[i];
            protocol::OrderedObject item;
            for (std::string_view name : {"associationId", "workerId", "pack", "caseId", "attempt", "owner"})
                item.set(std::string(name), member(row, name));
            if (const Value* packUse = row.find("packUse"); packUse != nullptr && packUse->isAnyObject()) {
                protocol::OrderedObject use;
                use.set("operationId", member(*packUse, "operationId"));
                use.set("payloadHash", member(*packUse, "payloadHash"));
                item.set("packUse", Value(std::move(use)));
            }
            items.push_back(Value(std::move(item)));
        }
        const bool earlier = i >= 0;
        protocol::OrderedObject out;
        out.set("nextAfter", earlier && !items.empty() ? member(items.back(), "associationId") : Value());
        out.set("earlierAssociationsAvailable", Value(earlier));
        out.set("associations", Value(std::move(items)));
        TRY(lease.check(op));
        return Value(std::move(out));
    }
    const std::string* associationId = input.findString("associationId");
    if (associationId == nullptr) return workerFail("Worker association required");
    const Value row = TRY(workerSelected(op, lease, *associationId));
    if (action == "reconcile-use") return reconcileUse(op, lease, row);
    if (action == "get" && isText(row.find("state"), "failed")) {
        // A start refused before anything was sent has no peer association.
        protocol::OrderedObject out;
        out.set("association", row);
        out.set("peer", Value());
        out.set("executionAuthority", Value("peer-reported"));
        out.set("capabilityVerified", Value(false));
        return Value(std::move(out));
    }
    if (!peers_.read) return a2aFail("operation unavailable");
    Object inputA2a;
    inputA2a["peerId"] = member(row, "peerId");
    inputA2a["action"] = action == "reconcile-result" ? "reconcile-result" : action == "poll" ? "poll" : "get";
    inputA2a["associationId"] = *associationId;
    const Value answer = TRY(peers_.read(op, Value(std::move(inputA2a))));
    TRY(lease.check(op));
    if (action == "reconcile-result") return answer;
    protocol::OrderedObject out;
    out.set("association", row);
    out.set("peer", answer);
    out.set("executionAuthority", Value("peer-reported"));
    out.set("capabilityVerified", Value(false));
    return Value(std::move(out));
}

Result<Value> NativeWorkerHost::ExecuteReviewed(const Context& ctx, const std::shared_ptr<WorkerPreview>& preview,
                                                const std::optional<ChoiceScope>& scope) {
    auto admission = TRY(enter(ctx));
    const Context& op = admission->context();
    const nativeIdentityLease& lease = admission->lease();
    {
        std::lock_guard lock(mu_);
        if (!preview || preview->host != this || preview->used || !scope || !(preview->lease.scope == *scope) ||
            !(lease.scope == preview->lease.scope))
            return workerFail("reviewed exact Worker action required");
        preview->used = true;
    }
    TRY(preview->lease.check(op));
    if (preview->kind == "send") {
        const auto selected = worker(textOf(preview->row, "workerId"));
        TRY(manifest(op, lease, selected));
        Value row = preview->row;
        if (row.isOrdered()) row.ordered().set("state", Value("dispatching"));
        else row.object()["state"] = "dispatching";
        TRY(workerPutRow(op, lease, row, std::nullopt, true));
    }
    if (preview->kind == "pack-use" || preview->kind == "pack-use-retry") return executeUse(op, lease, *preview);
    if (preview->kind == "pack-use-stop") return executeStopUse(op, lease, *preview);
    if (preview->kind == "result") return executeResult(op, lease, *preview);
    if (!peers_.execute || !preview->inner) return a2aFail("operation unavailable");
    auto answer = peers_.execute(op, *preview->inner, *scope);
    if (!answer && preview->kind == "send") {
        TRY(lease.check(op));
        TRY(settleRefusedStart(op, lease, preview->row));
        return std::unexpected(std::move(answer).error());
    }
    if (answer && preview->kind == "abort-local") TRY(markRow(op, lease, preview->row, "locally-abandoned"));
    if (!answer) return std::unexpected(std::move(answer).error());
    TRY(lease.check(op));
    return std::move(*answer);
}

Result<void> NativeWorkerHost::markRow(const Context& ctx, const nativeIdentityLease& lease, const Value& prepared,
                                       std::string_view state) const {
    const Value stored = TRY(workerSelected(ctx, lease, textOf(prepared, "associationId")));
    Value row = stored;
    if (row.isOrdered()) row.ordered().set("state", Value(std::string(state)));
    else row.object()["state"] = std::string(state);
    return workerPutRow(ctx, lease, row, stored, false);
}

Result<void> NativeWorkerHost::settleRefusedStart(const Context& ctx, const nativeIdentityLease& lease,
                                                  const Value& prepared) const {
    // A start whose association the A2A journal refused (another session
    // holds the Attempt) sent nothing: its row says so instead of staying
    // "dispatching" for good. Any other failure may have reached the peer and
    // is left to the association.
    if (!peers_.read) return {};
    Object get{{"peerId", member(prepared, "peerId")},
               {"action", Value("get")},
               {"associationId", member(prepared, "associationId")}};
    auto association = peers_.read(ctx, Value(std::move(get)));
    if (association || association.error().text() != "A2A: association not found in this scope") return {};
    return markRow(ctx, lease, prepared, "failed");
}

Result<Value> NativeWorkerHost::Abort(const std::shared_ptr<WorkerPreview>& preview) {
    {
        std::lock_guard lock(mu_);
        if (!preview || preview->host != this || closed_) return workerFail("unknown Worker preview");
        preview->used = true;
    }
    TRY(preview->lease.check(Context::background()));
    if (preview->kind == "pack-use" || preview->kind == "pack-use-retry" || preview->kind == "pack-use-stop") {
        protocol::OrderedObject out;
        out.set("previewDiscarded", Value(true));
        out.set("remoteCanceled", Value(false));
        out.set("originalOperationRetained", Value(true));
        return Value(std::move(out));
    }
    if (!peers_.abort || !preview->inner) return a2aFail("operation unavailable");
    return peers_.abort(*preview->inner);
}

}  // namespace nimbra::native
