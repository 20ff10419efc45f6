"""The account copies of conversation snapshots in the service double, and
the calls on owned copies of works (list, get, delete).

Snapshots: POST /v2/account-archives/status|create|chunk|complete and
list|get|export|delete|cleanup. State lives in double.state["accountArchives"];
tests seed and read it through /control/state:
  archives       {id: {accountId, originSubjectId, title, selection, state,
                  chunks {"<sequence>": content}, chunkCount, reason, joined}}
                 state is uploading, ready, deleted or expired (absent: no entry);
                 joined is the text complete put together, for tests to compare
  refuseCreate   [id]: create refused with archive_deleted
  forceAbsent    [id]: status answers absent whatever is stored
  expireDeleted  [id]: status answers deleted with reason "expired"
  effects        [{action, id}]: each create, complete and delete applied
Every call here runs under double.lock.
"""

from account_work import fresh_account_work, is_integer, status_document

EXPORT_BYTES = 2 * 1024 * 1024


def fresh_account_archives():
    return {"archives": {}, "refuseCreate": [], "forceAbsent": [], "expireDeleted": [], "effects": []}


def _state(double):
    return double.state.setdefault("accountArchives", fresh_account_archives())


def _invalid():
    return 400, {"error": "invalid_request"}


def _own(state, account, request):
    """The archive of the request's id held for account, or None."""
    if not isinstance(request.get("id"), str) or not request["id"]:
        return None
    archive = state["archives"].get(request["id"])
    return archive if archive is not None and archive["accountId"] == account else None


def document(archive_id, archive):
    answer = {"id": archive_id, "originSubjectId": archive["originSubjectId"], "visibility": "Private",
              "title": archive["title"], "selection": archive["selection"], "state": archive["state"]}
    if archive.get("chunkCount") is not None:
        answer["chunkCount"] = archive["chunkCount"]
    return answer


def status(double, subject, account, request):
    if set(request) != {"id"}:
        return _invalid()
    state = _state(double)
    archive_id = request["id"]
    archive = _own(state, account, request)
    if archive is None or archive_id in state["forceAbsent"]:
        return 200, {"id": archive_id, "state": "absent", "storedSequences": []}
    if archive_id in state["expireDeleted"]:
        return 200, {"id": archive_id, "state": "deleted", "storedSequences": [], "reason": "expired"}
    if archive["state"] in ("deleted", "expired"):
        answer = {"id": archive_id, "state": archive["state"], "storedSequences": []}
        if archive.get("reason"):
            answer["reason"] = archive["reason"]
        return 200, answer
    return 200, {"id": archive_id, "state": archive["state"],
                 "storedSequences": sorted(int(k) for k in archive["chunks"]),
                 "archive": document(archive_id, archive)}


def create(double, subject, account, request):
    if list(request) != ["id", "title", "selection", "uploadLevel", "includeFullConversation"] \
            or not isinstance(request["title"], str) or not isinstance(request["selection"], dict) \
            or request["uploadLevel"] != "conversation-archive" or request["includeFullConversation"] is not True:
        return _invalid()
    state = _state(double)
    archive_id = request["id"]
    if archive_id in state["refuseCreate"]:
        return 409, {"error": "archive_deleted"}
    archive = state["archives"].get(archive_id)
    if archive is not None:
        if archive["accountId"] != account:
            return 409, {"error": "archive_conflict"}
        if archive["state"] in ("deleted", "expired"):
            return 409, {"error": "archive_deleted"}
        return 200, document(archive_id, archive)
    archive = {"accountId": account, "originSubjectId": subject, "title": request["title"],
               "selection": request["selection"], "state": "uploading", "chunks": {}, "chunkCount": None,
               "reason": None, "joined": None}
    state["archives"][archive_id] = archive
    state["effects"].append({"action": "create", "id": archive_id})
    return 200, document(archive_id, archive)


def chunk(double, subject, account, request):
    if list(request) != ["id", "sequence", "content"] or not is_integer(request["sequence"]) \
            or request["sequence"] < 0 or not isinstance(request["content"], str):
        return _invalid()
    archive = _own(_state(double), account, request)
    if archive is None or archive["state"] != "uploading":
        return 409, {"error": "archive_not_uploading"}
    archive["chunks"][str(request["sequence"])] = request["content"]
    return 200, {"id": request["id"], "sequence": request["sequence"], "stored": True}


def complete(double, subject, account, request):
    if list(request) != ["id", "chunkCount"] or not is_integer(request["chunkCount"]) or request["chunkCount"] < 1:
        return _invalid()
    state = _state(double)
    archive = _own(state, account, request)
    if archive is None or archive["state"] not in ("uploading", "ready"):
        return 409, {"error": "archive_not_uploading"}
    count = request["chunkCount"]
    if sorted(int(k) for k in archive["chunks"]) != list(range(count)):
        return 409, {"error": "archive_chunks_missing"}
    if archive["state"] == "uploading":
        archive["joined"] = "".join(archive["chunks"][str(k)] for k in range(count))
        archive["state"] = "ready"
        archive["chunkCount"] = count
        state["effects"].append({"action": "complete", "id": request["id"]})
    return 200, document(request["id"], archive)


