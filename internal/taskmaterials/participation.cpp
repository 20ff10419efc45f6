// The participation payloads: the proposal that opens a participation and
// the events on one, each with a member set exact for its kind.
#include <string>

#include "taskmaterials/task_parsers.h"
#include "taskmaterials/task_rules.h"

namespace nimbra::taskmaterials {

using protocol::Value;

namespace {

constexpr std::size_t kMaxReason = 1500;
// Agreed scopes are allowed two units beyond a round 3,000.
constexpr std::size_t kMaxScope = 3002;
constexpr std::size_t kMaxRefs = 32;

bool validProposal(Value& proposal) {
    return exact(proposal,
                 {"eventId", "expectedTaskVersion", "kind", "participationId", "subjectId", "role", "scopeVersion",
                  "agreedScope"},
                 {"applicationId"}) &&
           validInt(proposal.find("expectedTaskVersion"), 1) && oneOf(proposal.find("kind"), {"propose"}) &&
           validID(proposal.find("participationId")) && validSubject(proposal.find("subjectId")) &&
           oneOf(proposal.find("role"), {"contribution", "diagnosis", "advice", "context", "tool", "patch", "review",
                                         "verification", "takeover", "main-responsible"}) &&
           validInt(proposal.find("scopeVersion"), 1, 1) && trimmed(proposal, "agreedScope", kMaxScope) &&
           (!proposal.find("applicationId") || validID(proposal.find("applicationId")));
}

bool validDelivery(Value& event) {
    if (!validFactReference(event.find("resultRef")) || !trimmed(event, "summary", kMaxReason)) return false;
    const Value* interventions = event.find("interventionRefs");
    const Value* evidence = event.find("evidenceRefs");
    if (interventions == nullptr || !interventions->isArray() || interventions->array().size() > kMaxRefs ||
        evidence == nullptr || !evidence->isArray() || evidence->array().size() > kMaxRefs)
        return false;
    for (const Value& ref : interventions->array())
        if (!validFactReference(&ref)) return false;
    for (const Value& ref : evidence->array())
        if (!(ref.isString() ? validID(&ref) : validFactReference(&ref))) return false;
    return true;
}

bool validEvent(Value& event) {
    if (!validInt(event.find("expectedParticipationVersion"), 1)) return false;
    const Value* kind = event.find("kind");
    if (kind == nullptr || !kind->isString()) return false;
    const std::string& k = kind->string();
    auto set = [&](Names required, Names optional = {}) {
        Value view = event;
        for (std::string_view common : {"eventId", "expectedParticipationVersion", "kind"}) {
            if (!view.find(common)) return false;
            view.object().erase(std::string(common));
        }
        return exact(view, required, optional);
    };
    if (k == "accept")
        return validID(event.find("deliveryId")) && trimmed(event, "summary", kMaxReason) &&
               set({"deliveryId", "summary"});
    if (k == "deliver")
        return validDelivery(event) && set({"resultRef", "interventionRefs", "evidenceRefs", "summary"});
    if (k == "confirm") return validInt(event.find("scopeVersion"), 1) && set({"scopeVersion"});
    if (k == "dispute" || k == "decline" || k == "withdraw") return trimmed(event, "reason", kMaxReason) && set({"reason"});
    if (k == "propose-scope")
        return validInt(event.find("scopeVersion"), 1) && trimmed(event, "agreedScope", kMaxScope) &&
               trimmed(event, "reason", kMaxReason) && set({"scopeVersion", "agreedScope", "reason"});
    if (k == "confirm-scope" || k == "confirm-resolution") return validID(event.find("proposalId")) && set({"proposalId"});
    if (k == "decline-scope")
        return validID(event.find("proposalId")) && trimmed(event, "reason", kMaxReason) &&
               set({"proposalId", "reason"});
    if (k == "propose-resolution")
        return trimmed(event, "summary", kMaxReason) && oneOf(event.find("outcome"), {"close", "resume-work"}) &&
               set({"summary", "outcome"});
    if (k == "requester-feedback")
        return oneOf(event.find("descriptionClarity"), {"clear", "partly-clear", "unclear"}) &&
               trimmed(event, "note", kMaxReason) && validBool(event.find("scopeMatched")) &&
               (!event.find("supersedes") || validID(event.find("supersedes"))) &&
               (!event.find("reason") || trimmed(event, "reason", kMaxReason)) &&
               set({"descriptionClarity", "scopeMatched", "note"}, {"supersedes", "reason"});
    return false;
}

}  // namespace

bool parseParticipation(Value& payload, bool proposal) {
    if (!validID(payload.find("eventId"))) return false;
    return proposal ? validProposal(payload) : validEvent(payload);
}

}  // namespace nimbra::taskmaterials
