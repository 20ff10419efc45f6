"""Reading bookmarks in the service double: one revisioned state per identity
and reference (POST /v2/reading-bookmarks/status), commands checked against
the expected revision and remembered by operation id (/command), and their
receipts (/receipt). A linked account's bookmarks (/v2/account-bookmarks/
query, status, command and receipt, the account named in the header
X-Nimbra-Account-ID) keep the same state under "<subject>/<account>".

The payload hash of a command is computed here from the body as received:
SHA-256 of its compact JSON in the members' own order.
State lives in double.state["readingBookmarks"]:
  states    {"<subject> <reference key>": {reference, saved, revision, id?, savedAt?}}
  receipts  {operationId: the acknowledged receipt}
  applied   [operationId, ...] in the order the commands took effect
Every call here runs under double.lock.
"""

import datetime
import hashlib
import json
import uuid

from json_body import json_object

REFERENCE_MEMBERS = {"forum-post": ["postId"], "capsule": ["capsuleId", "versionId"], "project": ["projectId"],
                     "person": ["subjectId"], "chat-message": ["roomId", "messageId"]}
PATHS = ("/v2/reading-bookmarks/status", "/v2/reading-bookmarks/command", "/v2/reading-bookmarks/receipt")


def fresh_reading_bookmarks():
    return {"states": {}, "receipts": {}, "applied": []}


def reference_key(reference):
    if not isinstance(reference, dict) or reference.get("kind") not in REFERENCE_MEMBERS:
        return None
    members = REFERENCE_MEMBERS[reference["kind"]]
    if set(reference) != {"kind", *members} or not all(isinstance(reference[m], str) for m in members):
        return None
    return ":".join([reference["kind"]] + [reference[m] for m in members])


def current(state, subject, reference):
    found = state["states"].get(subject + " " + reference_key(reference))
    if found is None:
        return {"reference": reference, "saved": False, "revision": 0}
    return found


def route(double, subject, path, body: bytes):
    request, refused = json_object(body)
    if refused is not None:
        return refused
    return answer(double, subject, path, request)


def account_query(double, subject, account, request):
    """The saved references of one linked account, oldest first, with the account named."""
    state = double.state.setdefault("readingBookmarks", fresh_reading_bookmarks())
    if not set(request) <= {"kind", "after", "limit", "category"} or not isinstance(request.get("limit"), int):
        return 400, {"error": "invalid_request"}
    prefix = subject + "/" + account + " "
    items = [held for key, held in state["states"].items() if key.startswith(prefix) and held["saved"]
             and request.get("kind") in (None, held["reference"]["kind"])]
    return 200, {"accountId": account, "items": items[:request["limit"]], "nextAfter": None}


def account_route(action):
    def handle(double, subject, account, request):
        if action == "query":
            return account_query(double, subject, account, request)
        return answer(double, subject + "/" + account, "/" + action, request)
    return handle


ACCOUNT_BOOKMARKS = {"/v2/account-bookmarks/" + action: account_route(action)
                     for action in ("query", "status", "command", "receipt")}


def answer(double, subject, path, request):
    state = double.state.setdefault("readingBookmarks", fresh_reading_bookmarks())
    if path.endswith("/status"):
        if set(request) != {"reference"} or reference_key(request["reference"]) is None:
            return 400, {"error": "invalid_request"}
        return 200, current(state, subject, request["reference"])
    if path.endswith("/receipt"):
        operation, digest = request.get("operationId"), request.get("payloadHash")
        receipt = state["receipts"].get(operation)
        if receipt is not None and receipt["payloadHash"] == digest:
            return 200, receipt
        return 200, {"state": "absent", "operationId": operation, "payloadHash": digest}
    # command
    if set(request) != {"operationId", "reference", "saved", "expectedRevision"}:
        return 400, {"error": "invalid_request"}
    reference = request["reference"]
    if reference_key(reference) is None:
        return 400, {"error": "invalid_request"}
    digest = hashlib.sha256(json.dumps(request, separators=(",", ":"), ensure_ascii=False).encode("utf-8")).hexdigest()
    operation = request["operationId"]
    earlier = state["receipts"].get(operation)
    if earlier is not None:
        if earlier["payloadHash"] != digest:
            return 409, {"error": "reading_bookmark_operation_conflict"}
        return 200, earlier
    held = current(state, subject, reference)
    if request["expectedRevision"] != held["revision"]:
        return 409, {"error": "reading_bookmark_changed"}
    changed = {"reference": reference, "saved": bool(request["saved"]), "revision": held["revision"] + 1}
    if changed["saved"]:
        changed["id"] = str(uuid.uuid4())
        changed["savedAt"] = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    state["states"][subject + " " + reference_key(reference)] = changed
    receipt = {"state": "acknowledged", "operationId": operation, "payloadHash": digest, "bookmark": changed}
    state["receipts"][operation] = receipt
    state["applied"].append(operation)
    return 200, receipt
