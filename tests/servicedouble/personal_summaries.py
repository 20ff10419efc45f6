"""Personal summaries in the service double (POST /v2/personal-summaries/...):
the owner's sync choice (preferences/read, preferences/save against the
expected revision), one owner-only cloud copy per summary kept by put
(idempotent per versionId; a base revision behind the copy keeps the version
as a conflict), receipts by version, and the room sources of messages.

State lives in double.state["personalSummaries"]; tests seed and read it
through /control/state:
  preferences     {subjectId: {revision, endpoint, enabled, roomIds, includeExisting, enabledSince}}
  copies          {"<subjectId>/<summaryId>": {summaryId, roomId, revision, current, conflicts}}
  versions        {versionId: {subjectId, summaryId, operation}}: every version a put kept
  sources         {"<messageId>:<revision>": {available, temporarilyUnavailable}}; unseeded ones are available
  absentReceipts  how many of the next receipts answer absent whatever was stored
  puts            [versionId, ...] in the order puts took effect
  saves           [save body, ...] in the order saves took effect
  deletes         [{summaryId, revision}, ...] in the order deletions took effect
get answers the cloud view (a summary never stored has revision 0, no room,
no current version and no conflicts); a version whose sources include one
seeded temporarilyUnavailable carries sourcesTemporarilyUnavailable. delete
takes the revision get reported and leaves the copy with a deleted current
version; list pages the current copies by summaryId (after, limit 1 to 20).
Every call here runs under double.lock.
"""

import datetime

from json_body import json_object

PREFIX = "/v2/personal-summaries/"
ACTIONS = ("preferences/read", "preferences/save", "put", "receipt", "sources", "get", "delete", "list")
PATHS = tuple(PREFIX + action for action in ACTIONS)
SAVE_MEMBERS = {"endpoint", "expectedRevision", "enabled", "roomIds", "includeExisting"}
PUT_MEMBERS = {"versionId", "summaryId", "roomId", "baseRevision", "preferenceRevision", "content",
               "resolveVersionIds"}


def fresh_personal_summaries():
    return {"preferences": {}, "copies": {}, "versions": {}, "sources": {}, "absentReceipts": 0, "puts": [],
            "saves": []}


def is_integer(value):
    return isinstance(value, int) and not isinstance(value, bool)


