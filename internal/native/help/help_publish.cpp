// The direct publication route of a help session: the journalled one-time
// send of approved task bytes, its reconciliation from the receipt, and the
// task and receipt reads the help actions share.
#include <string>

#include "identityformat/sign.h"
#include "native/connection/connection.h"
#include "native/help/help_actions.h"
#include "native/help/help_flow.h"
#include "native/help/help_sources.h"
#include "native/help/help_store.h"
#include "native/help/help_view.h"
#include "protocol/number_of.h"
#include "taskmaterials/taskmaterials.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::Value;

namespace {

fault::Error failure(std::string_view code) {
    return fault::Error(std::string(code), 409);
}

std::string text(const Value* value) {
    return value != nullptr && value->isString() ? value->string() : std::string();
}

bool present(const Value* value) {
    return value != nullptr && !value->isNull();
}

Value now(const NativeHelp& host) {
    return Value(static_cast<long long>(helpNow(host)));
}

// The session's task or case differs from the payload's.
bool otherOriginal(const Value& session, const Value& payload, std::string_view member) {
    const Value* own = session.find(member);
    if (!present(own)) return false;
    const Value* given = payload.find(member);
    return given == nullptr || !connectionEqual(*own, *given);
}

}  // namespace

bool helpUnsettled(const Value& row) {
    const std::string state = text(row.find("state"));
    return state == "submitting" || state == "unknown" || state == "conflict";
}

Result<Value> helpLease::task(const Context& ctx, std::string_view taskId) {
    auto answer = TRY(call(ctx, "/v2/tasks/" + std::string(taskId), std::nullopt));
    const Value* version = answer.answer.find("version");
    if (text(answer.answer.find("taskId")) != taskId || !answer.answer.find("taskId")->isString() ||
        version == nullptr || !helpSafeInteger(*version) || protocol::TruncatedInteger(version) < 1)
        return std::unexpected(failure("help_task_mismatch"));
    return std::move(answer.answer);
}

Result<Value> helpLease::receipt(const Context& ctx, const Value& row, bool contextual) {
    auto member = [&row](std::string_view name) {
        const Value* value = row.find(name);
        return value != nullptr ? *value : Value();
    };
    Object body;
    body.insert_or_assign(contextual ? "grantId" : "taskId", member(contextual ? "grantId" : "taskId"));
    body.insert_or_assign("eventId", member("operationId"));
    body.insert_or_assign("payloadHash", member("payloadHash"));
    const Value request(std::move(body));
    auto answer = TRY(call(ctx, contextual ? "/v2/context/receipt" : "/v2/tasks/receipt", request));
    const Value& got = answer.answer;
    for (const auto& [name, sent] : request.object()) {
        const Value* echoed = got.find(name);
        if (echoed == nullptr || !connectionEqual(*echoed, sent)) return std::unexpected(failure("help_receipt_mismatch"));
    }
    const std::string state = text(got.find("state"));
    if (state != "absent" && state != "acknowledged" && state != "conflict")
        return std::unexpected(failure("help_receipt_mismatch"));
    if (!contextual && state == "acknowledged") {
        const Value* version = got.find("version");
        if (version == nullptr || !helpSafeInteger(*version) || protocol::TruncatedInteger(version) < 1)
            return std::unexpected(failure("help_receipt_mismatch"));
    }
    return std::move(answer.ordered);
}

