// Preparing help actions: the exact payload of a publication request, the
// action record of one operation id with its renewal, the session's mirror
// of every record, outcomes, and the preview the person reviews.
#include "native/help/help_actions.h"

#include <algorithm>
#include <string>

#include "context/context.h"
#include "identityformat/sign.h"
#include "native/connection/connection.h"
#include "native/help/help_flow.h"
#include "native/help/help_sources.h"
#include "native/help/help_store.h"
#include "native/help/trust_json.h"
#include "protocol/number_of.h"
#include "protocol/ordered.h"
#include "taskmaterials/taskmaterials.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::Value;

namespace {

// The members an action record is made of, as a description carries them.
constexpr std::string_view kRecordMembers[] = {
    "operationId", "kind",      "payloadJson", "payloadHash",   "taskId",          "participationId",
    "grantId",     "offerId",   "recipientIds", "visibility",   "scope",           "consentAction",
    "expiresAt"};
// The members of an action reference besides its state and time.
constexpr std::string_view kReferenceMembers[] = {"operationId", "kind", "taskId", "payloadHash", "participationId",
                                                  "grantId"};
// The record members the preview copies when present.
constexpr std::string_view kPreviewMembers[] = {"operationId", "payloadHash", "kind",       "taskId",
                                                "participationId", "grantId", "recipientIds", "visibility",
                                                "scope",       "state",       "failure"};
// The record members that reproduce the description.
constexpr std::string_view kPrepareMembers[] = {"kind", "payloadJson", "taskId", "participationId", "offerId"};

fault::Error refused(std::string_view code) {
    return fault::Error(std::string(code), 409);
}

std::string text(const Value* value) {
    return value != nullptr && value->isString() ? value->string() : std::string();
}

Value copyOf(const Value* value) {
    return value != nullptr ? *value : Value();
}

Value seconds(int64_t value) {
    return Value(static_cast<long long>(value));
}

bool holdsText(const Value& record, std::string_view member) {
    const Value* value = record.find(member);
    return value != nullptr && (value->isString() || value->isUnits());
}

// The record's task or participation id as the payload gives it, else as the input does.
Value targetId(const Value& payload, const Value& input, std::string_view member) {
    return helpPresent(payload.find(member)) ? *payload.find(member) : copyOf(input.find(member));
}

}  // namespace

bool helpPresent(const Value* value) {
    return value != nullptr && !value->isNull();
}

bool helpEqual(const Value* a, const Value* b) {
    if (!helpPresent(a) || !helpPresent(b)) return helpPresent(a) == helpPresent(b);
    return connectionEqual(*a, *b);
}

Result<Value> helpPayload(std::string_view kind, const Value& payloadJson) {
    const bool contextual = kind.starts_with("context-");
    if (!payloadJson.isString())
        return fail(std::string(contextual ? context::kInvalidPayload : taskmaterials::kInvalidPayload), 400);
    if (contextual) return context::ParseHelpPayload(kind, payloadJson.string());
    return taskmaterials::ParseHelpPayload(kind, payloadJson.string());
}

const Value& helpEvent(const Value& payload) {
    const Value* event = payload.find("event");
    return event != nullptr && event->isAnyObject() ? *event : payload;
}

std::string helpOperationId(const Value& payload) {
    const Value& event = helpEvent(payload);
    for (std::string_view name : {"operationId", "eventId", "id"})
        if (const Value* id = event.find(name); helpPresent(id)) return text(id);
    return {};
}

Result<Array> helpRecipients(const Value& input, const Value& payload, std::string_view owner) {
    const Value* given = input.find("recipientIds");
    if (text(input.find("kind")) != "publish-task") {
        if (given != nullptr) return std::unexpected(refused("help_action_scope_changed"));
        return Array{};
    }
    const Array& ids = helpRows(given);
    if (text(payload.find("visibility")) == "Public" && !ids.empty())
        return std::unexpected(refused("help_action_scope_changed"));
    std::vector<std::string> kept;
    for (const Value& id : ids)
        if (text(&id) != owner) kept.push_back(text(&id));
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    Array out;
    for (std::string& id : kept) out.push_back(Value(std::move(id)));
    return out;
}

