"""Task publication in the service double: POST /v2/tasks with a consent and
the exact payload text.

With the state switch `checkTaskConsents` true (set through /control/state),
a publication needs an active consent the double signed whose payloadHash is
the SHA-256 of the payloadJson text as sent. It creates the task at version 1
and keeps the operation by its id; the same operation sent again answers the
same receipt, other bytes under the same id a conflict. The applied
publication is also a task event of the task, so the task receipt finds it.
Without the switch the path answers as any seeded path does.
"""

import hashlib
import json

PATH = "/v2/tasks"


def sha256_hex(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def enabled(double):
    return bool(double.state.get("checkTaskConsents"))


def publish(double, body):
    """(status, answer) of one publication; runs under double.lock."""
    try:
        request = json.loads(body)
    except ValueError:
        return 400, {"error": "invalid_json"}
    if not isinstance(request, dict) or set(request) != {"consentId", "payloadJson"} \
            or not isinstance(request["payloadJson"], str):
        return 400, {"error": "task_request_invalid"}
    payload_hash = sha256_hex(request["payloadJson"])
    consent = double.state.get("consents", {}).get(request["consentId"])
    if consent is None or consent["status"] != "active" or consent["intent"].get("payloadHash") != payload_hash:
        return 403, {"error": "consent_invalid"}
    try:
        payload = json.loads(request["payloadJson"])
    except ValueError:
        return 400, {"error": "invalid_task_payload"}
    if not isinstance(payload, dict) or not isinstance(payload.get("operationId"), str) \
            or not isinstance(payload.get("taskId"), str):
        return 400, {"error": "invalid_task_payload"}
    operations = double.state.setdefault("taskOperations", {})
    operation_id, task_id = payload["operationId"], payload["taskId"]
    known = operations.get(operation_id)
    if known is not None:
        if known["payloadHash"] != payload_hash:
            return 409, {"error": "operation_conflict"}
        return 200, dict(known["receipt"])
    tasks = double.state.setdefault("tasks", {})
    if task_id in tasks:
        return 409, {"error": "task_exists"}
    tasks[task_id] = {"version": 1, "operationId": operation_id}
    receipt = {"taskId": task_id, "eventId": operation_id, "version": 1, "payloadHash": payload_hash}
    operations[operation_id] = {"payloadHash": payload_hash, "taskId": task_id, "receipt": receipt}
    double.state["taskEvents"].setdefault(task_id, {})[payload_hash] = operation_id
    return 200, dict(receipt)


def receipt(double, request, event_id):
    """The task receipt: the request's taskId, eventId and payloadHash echoed;
    acknowledged with the task's version when applied, conflict when the
    operation id holds other bytes, else absent. Runs under double.lock."""
    task_id, payload_hash = request.get("taskId"), request.get("payloadHash")
    answer = {"taskId": task_id, "payloadHash": payload_hash}
    if "eventId" in request:
        answer["eventId"] = request["eventId"]
    known = double.state.get("taskOperations", {}).get(request.get("eventId"))
    if known is not None and (known["payloadHash"] != payload_hash or known["taskId"] != task_id):
        answer["state"] = "conflict"
        return 200, answer
    if event_id is None:
        answer["state"] = "absent"
        return 200, answer
    answer.setdefault("eventId", event_id)
    answer["state"] = "acknowledged"
    answer["version"] = double.state.get("tasks", {}).get(task_id, {}).get("version", 1)
    return 200, answer


def write_kind(method, path):
    """The help write a POST path names, or None: task-event, participation-propose,
    participation-event, context-grant or context-event."""
    if method != "POST":
        return None
    parts = path.split("/")
    if len(parts) == 5 and parts[1:3] == ["v2", "tasks"] and parts[4] in ("events", "participations"):
        return "task-event" if parts[4] == "events" else "participation-propose"
    if len(parts) == 5 and parts[1:3] == ["v2", "participations"] and parts[4] == "events":
        return "participation-event"
    if path == "/v2/context/grants":
        return "context-grant"
    if len(parts) == 5 and parts[1:3] == ["v2", "context"] and parts[4] == "events":
        return "context-event"
    return None


CONTEXT_STATES = {"accept": "accepted", "decline": "declined", "revoke": "revoked"}


def write(double, kind, path, body):
    """(status, answer) of one help write under a consent the double signed:
    applied once per event id, the same bytes answering the same receipt,
    other bytes a conflict. Runs under double.lock."""
    try:
        request = json.loads(body)
    except ValueError:
        return 400, {"error": "invalid_json"}
    if not isinstance(request, dict) or set(request) != {"consentId", "payloadJson"} \
            or not isinstance(request["payloadJson"], str):
        return 400, {"error": "write_request_invalid"}
    payload_hash = sha256_hex(request["payloadJson"])
    consent = double.state.get("consents", {}).get(request["consentId"])
    action = "context.grant" if kind.startswith("context-") else "assistance.publish"
    if consent is None or consent["status"] != "active" or consent["intent"].get("payloadHash") != payload_hash \
            or consent["intent"].get("action") != action:
        return 403, {"error": "consent_invalid"}
    try:
        payload = json.loads(request["payloadJson"])
    except ValueError:
        return 400, {"error": "invalid_payload"}
    event = payload.get("event") if isinstance(payload.get("event"), dict) else payload
    event_id = next((event[k] for k in ("operationId", "eventId", "id") if event.get(k) is not None), None)
    parts = path.split("/")
    writes = double.state.setdefault("helpWrites", {})
    known = writes.get(event_id)
    if known is not None:
        if known["payloadHash"] != payload_hash:
            return 409, {"error": "operation_conflict"}
        return 200, dict(known["receipt"])
    if kind.startswith("context-"):
        grant_id = payload.get("id") if kind == "context-grant" else parts[3]
        state = "recorded-awaiting-recipient-acceptance" if kind == "context-grant" \
            else CONTEXT_STATES.get(payload.get("kind"), "acknowledged")
        receipt = {"grantId": grant_id, "eventId": event_id, "state": state}
    else:
        participations = double.state.setdefault("participations", {})
        if kind == "participation-event":
            task_id = participations.get(parts[3], payload.get("taskId"))
        else:
            task_id = parts[3]
        task = double.state.setdefault("tasks", {}).setdefault(task_id, {"version": 1})
        task["version"] += 1
        receipt = {"taskId": task_id, "eventId": event_id, "version": task["version"]}
        if kind == "participation-propose":
            participations[payload.get("participationId")] = task_id
            receipt["participationId"] = payload.get("participationId")
        elif kind == "participation-event":
            receipt["participationId"] = parts[3]
        double.state["taskEvents"].setdefault(task_id, {})[payload_hash] = event_id
    writes[event_id] = {"payloadHash": payload_hash, "receipt": receipt}
    return 200, dict(receipt)


def context_receipt(double, body):
    """The context receipt: grantId, eventId and payloadHash echoed; acknowledged
    when that write was applied, conflict under other bytes, else absent. Runs under double.lock."""
    try:
        request = json.loads(body)
    except ValueError:
        return 400, {"error": "invalid_json"}
    if not isinstance(request, dict):
        return 400, {"error": "receipt_invalid"}
    answer = {name: request.get(name) for name in ("grantId", "eventId", "payloadHash")}
    known = double.state.get("helpWrites", {}).get(request.get("eventId"))
    if known is None:
        answer["state"] = "absent"
    elif known["payloadHash"] != request.get("payloadHash"):
        answer["state"] = "conflict"
    else:
        answer["state"] = "acknowledged"
    return 200, answer
