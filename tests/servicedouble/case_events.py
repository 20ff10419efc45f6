"""Case events in the service double: the receipt of one event and the post of
a participant-reported Result event under the caller's consent.

State lives in double.state["caseEvents"]; tests seed and read it through
/control/state, and the routes answer only once it is seeded:
  events   {eventId: {caseId, payloadHash, payloadJson, consentId, subjectId, version}}:
           the events that took effect; a receipt of one answers "acknowledged"
  order    [eventId, ...] in the order events took effect
  receipt  members merged into every receipt answer; a member set to null is
           removed (to break the answer on demand)
  answer   the same for every answer of an event post
An event needs an active consent of the caller for exactly its bytes: action
"case.teaser.publish", objectId the eventId and payloadHash the SHA-256 of
payloadJson. A repeated event of the same bytes is answered again without
taking effect twice. Every call here runs under double.lock.
"""

import hashlib
import json

from json_body import json_object

EVENTS = "/v2/cases/events"
RECEIPT = "/v2/cases/events/receipt"
PATHS = (EVENTS, RECEIPT)


def handles(double, path):
    """Whether this module answers the path: only once a test seeded its state,
    so that other suites keep the catch-all answers of these paths."""
    return path.partition("?")[0] in PATHS and "caseEvents" in double.state


def fresh_case_events():
    return {"events": {}, "order": [], "receipt": {}, "answer": {}}


def bent(answer, changes):
    for name, value in changes.items():
        if value is None:
            answer.pop(name, None)
        else:
            answer[name] = value
    return answer


def route(double, subject, path, body):
    state = double.state.setdefault("caseEvents", fresh_case_events())
    request, refused = json_object(body)
    if refused is not None:
        return refused
    if path == RECEIPT:
        if set(request) != {"caseId", "eventId", "payloadHash"}:
            return 400, {"error": "invalid_case_event_query"}
        stored = state["events"].get(request["eventId"])
        answer = {"caseId": request["caseId"], "eventId": request["eventId"], "payloadHash": request["payloadHash"],
                  "authority": "accepted-operation-only", "currentAccessGranted": False, "state": "absent",
                  "caseVersion": None, "verification": "not-provided", "acceptance": "not-provided",
                  "resolution": "separate"}
        if stored is not None and stored["subjectId"] == subject and stored["caseId"] == request["caseId"]:
            answer.update({"state": "acknowledged", "payloadHash": stored["payloadHash"],
                           "caseVersion": stored["version"]})
        return 200, bent(answer, state["receipt"])
    if set(request) != {"consentId", "payloadJson"} or not isinstance(request["payloadJson"], str):
        return 400, {"error": "invalid_case_event"}
    try:
        event = json.loads(request["payloadJson"])
    except ValueError:
        return 400, {"error": "invalid_case_event"}
    if not isinstance(event, dict) or not isinstance(event.get("expectedVersion"), int):
        return 400, {"error": "invalid_case_event"}
    consent = double.state.get("consents", {}).get(request["consentId"])
    payload_hash = hashlib.sha256(request["payloadJson"].encode("utf-8")).hexdigest()
    if consent is None or consent["status"] != "active":
        return 403, {"error": "consent_required"}
    intent = consent["intent"]
    if intent["subjectId"] != subject or intent["action"] != "case.teaser.publish" \
            or intent["objectId"] != event.get("eventId") or intent["payloadHash"] != payload_hash:
        return 403, {"error": "consent_mismatch"}
    event_id = event["eventId"]
    stored = state["events"].get(event_id)
    if stored is not None and stored["payloadHash"] != payload_hash:
        return 409, {"error": "case_event_conflict"}
    if stored is None:
        stored = {"caseId": event.get("caseId"), "payloadHash": payload_hash, "payloadJson": request["payloadJson"],
                  "consentId": request["consentId"], "subjectId": subject, "version": event["expectedVersion"] + 1}
        state["events"][event_id] = stored
        state["order"].append(event_id)
    answer = {"caseId": stored["caseId"], "eventId": event_id, "version": stored["version"],
              "caseVersion": stored["version"], "objectRef": {"id": event_id, "version": 1},
              "claimAuthority": "participant-reported", "verification": "not-provided",
              "acceptance": "not-provided", "resolution": "separate"}
    return 200, bent(answer, state["answer"])
