// The checks of one help action against its session and the service's
// current task, participation and grant, and the action description they
// produce. Only reads.
#include <string>

#include "identityformat/control_values.h"
#include "identityformat/sign.h"
#include "jstext/jstext.h"
#include "native/connection/connection.h"
#include "native/help/help_actions.h"
#include "native/help/help_flow.h"
#include "native/help/help_store.h"
#include "protocol/number_of.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::Value;

namespace {

// Longest payload text, in UTF-16 code units.
constexpr std::size_t kActionPayloadUnits = 40000;
// Window of every action but a grant, which brings its own, in seconds.
constexpr int64_t kActionWindow = 3600;
// Longest life of a context grant the consent policy signs, in seconds.
constexpr int64_t kGrantLifetime = 2592000;

fault::Error refused(std::string_view code) {
    return fault::Error(std::string(code), 409);
}

std::string text(const Value* value) {
    return value != nullptr && value->isString() ? value->string() : std::string();
}

Value copyOf(const Value* value) {
    return value != nullptr ? *value : Value();
}

// Present, and the same text as expected.
bool textEquals(const Value* value, std::string_view expected) {
    return value != nullptr && value->isString() && value->string() == expected;
}

bool sameInteger(const Value* a, const Value* b) {
    return a != nullptr && b != nullptr && a->isNumber() && b->isNumber() && protocol::TruncatedInteger(a) == protocol::TruncatedInteger(b);
}

std::size_t utf16Units(const Value& value) {
    if (value.isUnits()) return value.units().size();
    return value.isString() ? jstext::From(value.string()).size() : 0;
}

void addRecipient(Array& recipients, const Value* id) {
    if (id != nullptr && id->isString()) recipients.push_back(*id);
}

Object participationScope(const Value& participation, const std::string& participationId) {
    return Object{{"participationId", Value(participationId)},
                  {"participantId", copyOf(participation.find("subjectId"))},
                  {"scopeVersion", copyOf(participation.find("scopeVersion"))},
                  {"scopeEventId", copyOf(participation.find("scopeEventId"))},
                  {"agreedScope", copyOf(participation.find("agreedScope"))}};
}

}  // namespace