def _page(keys, request, default_limit):
    after = request.get("after", "")
    limit = request.get("limit", default_limit)
    if not isinstance(after, str) or not is_integer(limit) or limit < 1:
        return None, None
    keys = sorted(k for k in keys if k > after)
    page = keys[:limit]
    return page, (page[-1] if len(keys) > limit else None)


def archive_list(double, subject, account, request):
    if not set(request) <= {"after", "limit"}:
        return _invalid()
    state = _state(double)
    own = {k: v for k, v in state["archives"].items() if v["accountId"] == account}
    page, next_after = _page(own.keys(), request, 50)
    if page is None:
        return _invalid()
    return 200, {"items": [document(k, own[k]) for k in page], "nextAfter": next_after}


def archive_get(double, subject, account, request):
    if set(request) != {"id"}:
        return _invalid()
    archive = _own(_state(double), account, request)
    if archive is None:
        return 404, {"error": "archive_not_found"}
    return 200, document(request["id"], archive)


def archive_export(double, subject, account, request):
    if list(request) != ["id", "sequence"] or not is_integer(request["sequence"]) or request["sequence"] < 0:
        return _invalid()
    archive = _own(_state(double), account, request)
    if archive is None or archive["state"] != "ready":
        return 404, {"error": "archive_not_found"}
    data = archive["joined"].encode("utf-8")
    start = request["sequence"]
    end = min(start + EXPORT_BYTES, len(data))
    while end < len(data) and (data[end] & 0xC0) == 0x80:
        end -= 1
    return 200, {"id": request["id"], "sequence": start, "content": data[start:end].decode("utf-8", "replace"),
                 "nextSequence": end if end < len(data) else None}


def archive_delete(double, subject, account, request):
    if set(request) != {"id"}:
        return _invalid()
    state = _state(double)
    archive = _own(state, account, request)
    if archive is None:
        return 200, {"id": request["id"], "deleted": False}
    archive.update({"state": "deleted", "chunks": {}})
    state["effects"].append({"action": "delete", "id": request["id"]})
    return 200, {"id": request["id"], "deleted": True}


def archive_cleanup(double, subject, account, request):
    if request != {}:
        return _invalid()
    state = _state(double)
    gone = [k for k, v in state["archives"].items()
            if v["accountId"] == account and v["state"] in ("deleted", "expired")]
    for k in gone:
        del state["archives"][k]
    return 200, {"removed": len(gone)}


def _works(double):
    return double.state.setdefault("accountWork", fresh_account_work())


def work_list(double, subject, account, request):
    if not set(request) <= {"after", "limit"}:
        return _invalid()
    copies = {k.split("/", 1)[1]: v for k, v in _works(double)["copies"].items() if k.startswith(account + "/")}
    page, next_after = _page(copies.keys(), request, 20)
    if page is None:
        return _invalid()
    return 200, {"items": [status_document(account, w, copies[w]) for w in page], "nextAfter": next_after}


def work_get(double, subject, account, request):
    if set(request) != {"workId"} or not isinstance(request["workId"], str):
        return _invalid()
    copy = _works(double)["copies"].get(account + "/" + request["workId"])
    if copy is None:
        return 404, {"error": "account_work_not_found"}
    answer = status_document(account, request["workId"], copy)
    answer["data"] = copy.get("data")
    return 200, answer


def work_delete(double, subject, account, request):
    if set(request) != {"workId"} or not isinstance(request["workId"], str) or not request["workId"]:
        return _invalid()
    state = _works(double)
    work = request["workId"]
    copy = state["copies"].get(account + "/" + work)
    if copy is not None and copy["state"] == "stored":
        # A deleted copy keeps its scope, so the owner's client can block it.
        copy.update({"state": "deleted", "data": None})
        state.setdefault("deletes", []).append({"accountId": account, "workId": work})
    return 200, status_document(account, work, copy)


ACCOUNT_ARCHIVES = {
    "/v2/account-archives/status": status, "/v2/account-archives/create": create,
    "/v2/account-archives/chunk": chunk, "/v2/account-archives/complete": complete,
    "/v2/account-archives/list": archive_list, "/v2/account-archives/get": archive_get,
    "/v2/account-archives/export": archive_export, "/v2/account-archives/delete": archive_delete,
    "/v2/account-archives/cleanup": archive_cleanup,
    "/v2/account-work/list": work_list, "/v2/account-work/get": work_get, "/v2/account-work/delete": work_delete,
}
