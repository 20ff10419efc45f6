"""Watch controls and the notification inbox in the service double.

Watch controls (POST /v2/watch-controls/register|takeover|read|query|receipt|stop)
keep one control record per watch id and one receipt per operation id in
double.state["watchControls"]:
  watches         {watchId: {watchId, subjectId, roomId, agentGrantId, purpose, expiresAt, taskId?,
                              state, bindingId, revision, lastCursor}}
  receipts        {operationId: receipt answer}; the same operation id with another body is refused
  absentReceipts  how many of the next receipt reads answer absent whatever was stored
A write checks the revision and grant it names; register and takeover bind the
watch to the calling session's device binding.

Notifications (POST /v2/notifications/query and /v2/notifications/presentation/claim)
live in double.state["notifications"]:
  items           [{id, subjectId?, interruptiveEligible, quiet, read, presented, object, ...}]
  claims          {notificationId: {deliveryClientId, claimId, leaseUntil (epoch seconds)}}
  leaseSeconds    length of a claim (default 300; negative gives an expired leaseUntil)
  calls           [{"path", "body"}] every query and claim in arrival order
A claim of a quiet item answers claimed false with quiet true; an item held by
another live claim answers claimed false; a claim by the same client and claim
id renews it.
Every call here runs under double.lock.
"""

import datetime
import hashlib
import json

from json_body import json_object

WATCH_PREFIX = "/v2/watch-controls/"
WATCH_PATHS = tuple(WATCH_PREFIX + action for action in ("register", "takeover", "read", "query", "receipt", "stop"))
NOTIFICATION_PATHS = ("/v2/notifications/query", "/v2/notifications/presentation/claim")
PATHS = WATCH_PATHS + NOTIFICATION_PATHS


def fresh_watch_controls():
    return {"watches": {}, "receipts": {}, "absentReceipts": 0}


def fresh_notifications():
    return {"items": [], "claims": {}, "leaseSeconds": 300, "calls": []}


def binding_of(double, authorization):
    digest = hashlib.sha256(authorization[len("Bearer "):].encode("utf-8")).hexdigest()
    session = double.sessions["sessions"].get(digest) or {}
    return session.get("bindingId", "")


def request_hash(body):
    return hashlib.sha256(json.dumps(body, separators=(",", ":"), ensure_ascii=False).encode("utf-8")).hexdigest()


def stamp(seconds):
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def record(state, operation, body, watch, extra=None):
    answer = {"operationId": operation, "requestHash": request_hash(body), "state": "recorded", "watch": dict(watch)}
    if extra:
        answer.update(extra)
    state["receipts"][operation] = answer
    return 200, answer


def watch_write(state, subject, binding, action, body):
    operation = body.get("operationId")
    earlier = state["receipts"].get(operation)
    if earlier is not None:
        if earlier["requestHash"] != request_hash(body):
            return 409, {"error": "watch_operation_conflict"}
        return 200, earlier
    watch_id = body.get("watchId")
    watch = state["watches"].get(watch_id)
    if action == "register":
        if watch is not None:
            return 409, {"error": "watch_already_registered"}
        watch = {"watchId": watch_id, "subjectId": subject, "roomId": body.get("roomId"),
                 "agentGrantId": body.get("agentGrantId"), "purpose": body.get("purpose"),
                 "expiresAt": body.get("expiresAt"), "state": "active", "bindingId": binding, "revision": 1,
                 "lastCursor": "0"}
        if body.get("taskId"):
            watch["taskId"] = body["taskId"]
        state["watches"][watch_id] = watch
        return record(state, operation, body, watch)
    if watch is None or watch["subjectId"] != subject:
        return 404, {"error": "watch_not_found"}
    if watch["revision"] != body.get("expectedRevision") or watch["agentGrantId"] != body.get("expectedGrantId"):
        return 409, {"error": "watch_revision_conflict"}
    if action == "takeover":
        if body.get("targetBindingId") != binding:
            return 409, {"error": "watch_target_device_required"}
        watch.update({"bindingId": binding, "agentGrantId": body.get("newGrantId"), "revision": watch["revision"] + 1,
                      "state": "active"})
        return record(state, operation, body, watch)
    revoked = watch["agentGrantId"]
    watch.update({"state": "stopped", "revision": watch["revision"] + 1})
    return record(state, operation, body, watch, {"receipt": {"agentGrantId": revoked}})


def watch_route(double, subject, binding, action, request):
    state = double.state.setdefault("watchControls", fresh_watch_controls())
    if action in ("register", "takeover", "stop"):
        return watch_write(state, subject, binding, action, request)
    if action == "read":
        watch = state["watches"].get(request.get("watchId"))
        if watch is None or watch["subjectId"] != subject:
            return 404, {"error": "watch_not_found"}
        return 200, {"watch": dict(watch)}
    if action == "query":
        after = request.get("after")
        limit = request.get("limit", 20)
        ids = sorted(w for w, watch in state["watches"].items() if watch["subjectId"] == subject)
        if after is not None:
            ids = [w for w in ids if w > after]
        page = ids[:limit]
        return 200, {"items": [dict(state["watches"][w]) for w in page],
                     "next": page[-1] if len(ids) > limit else None}
    if state["absentReceipts"] > 0:
        state["absentReceipts"] -= 1
        return 200, {"state": "absent"}
    answer = state["receipts"].get(request.get("operationId"))
    if answer is None or answer["requestHash"] != request.get("requestHash"):
        return 200, {"state": "absent"}
    return 200, answer


def notification_route(double, subject, path, request):
    state = double.state.setdefault("notifications", fresh_notifications())
    state["calls"].append({"path": path, "body": request})
    mine = [item for item in state["items"] if item.get("subjectId", subject) == subject]
    if path.endswith("/query"):
        if set(request) != {"limit", "unreadOnly"}:
            return 400, {"error": "invalid_notification_query"}
        items = [item for item in mine if not (request["unreadOnly"] and item.get("read"))]
        return 200, {"items": [{k: v for k, v in item.items() if k != "subjectId"} for item in items][:request["limit"]]}
    if set(request) != {"id", "deliveryClientId", "claimId"}:
        return 400, {"error": "invalid_notification_claim"}
    notification = request["id"]
    item = next((item for item in mine if item.get("id") == notification), None)
    if item is None:
        return 404, {"error": "notification_not_found"}
    if item.get("quiet"):
        return 200, {"id": notification, "claimed": False, "quiet": True, "presented": bool(item.get("presented"))}
    now = double.now()
    held = state["claims"].get(notification)
    if held and held["leaseUntil"] > now and (held["deliveryClientId"], held["claimId"]) != (
            request["deliveryClientId"], request["claimId"]):
        return 200, {"id": notification, "claimed": False, "quiet": False, "presented": False}
    lease = now + int(state.get("leaseSeconds", 300))
    state["claims"][notification] = {"deliveryClientId": request["deliveryClientId"], "claimId": request["claimId"],
                                     "leaseUntil": lease}
    return 200, {"id": notification, "claimed": True, "quiet": False, "presented": False,
                 "claimId": request["claimId"], "leaseUntil": stamp(lease)}


def route(double, subject, authorization, path, body: bytes):
    request, refused = json_object(body)
    if refused is not None:
        return refused
    if path in WATCH_PATHS:
        return watch_route(double, subject, binding_of(double, authorization), path[len(WATCH_PREFIX):], request)
    return notification_route(double, subject, path, request)