Result<Value> helpLease::publish(const Context& ctx, std::string_view sessionId, const Value& input) {
    const Value* bytes = input.find("payloadJson");
    if (bytes == nullptr || !bytes->isString()) return fail(std::string(taskmaterials::kInvalidPayload), 400);
    const std::string& payloadJson = bytes->string();
    const Value payload = TRY(taskmaterials::ParseHelpPayload("publish-task", payloadJson));
    if (const Value* materials = payload.find("materials");
        materials != nullptr && materials->isArray() && !materials->array().empty())
        return std::unexpected(failure("task_material_atomic_route_required"));
    const std::string payloadHash = identityformat::Digest(payloadJson);
    const std::string operationId = text(payload.find("operationId"));
    const std::string taskId = text(payload.find("taskId"));

    TRY(update(ctx, sessionId, std::nullopt, [&](Value& session) -> Result<void> {
        for (const Value& action : helpRows(session.find("actionOperations")))
            if (helpUnsettled(action)) return std::unexpected(failure("help_reconcile_original_operation"));
        if (otherOriginal(session, payload, "caseId") || otherOriginal(session, payload, "taskId"))
            return std::unexpected(failure("help_original_task_mismatch"));
        if (const Value* same = helpFind(session.find("linkedOperations"), "operationId", operationId)) {
            if (text(same->find("payloadHash")) != payloadHash || text(same->find("taskId")) != taskId)
                return std::unexpected(failure("help_operation_conflict"));
            if (text(same->find("state")) != "absent")
                return std::unexpected(failure("help_reconcile_original_operation"));
        }
        for (const Value& linked : helpRows(session.find("linkedOperations")))
            if (helpUnsettled(linked)) return std::unexpected(failure("help_reconcile_original_operation"));
        Value journal(Object{{"operationId", Value(operationId)},
                             {"taskId", Value(taskId)},
                             {"payloadHash", Value(payloadHash)},
                             {"state", Value("submitting")},
                             {"checkedAt", now(*host)}});
        Value* rows = session.find("linkedOperations");
        if (rows == nullptr || !rows->isArray()) return std::unexpected(failure("help_operation_failed"));
        helpUpsert(rows->array(), "operationId", std::move(journal));
        return {};
    }));

    const Value body(Object{{"consentId", input.find("consentId") ? *input.find("consentId") : Value()},
                            {"payloadJson", *bytes}});
    auto sent = call(ctx, "/v2/tasks", body);
    std::optional<Value> accepted;
    if (sent) {
        const Value& got = sent->answer;
        const Value* version = got.find("version");
        const Value* eventId = got.find("eventId");
        if (text(got.find("taskId")) == taskId && eventId != nullptr && eventId->isString() &&
            eventId->string() == operationId && version != nullptr && helpSafeInteger(*version) && protocol::TruncatedInteger(version) == 1)
            accepted = std::move(sent->ordered);
    }

    const Value written = TRY(update(ctx, sessionId, std::nullopt, [&](Value& session) -> Result<void> {
        Value* row = helpFind(session.find("linkedOperations"), "operationId", operationId);
        if (row == nullptr) return {};
        Object& op = row->object();
        if (accepted) {
            op.insert_or_assign("state", Value("acknowledged"));
            op.insert_or_assign("version", Value(static_cast<long long>(protocol::TruncatedInteger(accepted->find("version")))));
            session.object().insert_or_assign("taskId", Value(taskId));
            session.object().insert_or_assign("caseId", payload.find("caseId") ? *payload.find("caseId") : Value());
        } else if (text(row->find("state")) != "acknowledged") {
            op.insert_or_assign("state", Value("unknown"));
        }
        op.insert_or_assign("checkedAt", now(*host));
        return {};
    }));

    Object result{{"session", helpView(written)}, {"invitationsSent", Value(false)}};
    if (accepted) {
        result.insert_or_assign("publication",
                                Value(Object{{"state", Value("acknowledged")}, {"receipt", std::move(*accepted)}}));
        result.insert_or_assign("candidateQueryIndependent", Value(true));
    } else {
        result.insert_or_assign("publication", Value(Object{{"state", Value("unknown")},
                                                            {"taskId", Value(taskId)},
                                                            {"operationId", Value(operationId)},
                                                            {"next", Value("reconcile-original-operation")}}));
    }
    return Value(std::move(result));
}

Result<Value> helpLease::reconcile(const Context& ctx, std::string_view sessionId, std::string_view operationId) {
    const Value session = TRY(get(ctx, sessionId));
    const Value* row = helpFind(session.find("linkedOperations"), "operationId", operationId);
    if (row == nullptr) return std::unexpected(failure("help_receipt_unavailable"));
    const Value answer = TRY(receipt(ctx, *row, false));
    const std::string state = text(answer.find("state"));
    const Value written = TRY(update(ctx, sessionId, std::nullopt, [&](Value& record) -> Result<void> {
        Value* op = helpFind(record.find("linkedOperations"), "operationId", operationId);
        if (op == nullptr) return {};
        if (text(op->find("state")) == "acknowledged" && state != "acknowledged") return {};
        op->object().insert_or_assign("state", Value(state));
        op->object().insert_or_assign("checkedAt", now(*host));
        if (const Value* version = answer.find("version"); version != nullptr && helpSafeInteger(*version))
            op->object().insert_or_assign("version", *version);
        if (state == "acknowledged") record.object().insert_or_assign("taskId", *answer.find("taskId"));
        return {};
    }));
    return Value(Object{{"session", helpView(written)},
                        {"receipt", answer},
                        {"currentPermissionEstablished", Value(false)},
                        {"invitationsSent", Value(false)}});
}

}  // namespace nimbra::native
