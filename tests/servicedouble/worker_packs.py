"""Worker Packs in the service double: the Pack manifest read, PackUse events
and their receipts.

State lives in double.state["workerPacks"]; tests seed and read it through
/control/state, and the routes answer only once it is seeded:
  manifests   {manifestId: reply}: the answer of /v2/builders/pack/manifest for
              that manifest (delist or flag one by changing its reply)
  uses        {operationId: {payloadHash, payloadJson, consentId, subjectId}}:
              the events that took effect
  events      [operationId, ...] in the order events took effect
  rejections  [{status, error}, ...]: the next events answer these, oldest
              first, without taking effect
  receipt     members merged into every receipt answer (to break it on demand)
An event needs an active consent of the caller for exactly its bytes:
action "builder.publish", objectId the event's operationId and payloadHash
the SHA-256 of payloadJson. Every call here runs under double.lock.
"""

import hashlib
import json

from json_body import json_object

MANIFEST = "/v2/builders/pack/manifest"
EVENTS = "/v2/builders/pack-uses/events"
RECEIPT = "/v2/builders/pack-uses/receipt"
PATHS = (MANIFEST, EVENTS, RECEIPT)


def handles(double, path):
    """Whether this module answers the path: only once a test seeded its state,
    so that other suites keep the catch-all answers of these paths."""
    return path.partition("?")[0] in PATHS and "workerPacks" in double.state


def fresh_worker_packs():
    return {"manifests": {}, "uses": {}, "events": [], "rejections": [], "receipt": {}}


def state_of(double):
    return double.state.setdefault("workerPacks", fresh_worker_packs())


def route(double, subject, path, body):
    state = state_of(double)
    request, refused = json_object(body)
    if refused is not None:
        return refused
    if path == MANIFEST:
        if set(request) != {"builderId", "manifestId", "manifestHash"}:
            return 400, {"error": "invalid_builder_query"}
        reply = state["manifests"].get(request["manifestId"])
        if reply is None:
            return 404, {"error": "builder_manifest_not_found"}
        return 200, reply
    if path == RECEIPT:
        if set(request) != {"operationId", "payloadHash"}:
            return 400, {"error": "invalid_builder_query"}
        use = state["uses"].get(request["operationId"])
        answer = {"operationId": request["operationId"], "state": "absent", "currentReadPermissionConfirmed": False}
        if use is not None and use["subjectId"] == subject:
            answer.update({"state": "acknowledged", "payloadHash": use["payloadHash"]})
        answer.update(state["receipt"])
        return 200, answer
    if set(request) != {"consentId", "payloadJson"} or not isinstance(request["payloadJson"], str):
        return 400, {"error": "invalid_builder_query"}
    if state["rejections"]:
        rejection = state["rejections"].pop(0)
        return int(rejection["status"]), {"error": rejection["error"]}
    try:
        event = json.loads(request["payloadJson"])
    except ValueError:
        return 400, {"error": "invalid_builder_query"}
    consent = double.state.get("consents", {}).get(request["consentId"])
    payload_hash = hashlib.sha256(request["payloadJson"].encode("utf-8")).hexdigest()
    if consent is None or consent["status"] != "active":
        return 403, {"error": "consent_required"}
    intent = consent["intent"]
    if intent["subjectId"] != subject or intent["action"] != "builder.publish" \
            or intent["objectId"] != event.get("operationId") or intent["payloadHash"] != payload_hash:
        return 403, {"error": "consent_mismatch"}
    operation = event["operationId"]
    stored = state["uses"].get(operation)
    if stored is not None and stored["payloadHash"] != payload_hash:
        return 409, {"error": "pack_use_conflict"}
    if stored is None:
        state["uses"][operation] = {"payloadHash": payload_hash, "payloadJson": request["payloadJson"],
                                    "consentId": request["consentId"], "subjectId": subject}
        state["events"].append(operation)
    return 200, {"operationId": operation, "state": "acknowledged"}