Result<Value> helpActionPreview(const Value& record) {
    Object preview;
    for (std::string_view name : kPreviewMembers)
        if (const Value* value = record.find(name)) preview.insert_or_assign(std::string(name), *value);
    preview.insert_or_assign("authorizationRequestId", record.find("authorizationRequestId")
                                                           ? *record.find("authorizationRequestId")
                                                           : copyOf(record.find("operationId")));
    preview.insert_or_assign("authorizationExpiresAt", copyOf(record.find("expiresAt")));
    Value materials(Array{});
    if (holdsText(record, "payloadJson")) {
        const Value& payloadJson = *record.find("payloadJson");
        auto payload = TRY(trustParseText(&payloadJson));
        if (text(record.find("kind")) == "context-grant") {
            const Value parsed = TRY(helpPayload("context-grant", payloadJson));
            materials = copyOf(parsed.find("materials"));
        }
        preview.insert_or_assign("payload", payload ? std::move(*payload) : Value());
        Object input;
        for (std::string_view name : kPrepareMembers)
            if (const Value* value = record.find(name)) input.insert_or_assign(std::string(name), *value);
        if (text(record.find("kind")) == "publish-task")
            input.insert_or_assign("recipientIds", copyOf(record.find("recipientIds")));
        preview.insert_or_assign("prepareInput", Value(std::move(input)));
    }
    preview.insert_or_assign("materials", std::move(materials));
    preview.insert_or_assign("requiresExactAuthorization", Value(true));
    preview.insert_or_assign("selectionIsCommitment", Value(false));
    preview.insert_or_assign("paymentExecuted", Value(false));
    return Value(std::move(preview));
}

Result<Value> helpLease::preparePublication(const Context& ctx, std::string_view sessionId, const Value& input) {
    if (text(input.find("kind")) != "publish-task" || input.find("payloadJson") != nullptr ||
        input.find("taskId") != nullptr)
        return std::unexpected(refused("help_action_target_mismatch"));
    const Value session = TRY(get(ctx, sessionId));
    const Value& request = *input.find("request");
    const Value intent = helpPresent(request.find("intent")) ? *request.find("intent") : Value("stuck");
    const Value visibility = helpPresent(request.find("visibility")) ? *request.find("visibility") : Value("Public");
    Object payload{{"operationId", Value(TRY(identityformat::RandomUUID()))},
                   {"taskId", Value(TRY(identityformat::RandomUUID()))},
                   {"caseId", copyOf(session.find("caseId"))},
                   {"title", copyOf(request.find("title"))},
                   {"summary", copyOf(request.find("summary"))},
                   {"intent", intent},
                   {"visibility", visibility},
                   {"collaboration", Value("open-assistance")},
                   {"workContext", Value(Object{{"goal", copyOf(request.find("goal"))},
                                                {"currentSituation", copyOf(request.find("currentSituation"))},
                                                {"attemptRefs", Value(Array{})}})},
                   {"enrollmentExpiresAt", copyOf(request.find("enrollmentExpiresAt"))}};
    if (const Value* outcome = request.find("expectedOutcome"); helpPresent(outcome))
        payload.insert_or_assign("expectedOutcome", *outcome);

    Value out = input;
    out.object().erase("request");
    Object business = payload;
    business.erase("operationId");
    business.erase("taskId");
    const Value wanted(std::move(business));
    std::vector<std::string> publications;
    for (const Value& reference : helpRows(session.find("actionOperations")))
        if (text(reference.find("kind")) == "publish-task") publications.push_back(text(reference.find("operationId")));
    for (const std::optional<Value>& record : TRY(operations(ctx, sessionId, publications))) {
        if (!record || !holdsText(*record, "payloadJson")) continue;
        Value earlier = TRY(helpPayload("publish-task", *record->find("payloadJson")));
        earlier.object().erase("operationId");
        earlier.object().erase("taskId");
        if (connectionEqual(earlier, wanted)) {
            out.object().insert_or_assign("payloadJson", *record->find("payloadJson"));
            return out;
        }
    }
    out.object().insert_or_assign("payloadJson", Value(TRY(protocol::EncodeJS(Value(std::move(payload))))));
    return out;
}

