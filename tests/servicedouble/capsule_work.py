"""Capsule publications and uses in the service double: the one send of a
prepared operation (POST /v2/capsules/events for a publication,
/v2/capsules/uses for the other actions) and its receipt
(POST /v2/capsules/receipt).

A send is applied only when its consentId names an active consent (kept by the
consent routes in double.state["consents"]) whose intent signs the SHA-256 of
the sent payloadJson and names the payload's id as its objectId; anything else
is 409 consent_mismatch. Operations are kept by their payload id with the hash
of their payloadJson; a repeat of the same bytes applies nothing and is
counted. State lives in double.state["capsuleWork"], seeded and read through
/control/state:
  operations  {operationId: {"type", "payloadHash", "payloadJson", "consentId"}}
  repeats     the number of repeated sends
  receipts    {operationId: an answer the receipt query gives instead}
A path with an answer seeded through /control/answer is answered as seeded
instead. Every call here runs under double.lock.
"""

import hashlib
import json

SENDS = {"/v2/capsules/events": "publication", "/v2/capsules/uses": "use"}
PATHS = set(SENDS) | {"/v2/capsules/receipt"}


def fresh_capsule_work():
    return {"operations": {}, "repeats": 0, "receipts": {}}


def _state(double):
    return double.state.setdefault("capsuleWork", fresh_capsule_work())


def _send(double, kind, request):
    if not isinstance(request, dict) or set(request) != {"consentId", "payloadJson"} \
            or not isinstance(request["payloadJson"], str):
        return 400, {"error": "capsule_send_invalid"}
    try:
        payload = json.loads(request["payloadJson"])
    except ValueError:
        return 400, {"error": "invalid_capsule_v2_payload"}
    payload_hash = hashlib.sha256(request["payloadJson"].encode("utf-8")).hexdigest()
    consent = double.state.get("consents", {}).get(request["consentId"])
    intent = consent["intent"] if consent else {}
    if consent is None or consent["status"] != "active" or intent.get("payloadHash") != payload_hash \
            or not isinstance(payload, dict) or intent.get("objectId") != payload.get("id"):
        return 409, {"error": "consent_mismatch"}
    state = _state(double)
    operation = state["operations"].get(payload["id"])
    if operation is not None:
        if operation["payloadHash"] != payload_hash:
            return 409, {"error": "capsule_operation_conflict"}
        state["repeats"] += 1
    else:
        state["operations"][payload["id"]] = {"type": kind, "payloadHash": payload_hash,
                                              "payloadJson": request["payloadJson"],
                                              "consentId": request["consentId"]}
    return 200, {"operationId": payload["id"], "state": "accepted"}


def _receipt(double, request):
    if not isinstance(request, dict) or set(request) != {"type", "operationId", "payloadHash"}:
        return 400, {"error": "invalid_capsule_receipt"}
    state = _state(double)
    seeded = state["receipts"].get(request["operationId"])
    if seeded is not None:
        return 200, seeded
    answer = {"type": request["type"], "operationId": request["operationId"], "payloadHash": request["payloadHash"]}
    operation = state["operations"].get(request["operationId"])
    if operation is None or operation["type"] != request["type"]:
        answer["state"] = "absent"
    elif operation["payloadHash"] != request["payloadHash"]:
        answer["state"] = "conflict"
    else:
        answer["state"] = "acknowledged"
    return 200, answer


def route(double, path, body):
    try:
        request = json.loads(body)
    except ValueError:
        return 400, {"error": "invalid_json"}
    if path in SENDS:
        return _send(double, SENDS[path], request)
    return _receipt(double, request)
