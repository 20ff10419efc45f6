// The task event payload: an envelope of a task id and one event whose
// members are exact for its kind.
#include <string>

#include "taskmaterials/task_parsers.h"
#include "taskmaterials/task_rules.h"

namespace nimbra::taskmaterials {

using protocol::Array;
using protocol::Value;

namespace {

constexpr std::size_t kMaxReason = 1500;
constexpr std::size_t kMaxSuggestions = 32;
constexpr std::size_t kMaxSourceRefs = 16;

bool validSuggestion(Value& item) {
    if (!exact(item, {"subjectId", "help", "basis", "sourceRefs"}, {"conditions"}) ||
        !validSubject(item.find("subjectId")) || !trimmed(item, "help", kMaxReason) ||
        !trimmed(item, "basis", kMaxReason) || (item.find("conditions") && !trimmed(item, "conditions", kMaxReason)))
        return false;
    const Value* refs = item.find("sourceRefs");
    if (!refs->isArray() || refs->array().size() > kMaxSourceRefs) return false;
    for (const Value& ref : refs->array())
        if (!validText(&ref, 500)) return false;
    return true;
}

bool validQualificationEvidence(Value* evidence) {
    if (evidence == nullptr || !evidence->isObject()) return false;
    if (exact(*evidence, {"proofIds", "assistanceIds"}) && validUUIDList(evidence->find("proofIds"), 16, false) &&
        validUUIDList(evidence->find("assistanceIds"), 16, false))
        return true;
    if (!exact(*evidence, {},
               {"participationIds", "externalReviewRefs", "capsuleUseIds", "proofIds", "assistanceIds",
                "calculationGrantId"}))
        return false;
    const std::pair<const char*, std::size_t> lists[] = {
        {"participationIds", 32}, {"capsuleUseIds", 32}, {"proofIds", 16}, {"assistanceIds", 16}};
    for (const auto& [name, max] : lists) {
        if (!evidence->find(name)) evidence->object().insert_or_assign(name, Value(Array{}));
        if (!validUUIDList(evidence->find(name), max, true)) return false;
    }
    if (!evidence->find("externalReviewRefs")) evidence->object().insert_or_assign("externalReviewRefs", Value(Array{}));
    const Value* reviews = evidence->find("externalReviewRefs");
    if (!reviews->isArray() || reviews->array().size() > 32) return false;
    for (const Value& ref : reviews->array())
        if (!validFactReference(&ref)) return false;
    return !evidence->find("calculationGrantId") || validID(evidence->find("calculationGrantId"));
}

// The kind's own members by its rules, then its exact member set.
bool validEvent(Value& event) {
    const Value* kind = event.find("kind");
    if (kind == nullptr || !kind->isString()) return false;
    const std::string& k = kind->string();
    auto set = [&](Names required, Names optional = {}) {
        // The three common members join each kind's own.
        Value view = event;
        for (std::string_view common : {"eventId", "expectedTaskVersion", "kind"}) {
            if (!view.find(common)) return false;
            view.object().erase(std::string(common));
        }
        return exact(view, required, optional);
    };
    if (k == "apply") {
        return trimmed(event, "proposal", kMaxReason) && (!event.find("scope") || trimmed(event, "scope", kMaxReason)) &&
               (!event.find("quote") || validTaskBudget(event.find("quote"))) &&
               (!event.find("qualificationEvidence") || validQualificationEvidence(event.find("qualificationEvidence"))) &&
               set({"proposal"}, {"scope", "quote", "qualificationEvidence"});
    }
    if (k == "close")
        return trimmed(event, "reason", kMaxReason) &&
               (!event.find("terminationIntent") || oneOf(event.find("terminationIntent"), {"terminate-task"})) &&
               set({"reason"}, {"terminationIntent"});
    if (k == "cancel" || k == "stop-enrollment") return trimmed(event, "reason", kMaxReason) && set({"reason"});
    if (k == "invite")
        return validSubject(event.find("recipientId")) && trimmed(event, "note", kMaxReason) &&
               validInt(event.find("expiresAt"), 1) && set({"recipientId", "note", "expiresAt"});
    if (k == "invitation-reply")
        return validID(event.find("invitationId")) &&
               oneOf(event.find("response"), {"question", "interested", "declined"}) &&
               trimmed(event, "message", kMaxReason) && set({"invitationId", "response", "message"});
    if (k == "revoke-invitation")
        return validID(event.find("invitationId")) && trimmed(event, "reason", kMaxReason) &&
               set({"invitationId", "reason"});
    if (k == "withdraw-application")
        return validID(event.find("applicationId")) && trimmed(event, "reason", kMaxReason) &&
               set({"applicationId", "reason"});
    if (k == "extend-enrollment") {
        // The one member that may be null, and still counts as present.
        const Value* expires = event.find("enrollmentExpiresAt");
        if (expires == nullptr || !(expires->isNull() || validInt(expires, 1))) return false;
        Value view = event;
        view.object().erase("enrollmentExpiresAt");
        return exact(view, {"eventId", "expectedTaskVersion", "kind"});
    }
    if (k == "suggest-contacts") {
        if (!oneOf(event.find("state"), {"ready", "empty", "failed"})) return false;
        Value* items = event.find("items");
        if (items == nullptr || !items->isArray() || items->array().size() > kMaxSuggestions) return false;
        for (Value& item : items->array())
            if (!validSuggestion(item)) return false;
        return (!event.find("error") || trimmed(event, "error", kMaxReason)) && set({"state", "items"}, {"error"});
    }
    return false;
}

}  // namespace

bool parseTaskEvent(Value& envelope) {
    if (!exact(envelope, {"taskId", "event"}) || !validID(envelope.find("taskId"))) return false;
    Value& event = *envelope.find("event");
    return event.isObject() && validID(event.find("eventId")) && validInt(event.find("expectedTaskVersion"), 1) &&
           validEvent(event);
}

}  // namespace nimbra::taskmaterials