Result<Value> helpLease::prepareAction(const Context& ctx, std::string_view sessionId, const Value& given) {
    Value input = given;
    input.object().erase("sessionId");
    if (input.find("request") != nullptr) input = TRY(preparePublication(ctx, sessionId, input));
    const std::string kind = text(input.find("kind"));
    const Value payload = TRY(helpPayload(kind, copyOf(input.find("payloadJson"))));
    const std::string operationId = helpOperationId(payload);
    std::optional<Value> existing = TRY(operation(ctx, sessionId, operationId, nullptr));
    const Value taskId = targetId(payload, input, "taskId");
    const Value participationId = targetId(payload, input, "participationId");
    if (const Value* materials = payload.find("materials");
        kind == "publish-task" && materials != nullptr && materials->isArray() && !materials->array().empty())
        return std::unexpected(refused("task_material_atomic_route_required"));

    if (!existing) {
        const Value description = TRY(describe(ctx, TRY(get(ctx, sessionId)), input));
        const int64_t now = helpNow(*host);
        const helpActionChange create = [&](std::optional<Value> current) -> Result<std::optional<Value>> {
            if (current) {
                for (std::string_view name : {"payloadHash", "kind", "taskId", "participationId", "offerId"})
                    if (!helpEqual(current->find(name), description.find(name)))
                        return std::unexpected(refused("help_operation_conflict"));
                if (!helpEqual(current->find("recipientIds"), description.find("recipientIds")))
                    return std::unexpected(refused("help_operation_conflict"));
                return current;
            }
            Object record;
            for (std::string_view name : kRecordMembers)
                if (const Value* value = description.find(name)) record.insert_or_assign(std::string(name), *value);
            record.insert_or_assign("authorizationRequestId", helpPresent(input.find("authorizationRequestId"))
                                                                  ? *input.find("authorizationRequestId")
                                                                  : Value(operationId));
            record.insert_or_assign("sessionId", Value(sessionId));
            record.insert_or_assign("subjectId", Value(scope.Owner));
            record.insert_or_assign("endpoint", Value(scope.Endpoint));
            if (kind == "publish-task") record.insert_or_assign("caseId", copyOf(payload.find("caseId")));
            record.insert_or_assign("state", Value("prepared"));
            record.insert_or_assign("checkedAt", seconds(now));
            return Value(std::move(record));
        };
        const Value record = *TRY(operation(ctx, sessionId, operationId, &create));
        TRY(actionReference(ctx, sessionId, record));
        return helpActionPreview(record);
    }

    const Value& record = *existing;
    const Value recipients(TRY(helpRecipients(input, payload, scope.Owner)));
    const Value hash(identityformat::Digest(text(input.find("payloadJson"))));
    if (!helpEqual(record.find("payloadHash"), &hash) || !helpEqual(record.find("kind"), input.find("kind")) ||
        !helpEqual(record.find("taskId"), &taskId) || !helpEqual(record.find("participationId"), &participationId) ||
        !helpEqual(record.find("offerId"), input.find("offerId")) ||
        (kind == "publish-task" && !helpEqual(record.find("recipientIds"), &recipients)))
        return std::unexpected(refused("help_operation_conflict"));
    const Value current =
        helpPresent(record.find("authorizationRequestId")) ? *record.find("authorizationRequestId") : Value(operationId);
    const Value* asked = input.find("authorizationRequestId");
    const bool renewal = helpPresent(asked) && !connectionEqual(*asked, current);
    const std::string state = text(record.find("state"));
    if (renewal && state != "absent") return std::unexpected(refused("help_authorization_renewal_requires_absence"));
    if ((state == "prepared" || state == "absent") && (renewal || helpNow(*host) >= protocol::TruncatedInteger(record.find("expiresAt")))) {
        const Value description = TRY(describe(ctx, TRY(get(ctx, sessionId)), input));
        if (!helpEqual(description.find("recipientIds"), record.find("recipientIds")) ||
            !helpEqual(description.find("scope"), record.find("scope")))
            return std::unexpected(refused("help_action_scope_changed"));
        const Value readId = copyOf(record.find("authorizationRequestId"));
        const int64_t readExpiry = protocol::TruncatedInteger(record.find("expiresAt"));
        const Value newId = renewal ? *asked : Value(TRY(identityformat::RandomUUID()));
        const int64_t now = helpNow(*host);
        const helpActionChange renew = [&](std::optional<Value> stored) -> Result<std::optional<Value>> {
            const std::string storedState = stored ? text(stored->find("state")) : std::string();
            if (!stored || (storedState != "prepared" && storedState != "absent") ||
                !helpEqual(stored->find("authorizationRequestId"), &readId) ||
                protocol::TruncatedInteger(stored->find("expiresAt")) != readExpiry)
                return std::unexpected(refused("help_reconcile_original_operation"));
            stored->object().insert_or_assign("authorizationRequestId", newId);
            stored->object().insert_or_assign("expiresAt", copyOf(description.find("expiresAt")));
            stored->object().insert_or_assign("checkedAt", seconds(now));
            return stored;
        };
        const Value renewed = *TRY(operation(ctx, sessionId, operationId, &renew));
        TRY(actionReference(ctx, sessionId, renewed));
        return helpActionPreview(renewed);
    }
    TRY(actionReference(ctx, sessionId, record));
    return helpActionPreview(record);
}

