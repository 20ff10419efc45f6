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