Result<Value> helpLease::describe(const Context& ctx, const Value& session, const Value& input) {
    const std::string kind = text(input.find("kind"));
    const Value& payloadJson = copyOf(input.find("payloadJson"));
    const Value payload = TRY(helpPayload(kind, payloadJson));
    const Value& event = helpEvent(payload);
    const bool publication = kind == "publish-task";
    const bool contextual = kind.starts_with("context-");

    if (const Value* materials = payload.find("materials");
        publication && materials != nullptr && materials->isArray() && !materials->array().empty())
        return std::unexpected(refused("task_material_atomic_route_required"));
    if (utf16Units(payloadJson) > kActionPayloadUnits) return std::unexpected(refused("help_action_payload_too_large"));
    Array recipients = TRY(helpRecipients(input, payload, scope.Owner));

    const Value taskId = helpPresent(payload.find("taskId")) ? *payload.find("taskId") : copyOf(input.find("taskId"));
    if (!identityformat::controlUUID(taskId)) return std::unexpected(refused("help_original_task_mismatch"));
    const std::string task = taskId.string();
    for (const Value* other : {input.find("taskId"), session.find("taskId")})
        if (helpPresent(other) && !connectionEqual(*other, taskId))
            return std::unexpected(refused("help_original_task_mismatch"));
    if (helpPresent(session.find("caseId")) && helpPresent(payload.find("caseId")) &&
        !connectionEqual(*session.find("caseId"), *payload.find("caseId")))
        return std::unexpected(refused("help_original_task_mismatch"));
    for (const Value& linked : helpRows(session.find("linkedOperations")))
        if (helpUnsettled(linked)) return std::unexpected(refused("help_reconcile_original_operation"));
    const std::string operationId = helpOperationId(payload);
    for (const Value& action : helpRows(session.find("actionOperations")))
        if (text(action.find("operationId")) != operationId && text(action.find("kind")) == "publish-task" &&
            helpUnsettled(action))
            return std::unexpected(refused("help_reconcile_original_operation"));
    const Value participationId =
        helpPresent(payload.find("participationId")) ? *payload.find("participationId") : copyOf(input.find("participationId"));
    if (helpPresent(input.find("participationId")) && !connectionEqual(*input.find("participationId"), participationId))
        return std::unexpected(refused("help_action_target_mismatch"));
    const std::string participation = text(&participationId);

    Value visibility("Private");
    Object actionScope;
    Value materials(Array{});
    Value target;  // the participant a selected offer must name
    if (publication) {
        if (helpPresent(session.find("taskId"))) return std::unexpected(refused("help_task_already_linked"));
        visibility = copyOf(payload.find("visibility"));
        actionScope.insert_or_assign("intent", copyOf(payload.find("intent")));
        const Value* work = payload.find("workContext");
        actionScope.insert_or_assign("goal", work != nullptr ? copyOf(work->find("goal")) : Value());
        if (const Value* outcome = payload.find("expectedOutcome")) actionScope.insert_or_assign("expectedOutcome", *outcome);
    } else {
        if (!textEquals(session.find("taskId"), task)) return std::unexpected(refused("help_acknowledged_task_required"));
        const Value doc = TRY(this->task(ctx, task));
        if (const Value* version = doc.find("schemaVersion"); version == nullptr || !version->isNumber() || protocol::TruncatedInteger(version) != 2)
            return std::unexpected(refused("help_legacy_task_read_only"));
        if (helpPresent(session.find("caseId")) && helpPresent(doc.find("caseId")) &&
            !connectionEqual(*session.find("caseId"), *doc.find("caseId")))
            return std::unexpected(refused("help_original_task_mismatch"));
        addRecipient(recipients, doc.find("requesterId"));

        const Value* member = nullptr;  // the participation on the task
        if (kind == "task-event" || kind == "participation-propose") {
            if (!sameInteger(doc.find("version"), event.find("expectedTaskVersion")))
                return std::unexpected(refused("help_task_version_changed"));
        } else {
            member = helpFind(doc.find("participations"), "participationId", participation);
            const Value* available = member != nullptr ? member->find("scopeAvailable") : nullptr;
            if (member == nullptr || (available != nullptr && available->isBool() && !available->asBool()))
                return std::unexpected(refused("help_participation_unavailable"));
            target = copyOf(member->find("subjectId"));
        }
        if (kind == "task-event") {
            const std::string eventKind = text(event.find("kind"));
            if (eventKind == "invite") {
                addRecipient(recipients, event.find("recipientId"));
                target = copyOf(event.find("recipientId"));
            } else if (eventKind == "revoke-invitation") {
                const Value* contacts = doc.find("contacts");
                const Value* responses = contacts != nullptr ? contacts->find("responses") : nullptr;
                const Value* invitation = helpFind(responses != nullptr ? responses->find("invitations") : nullptr,
                                                   "invitationId", text(event.find("invitationId")));
                if (invitation == nullptr) return std::unexpected(refused("help_invitation_unavailable"));
                addRecipient(recipients, invitation->find("recipientId"));
            }
            actionScope = Object{{"eventKind", copyOf(event.find("kind"))},
                                 {"expectedTaskVersion", copyOf(event.find("expectedTaskVersion"))}};
        } else if (kind == "participation-propose") {
            addRecipient(recipients, payload.find("subjectId"));
            target = copyOf(payload.find("subjectId"));
            actionScope = Object{{"role", copyOf(payload.find("role"))},
                                 {"scopeVersion", Value(1)},
                                 {"agreedScope", copyOf(payload.find("agreedScope"))}};
        } else {
            if (kind == "participation-event" &&
                !sameInteger(member->find("version"), event.find("expectedParticipationVersion")))
                return std::unexpected(refused("help_participation_version_changed"));
            actionScope = participationScope(*member, participation);
        }

        if (contextual) {
            const Value* paused = doc.find("paused");
            const std::string state = text(member->find("state"));
            const bool unavailable = !sameInteger(member->find("scopeVersion"), payload.find("scopeVersion")) ||
                                     (paused != nullptr && paused->isBool() && paused->asBool()) ||
                                     text(doc.find("state")) != "open" ||
                                     (state != "active" && state != "delivered" && state != "accepted");
            const std::string eventKind = text(payload.find("kind"));
            if (unavailable && (kind == "context-grant" || eventKind == "accept"))
                return std::unexpected(refused("help_context_scope_changed"));
        }
        if (kind == "context-grant") {
            // A grant living longer than the consent policy signs would be
            // refused after the person approved it.
            const int64_t now = helpNow(*host);
            const int64_t expiresAt = protocol::TruncatedInteger(payload.find("expiresAt"));
            if (!textEquals(doc.find("requesterId"), scope.Owner) ||
                !helpEqual(payload.find("participantId"), member->find("subjectId")) ||
                !helpEqual(payload.find("scopeEventId"), member->find("scopeEventId")) || now >= expiresAt ||
                expiresAt - now > kGrantLifetime)
                return std::unexpected(refused("help_context_scope_changed"));
            recipients = Array{};
            addRecipient(recipients, payload.find("participantId"));
            materials = copyOf(payload.find("materials"));
        } else if (kind == "context-event") {
            const std::string grant = text(payload.find("grantId"));
            const Value answer = TRY(call(ctx, "/v2/context/" + grant + "/metadata", std::nullopt)).answer;
            const Value* metadata = answer.find("metadata");
            const Value none;
            const Value& meta = metadata != nullptr && metadata->isAnyObject() ? *metadata : none;
            const Value* granted = answer.find("contextAccessGranted");
            bool carriesContent = false;
            for (const Value& item : helpRows(answer.find("materials")))
                carriesContent = carriesContent || (item.isAnyObject() && item.find("content") != nullptr);
            if (!meta.isAnyObject() || !textEquals(meta.find("grantId"), grant) || granted == nullptr ||
                !granted->isBool() || granted->asBool() || carriesContent)
                return std::unexpected(refused("help_context_unavailable"));
            if (!textEquals(meta.find("taskId"), task) || !textEquals(meta.find("participationId"), participation) ||
                !helpEqual(meta.find("materialsHash"), payload.find("materialsHash")) ||
                !sameInteger(meta.find("scopeVersion"), payload.find("scopeVersion")))
                return std::unexpected(refused("help_context_material_changed"));
            const std::string eventKind = text(payload.find("kind"));
            if (eventKind == "accept" && text(answer.find("state")) != "pending")
                return std::unexpected(refused("help_context_unavailable"));
            const Value* acting = meta.find(eventKind == "revoke" ? "ownerId" : "participantId");
            const Value* other = meta.find(eventKind == "revoke" ? "participantId" : "ownerId");
            if (!textEquals(acting, scope.Owner)) return std::unexpected(refused("help_context_actor_mismatch"));
            recipients = Array{};
            addRecipient(recipients, other);
            actionScope.insert_or_assign("materialsHash", copyOf(payload.find("materialsHash")));
            actionScope.insert_or_assign("grantId", copyOf(payload.find("grantId")));
            actionScope.insert_or_assign("eventKind", copyOf(payload.find("kind")));
        }
    }

    if (const Value* offerId = input.find("offerId"); helpPresent(offerId)) {
        const std::string offer = text(offerId);
        bool selected = false;
        for (const Value& id : helpRows(session.find("selectedHelpIds"))) selected = selected || textEquals(&id, offer);
        if (!selected) return std::unexpected(refused("help_selected_offer_required"));
        const Value reviewed = TRY(review(ctx, text(session.find("id"))));
        const Value* entry = helpFind(reviewed.find("offers"), "id", offer);
        if (entry == nullptr || !textEquals(entry->find("state"), "current"))
            return std::unexpected(refused("help_selection_refresh_required"));
        if (helpPresent(&target)) {
            const Value* current = entry->find("offer");
            if (helpFind(current != nullptr ? current->find("participants") : nullptr, "id", text(&target)) == nullptr)
                return std::unexpected(refused("help_selected_participant_mismatch"));
        }
    }

    Array finalRecipients;
    for (const Value& id : recipients) {
        if (id.string() == scope.Owner) continue;
        bool seen = false;
        for (const Value& kept : finalRecipients) seen = seen || kept.string() == id.string();
        if (!seen) finalRecipients.push_back(id);
    }

    Value description = jstext::ScriptCopy(input);
    if (!description.isObject()) return fail("help_operation_failed", 409);
    Object& out = description.object();
    out.insert_or_assign("payload", payload);
    out.insert_or_assign("operationId", Value(operationId));
    out.insert_or_assign("taskId", Value(task));
    if (helpPresent(&participationId)) out.insert_or_assign("participationId", participationId);
    if (kind == "context-grant") out.insert_or_assign("grantId", copyOf(payload.find("id")));
    if (kind == "context-event") out.insert_or_assign("grantId", copyOf(payload.find("grantId")));
    out.insert_or_assign("payloadHash", Value(identityformat::Digest(text(&payloadJson))));
    out.insert_or_assign("recipientIds", Value(std::move(finalRecipients)));
    out.insert_or_assign("visibility", std::move(visibility));
    out.insert_or_assign("scope", Value(std::move(actionScope)));
    out.insert_or_assign("materials", std::move(materials));
    out.insert_or_assign("consentAction", Value(contextual ? "context.grant" : "assistance.publish"));
    out.insert_or_assign("expiresAt", kind == "context-grant"
                                          ? Value(static_cast<long long>(protocol::TruncatedInteger(payload.find("expiresAt"))))
                                          : Value(static_cast<long long>(helpNow(*host) + kActionWindow)));
    return description;
}

}  // namespace nimbra::native