def timestamp(double):
    return datetime.datetime.fromtimestamp(double.now(), datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def preference(double, state, subject):
    """The stored choice; without one, revision 0 at the service's own origin."""
    stored = state["preferences"].get(subject)
    if stored is None:
        return {"revision": 0, "endpoint": double.endpoint, "enabled": False, "roomIds": None,
                "includeExisting": True, "enabledSince": None}
    return dict(stored)


def view(copy):
    return {"summaryId": copy["summaryId"], "roomId": copy["roomId"], "revision": copy["revision"],
            "audience": "owner-only", "sharedToRoom": False, "current": copy["current"],
            "conflicts": list(copy["conflicts"])}


def save(double, state, subject, request):
    if set(request) != SAVE_MEMBERS or not is_integer(request["expectedRevision"]) \
            or not isinstance(request["enabled"], bool) or not isinstance(request["includeExisting"], bool):
        return 400, {"error": "invalid_personal_summary_request"}
    held = preference(double, state, subject)
    if request["expectedRevision"] != held["revision"]:
        return 409, {"error": "summary_preference_conflict"}
    since = held["enabledSince"] if held["enabled"] else None
    if request["enabled"] and since is None:
        since = timestamp(double)
    changed = {"revision": held["revision"] + 1, "endpoint": request["endpoint"], "enabled": request["enabled"],
               "roomIds": request["roomIds"], "includeExisting": request["includeExisting"], "enabledSince": since}
    state["preferences"][subject] = changed
    state["saves"].append(request)
    return 200, dict(changed)


def put(double, state, subject, request):
    if set(request) != PUT_MEMBERS or not isinstance(request["content"], dict) \
            or not is_integer(request["baseRevision"]) or not is_integer(request["preferenceRevision"]) \
            or not isinstance(request["resolveVersionIds"], list):
        return 400, {"error": "invalid_personal_summary_request"}
    version_id = request["versionId"]
    key = subject + "/" + request["summaryId"]
    earlier = state["versions"].get(version_id)
    if earlier is not None:
        # The same version again: the copy as it stands, nothing applied twice.
        if earlier["subjectId"] != subject or earlier["summaryId"] != request["summaryId"]:
            return 409, {"error": "summary_version_conflict"}
        return 200, view(state["copies"][key])
    held = preference(double, state, subject)
    if not held["enabled"] or request["preferenceRevision"] != held["revision"]:
        return 409, {"error": "summary_sync_not_enabled"}
    copy = state["copies"].get(key)
    if copy is None:
        copy = {"summaryId": request["summaryId"], "roomId": request["roomId"], "revision": 0, "current": None,
                "conflicts": []}
        state["copies"][key] = copy
    if copy["roomId"] != request["roomId"]:
        return 409, {"error": "summary_room_conflict"}
    conflict = request["baseRevision"] < copy["revision"]
    copy["revision"] += 1
    version = {"summaryId": request["summaryId"], "roomId": request["roomId"], "versionId": version_id,
               "revision": copy["revision"], "state": "conflict" if conflict else "current",
               "content": request["content"], "updatedAt": timestamp(double)}
    if conflict:
        copy["conflicts"].append(version)
    else:
        resolved = set(request["resolveVersionIds"])
        copy["conflicts"] = [c for c in copy["conflicts"] if c["versionId"] not in resolved]
        copy["current"] = version
    state["versions"][version_id] = {"subjectId": subject, "summaryId": request["summaryId"],
                                     "operation": {"summaryId": request["summaryId"], "versionId": version_id,
                                                   "state": version["state"], "revision": copy["revision"]}}
    state["puts"].append(version_id)
    return 200, view(copy)


def receipt(state, subject, request):
    if set(request) != {"summaryId", "versionId"}:
        return 400, {"error": "invalid_personal_summary_request"}
    version_id = request["versionId"]
    absent = {"operationVersionId": version_id, "state": "absent"}
    if state["absentReceipts"] > 0:
        state["absentReceipts"] -= 1
        return 200, absent
    kept = state["versions"].get(version_id)
    if kept is None or kept["subjectId"] != subject or kept["summaryId"] != request["summaryId"]:
        return 200, absent
    copy = state["copies"][subject + "/" + request["summaryId"]]
    return 200, {"operationVersionId": version_id, "state": "committed", "operation": dict(kept["operation"]),
                 "summary": view(copy)}


def sources(state, request):
    if set(request) != {"roomId", "refs"} or not isinstance(request["refs"], list):
        return 400, {"error": "invalid_personal_summary_request"}
    items = []
    for ref in request["refs"]:
        if not isinstance(ref, dict):
            return 400, {"error": "invalid_personal_summary_request"}
        seeded = state["sources"].get("%s:%s" % (ref.get("messageId"), ref.get("revision")), {})
        items.append({"messageId": ref.get("messageId"), "revision": ref.get("revision"),
                      "available": bool(seeded.get("available", True)),
                      "temporarilyUnavailable": bool(seeded.get("temporarilyUnavailable", False))})
    return 200, {"items": items}


def version_refs(version):
    content = version.get("content") or {}
    for fragment in content.get("fragments") or []:
        for ref in fragment.get("sourceRefs") or []:
            yield ref
    for ref in content.get("keyMessageRefs") or []:
        yield ref


def checked_version(state, version):
    version = dict(version)
    if any(state["sources"].get("%s:%s" % (ref.get("messageId"), ref.get("revision")), {})
           .get("temporarilyUnavailable") for ref in version_refs(version)):
        version["sourcesTemporarilyUnavailable"] = True
    return version


def get(state, subject, request):
    if set(request) != {"summaryId"} or not isinstance(request["summaryId"], str):
        return 400, {"error": "invalid_personal_summary_request"}
    copy = state["copies"].get(subject + "/" + request["summaryId"])
    if copy is None:
        return 200, {"summaryId": request["summaryId"], "roomId": None, "revision": 0, "audience": "owner-only",
                     "sharedToRoom": False, "current": None, "conflicts": []}
    answer = view(copy)
    if answer["current"] is not None:
        answer["current"] = checked_version(state, answer["current"])
    answer["conflicts"] = [checked_version(state, c) for c in answer["conflicts"]]
    return 200, answer


def delete(double, state, subject, request):
    if set(request) != {"summaryId", "expectedRevision"} or not isinstance(request["summaryId"], str) \
            or not is_integer(request["expectedRevision"]):
        return 400, {"error": "invalid_personal_summary_request"}
    copy = state["copies"].get(subject + "/" + request["summaryId"])
    if copy is None:
        return 404, {"error": "summary_not_found"}
    if request["expectedRevision"] != copy["revision"]:
        return 409, {"error": "summary_revision_conflict"}
    copy["revision"] += 1
    current = copy["current"] or {}
    copy["current"] = {"summaryId": copy["summaryId"], "roomId": copy["roomId"],
                       "versionId": current.get("versionId", request["summaryId"]), "revision": copy["revision"],
                       "state": "deleted", "content": {}, "updatedAt": timestamp(double)}
    copy["conflicts"] = []
    state.setdefault("deletes", []).append({"summaryId": request["summaryId"], "revision": copy["revision"]})
    return 200, {"summaryId": request["summaryId"], "revision": copy["revision"], "state": "deleted"}


def list_copies(state, subject, request):
    if not set(request) <= {"after", "limit"} or not is_integer(request.get("limit", 10)) \
            or not 1 <= request.get("limit", 10) <= 20 or not isinstance(request.get("after", ""), str):
        return 400, {"error": "invalid_personal_summary_request"}
    after = request.get("after", "")
    owned = sorted((copy for key, copy in state["copies"].items() if key.startswith(subject + "/")
                    and copy["current"] is not None and copy["current"]["state"] == "current"),
                   key=lambda copy: copy["summaryId"])
    owned = [copy for copy in owned if copy["summaryId"] > after]
    page = owned[:request.get("limit", 10)]
    next_after = page[-1]["summaryId"] if len(owned) > len(page) else None
    return 200, {"items": [view(copy) for copy in page], "nextAfter": next_after}


def route(double, subject, path, body: bytes):
    state = double.state.setdefault("personalSummaries", fresh_personal_summaries())
    request, refused = json_object(body)
    if refused is not None:
        return refused
    action = path[len(PREFIX):]
    if action == "preferences/read":
        return 200, preference(double, state, subject)
    if action == "preferences/save":
        return save(double, state, subject, request)
    if action == "put":
        return put(double, state, subject, request)
    if action == "receipt":
        return receipt(state, subject, request)
    if action == "get":
        return get(state, subject, request)
    if action == "delete":
        return delete(double, state, subject, request)
    if action == "list":
        return list_copies(state, subject, request)
    return sources(state, request)
