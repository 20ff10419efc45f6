"""Contacts in the service double: reading one contact
(GET /v2/contacts/<contactId>) and applying one contact event
(POST /v2/contacts with {consentId, payloadJson}).

An event is applied only when its consentId names an active consent (kept by
the consent routes in double.state["consents"]) whose intent signs the SHA-256
of the sent payloadJson and names the payload's operationId as its objectId;
anything else is 409 consent_mismatch. Events are idempotent per operationId:
a repeat of the same bytes applies nothing, is counted and answers as before;
other bytes under a known operationId are 409 contact_operation_conflict. A
"send" opens a new contact at revision 1 (expectedRevision 0); an answer
("accept", "decline", "withdraw") needs the contact in state "sent", the
expected revision and the caller in the acting role (the recipient, or the
initiator for a withdrawal). The caller is the identity of the live session.
State lives in double.state["contacts"], seeded and read through
/control/state:
  contacts    {contactId: {"contactId", "initiatorId", "recipientId", "state",
               "revision", "purpose", "events": [...]}}
  operations  {operationId: {"payloadHash", "answer"}}
  repeats     the number of repeated sends
  hideEvents  when true, a read answers every contact with no events
A method and path with an answer seeded through /control/answer is answered
as seeded instead. Every call here runs under double.lock.
"""

import copy
import hashlib
import json

from account_work import session_subject

SEND = "/v2/contacts"
READ_PREFIX = "/v2/contacts/"
ANSWERS = {"accept": "accepted", "decline": "declined", "withdraw": "withdrawn"}


def handles(command, path):
    return (command == "POST" and path == SEND) or (command == "GET" and path.startswith(READ_PREFIX))


def _state(double):
    state = double.state.setdefault("contacts", {})
    for name, empty in (("contacts", {}), ("operations", {}), ("repeats", 0), ("hideEvents", False)):
        state.setdefault(name, empty)
    return state


def _read(double, contact_id):
    state = _state(double)
    contact = state["contacts"].get(contact_id)
    if contact is None:
        return 404, {"error": "contact_not_found"}
    answer = copy.deepcopy(contact)
    if state["hideEvents"]:
        answer["events"] = []
    return 200, answer


def _event(payload, subject, revision):
    event = {"kind": payload["kind"], "operationId": payload["operationId"], "subjectId": subject,
             "revision": revision, "contentUnavailable": False, "note": payload.get("note", "")}
    if payload["kind"] == "send":
        event["roomTitle"] = payload.get("roomTitle")
    return event


def _apply(double, subject, payload):
    state = _state(double)
    contacts = state["contacts"]
    contact_id = payload.get("contactId")
    expected = payload.get("expectedRevision")
    if not isinstance(contact_id, str) or not isinstance(expected, int) or isinstance(expected, bool):
        return 400, {"error": "invalid_contact_request"}
    kind = payload.get("kind")
    if kind == "send":
        if contact_id in contacts:
            return 409, {"error": "contact_exists"}
        if expected != 0:
            return 409, {"error": "contact_revision_conflict"}
        contacts[contact_id] = {"contactId": contact_id, "initiatorId": subject,
                                "recipientId": payload.get("recipientId"), "state": "sent", "revision": 1,
                                "purpose": payload.get("purpose"), "events": [_event(payload, subject, 1)]}
        return 200, {"contactId": contact_id, "operationId": payload["operationId"], "revision": 1, "state": "sent"}
    if kind not in ANSWERS:
        return 400, {"error": "invalid_contact_request"}
    contact = contacts.get(contact_id)
    if contact is None:
        return 404, {"error": "contact_not_found"}
    if contact["revision"] != expected:
        return 409, {"error": "contact_revision_conflict"}
    if contact["state"] != "sent":
        return 409, {"error": "contact_state_conflict"}
    actor = contact["initiatorId"] if kind == "withdraw" else contact["recipientId"]
    if actor != subject:
        return 403, {"error": "contact_role_denied"}
    contact["revision"] += 1
    contact["state"] = ANSWERS[kind]
    contact["events"].append(_event(payload, subject, contact["revision"]))
    return 200, {"contactId": contact_id, "operationId": payload["operationId"], "revision": contact["revision"],
                 "state": contact["state"]}


def _send(double, subject, body):
    try:
        request = json.loads(body)
    except ValueError:
        return 400, {"error": "invalid_json"}
    if not isinstance(request, dict) or set(request) != {"consentId", "payloadJson"} \
            or not isinstance(request["payloadJson"], str):
        return 400, {"error": "contact_send_invalid"}
    try:
        payload = json.loads(request["payloadJson"])
    except ValueError:
        return 400, {"error": "invalid_contact_request"}
    if not isinstance(payload, dict) or not isinstance(payload.get("operationId"), str):
        return 400, {"error": "invalid_contact_request"}
    payload_hash = hashlib.sha256(request["payloadJson"].encode("utf-8")).hexdigest()
    consent = double.state.get("consents", {}).get(request["consentId"])
    intent = consent["intent"] if consent else {}
    if consent is None or consent["status"] != "active" or intent.get("payloadHash") != payload_hash \
            or intent.get("objectId") != payload["operationId"]:
        return 409, {"error": "consent_mismatch"}
    state = _state(double)
    operation = state["operations"].get(payload["operationId"])
    if operation is not None:
        if operation["payloadHash"] != payload_hash:
            return 409, {"error": "contact_operation_conflict"}
        state["repeats"] += 1
        return 200, operation["answer"]
    status, answer = _apply(double, subject, payload)
    if status == 200:
        state["operations"][payload["operationId"]] = {"payloadHash": payload_hash, "answer": answer}
    return status, answer


def route(double, authorization, command, path, body):
    subject, refused = session_subject(double, authorization)
    if refused is not None:
        return refused
    if command == "GET":
        return _read(double, path[len(READ_PREFIX):])
    return _send(double, subject, body)
