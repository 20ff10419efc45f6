"""The account copies of works in the service double: the identity's accounts
(POST /v2/account-archives/accounts) and one revisioned document per account
and work (POST /v2/account-work/status and /put).

State lives in double.state["accountWork"]; tests seed and read it through
/control/state:
  accounts      {subjectId: [{accountId, endpoint, displayName?, uid?}]}
  copies        {"<accountId>/<workId>": the copy, data included}
  receipts      {operationId: the answer of its accepted put}
  ownerDeleted  ["<accountId>" or "<accountId>/<workId>"]: puts refused
  effects       [{accountId, workId, operationId, revision}]: each applied put
Every call here runs under double.lock.
"""

import hashlib

PUT_MEMBERS = ["operationId", "workId", "scopeId", "revision", "expectedRevision", "data"]


def fresh_account_work():
    return {"accounts": {}, "copies": {}, "receipts": {}, "ownerDeleted": [], "effects": []}


def session_subject(double, authorization: str):
    """The identity of a live session credential, or (None, (status, answer))."""
    if not authorization.startswith("Bearer "):
        return None, (401, {"error": "unauthorized"})
    digest = hashlib.sha256(authorization[len("Bearer "):].encode("utf-8")).hexdigest()
    session = double.sessions["sessions"].get(digest)
    if session is None:
        return None, (401, {"error": "invalid_session"})
    if session["expired"] or double.now() >= session["expiresAt"]:
        return None, (401, {"error": "session_expired"})
    binding = double.sessions["bindings"].get(session["bindingId"]) or {}
    return binding.get("subjectId"), None


def is_integer(value):
    return isinstance(value, int) and not isinstance(value, bool)


def status_document(account: str, work: str, copy):
    if copy is None:
        return {"accountId": account, "workId": work, "audience": "owner-only", "revision": 0, "state": "absent"}
    answer = {"accountId": account, "workId": work, "audience": copy["audience"], "revision": copy["revision"],
              "state": copy["state"], "originSubjectId": copy["originSubjectId"], "scopeId": copy["scopeId"],
              "lastOperationId": copy["lastOperationId"]}
    return answer


def accounts(double, subject, account, request):
    state = double.state.setdefault("accountWork", fresh_account_work())
    return 200, {"subjectId": subject, "accounts": list(state["accounts"].get(subject, []))}


def status(double, subject, account, request):
    if set(request) != {"workId"} or not isinstance(request["workId"], str) or not request["workId"]:
        return 400, {"error": "invalid_request"}
    state = double.state.setdefault("accountWork", fresh_account_work())
    work = request["workId"]
    return 200, status_document(account, work, state["copies"].get(account + "/" + work))


def put(double, subject, account, request):
    if list(request) != PUT_MEMBERS or not isinstance(request["data"], dict):
        return 400, {"error": "invalid_request"}
    for name in ("operationId", "workId", "scopeId"):
        if not isinstance(request[name], str) or not request[name]:
            return 400, {"error": "invalid_request"}
    if not is_integer(request["revision"]) or not is_integer(request["expectedRevision"]) \
            or request["expectedRevision"] < 0 or request["revision"] != request["expectedRevision"] + 1:
        return 400, {"error": "invalid_request"}
    state = double.state.setdefault("accountWork", fresh_account_work())
    work = request["workId"]
    key = account + "/" + work
    receipt = state["receipts"].get(request["operationId"])
    if receipt is not None:
        # The same operation again: its receipt, nothing applied twice.
        if receipt["accountId"] != account or receipt["workId"] != work:
            return 409, {"error": "account_work_operation_conflict"}
        return 200, dict(receipt)
    if account in state["ownerDeleted"] or key in state["ownerDeleted"]:
        return 409, {"error": "account_work_owner_deleted"}
    copy = state["copies"].get(key)
    current = copy["revision"] if copy else 0
    if request["expectedRevision"] != current:
        return 409, {"error": "account_work_revision_conflict", "revision": current}
    copy = {"audience": "owner-only", "revision": request["revision"], "state": "stored",
            "originSubjectId": subject, "scopeId": request["scopeId"], "lastOperationId": request["operationId"],
            "data": request["data"]}
    state["copies"][key] = copy
    state["effects"].append({"accountId": account, "workId": work, "operationId": request["operationId"],
                             "revision": request["revision"]})
    answer = status_document(account, work, copy)
    answer.update({"operationId": request["operationId"], "acceptedRevision": request["revision"],
                   "completeConversation": False})
    state["receipts"][request["operationId"]] = dict(answer)
    return 200, answer


ACCOUNT_WORK = {"/v2/account-archives/accounts": accounts, "/v2/account-work/status": status,
                "/v2/account-work/put": put}