Result<void> helpLease::actionReference(const Context& ctx, std::string_view sessionId, const Value& record) {
    const std::string operationId = text(record.find("operationId"));
    const std::string kind = text(record.find("kind"));
    const std::string state = text(record.find("state"));
    const int64_t now = helpNow(*host);
    TRY(update(ctx, sessionId, std::nullopt, [&](Value& session) -> Result<void> {
        if (state == "submitting") {
            for (const Value& linked : helpRows(session.find("linkedOperations")))
                if (helpUnsettled(linked)) return std::unexpected(refused("help_reconcile_original_operation"));
            for (const Value& other : helpRows(session.find("actionOperations"))) {
                if (text(other.find("operationId")) == operationId || !helpUnsettled(other)) continue;
                if (helpEqual(other.find("taskId"), record.find("taskId")) ||
                    text(other.find("kind")) == "publish-task" || kind == "publish-task")
                    return std::unexpected(refused("help_reconcile_original_operation"));
            }
            if (kind == "publish-task" && helpPresent(session.find("taskId")))
                return std::unexpected(refused("help_task_already_linked"));
        }
        Object reference;
        for (std::string_view name : kReferenceMembers)
            if (const Value* value = record.find(name); helpPresent(value))
                reference.insert_or_assign(std::string(name), *value);
        reference.insert_or_assign("state", Value(state));
        reference.insert_or_assign("checkedAt", seconds(now));
        Value* rows = session.find("actionOperations");
        if (rows == nullptr || !rows->isArray()) {
            session.object().insert_or_assign("actionOperations", Value(Array{}));
            rows = session.find("actionOperations");
        }
        helpUpsert(rows->array(), "operationId", Value(std::move(reference)));
        if (kind == "publish-task" && state == "acknowledged") {
            session.object().insert_or_assign("taskId", copyOf(record.find("taskId")));
            session.object().insert_or_assign("caseId", copyOf(record.find("caseId")));
        }
        return {};
    }));
    return {};
}

Result<Value> helpLease::recordAction(const Context& ctx, std::string_view sessionId, std::string_view operationId,
                                      std::string_view state, const std::optional<Value>& receipt,
                                      const std::optional<Value>& failure) {
    const int64_t now = helpNow(*host);
    const helpActionChange change = [&](std::optional<Value> current) -> Result<std::optional<Value>> {
        if (!current) return std::unexpected(refused("help_action_unavailable"));
        if (text(current->find("state")) == "acknowledged" && state != "acknowledged") return current;
        Object& record = current->object();
        record.insert_or_assign("state", Value(state));
        record.insert_or_assign("checkedAt", seconds(now));
        if (receipt) record.insert_or_assign("receipt", *receipt);
        if (failure) record.insert_or_assign("failure", *failure);
        if (state == "acknowledged")
            for (const char* name : {"failure", "payloadJson", "materials"}) record.erase(name);
        return current;
    };
    const Value record = *TRY(operation(ctx, sessionId, operationId, &change));
    TRY(actionReference(ctx, sessionId, record));
    return record;
}

Result<Value> helpLease::actionPreview(const Context& ctx, std::string_view sessionId, std::string_view operationId) {
    auto record = TRY(operation(ctx, sessionId, operationId, nullptr));
    if (!record) return std::unexpected(refused("help_action_unavailable"));
    return helpActionPreview(*record);
}

}  // namespace nimbra::native
