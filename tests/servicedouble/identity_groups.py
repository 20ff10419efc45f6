"""Identity display groups in the service double.

Under a live session: GET /v2/identity-groups/current (the session device's
managing control: key id and epoch), GET /v2/identity-groups/<groupId>, GET
/v2/identity-groups/operations/<operationId> (a proposal's exact intent text,
only for a named member), POST /v2/identity-groups/query, /resolve, /source,
/submit (a proof signed by the session's device key over the exact proof
text, for the exact intent text) and /receipt (by operation id and payload
hash; "absent" when unknown).

Tests drive the other identities through the control port: POST
/control/identity-group with "propose" {subjectId, other, duplicateMember?}
makes a proposal of a new group of the two, which the other identity has
already approved (with duplicateMember its text names "visibility" twice);
"current" {keyId?, epoch?} overrides what /current answers (null clears it).
State lives in double.state["identityGroups"]:
  operations  {operationId: {payloadJson, intent, payloadHash, state, approvals, availableActions}}
  groups      {groupId: {groupId, version, memberIds, canonicalDisplayId, operationId}}
  current     the override of /current, or None
Every call here runs under double.lock.
"""

import base64
import hashlib
import json
import re
import uuid

from json_body import json_object

PREFIX = "/v2/identity-groups/"
UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")


def fresh_identity_groups():
    return {"operations": {}, "groups": {}, "current": None}


def handles(path):
    return path.startswith(PREFIX)


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def sha256_hex(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def current_control(double, state, subject, binding):
    control = double.state["controls"].get(subject) or {}
    answer = {"subjectId": subject, "endpoint": double.endpoint, "keyId": sha256_hex(binding["publicKeyPem"]),
              "epoch": control.get("epoch", 0)}
    answer.update(state["current"] or {})
    return answer


def status_of(operation_id, operation):
    return {"operationId": operation_id, "groupId": operation["intent"]["groupId"],
            "payloadHash": operation["payloadHash"], "state": operation["state"],
            "approvals": [dict(a) for a in operation["approvals"]]}


def submit(double, state, subject, binding, request):
    if set(request) != {"payloadJson", "proofJson", "signature"}:
        return 400, {"error": "invalid_request"}
    try:
        intent = json.loads(request["payloadJson"])
        proof = json.loads(request["proofJson"])
        parts = request["signature"].split(".")
        valid = len(parts) == 3 \
            and json.loads(b64url_decode(parts[0])) == {"alg": "Ed25519", "typ": "nimbra-identity-group-v2+jws"} \
            and b64url_decode(parts[1]) == request["proofJson"].encode("utf-8")
        if valid:
            from cryptography.hazmat.primitives import serialization
            key = serialization.load_pem_public_key(binding["publicKeyPem"].encode("ascii"))
            key.verify(b64url_decode(parts[2]), (parts[0] + "." + parts[1]).encode("ascii"))
    except Exception:  # a malformed text or a bad signature
        valid = False
    if not valid:
        return 401, {"error": "identity_group_signature_invalid"}
    payload_hash = sha256_hex(request["payloadJson"])
    control = current_control(double, state, subject, binding)
    if proof.get("payloadHash") != payload_hash or proof.get("subjectId") != subject \
            or proof.get("operationId") != intent.get("operationId"):
        return 400, {"error": "identity_group_proof_invalid"}
    if proof.get("keyId") != control["keyId"] or proof.get("epoch") != control["epoch"]:
        return 409, {"error": "identity_group_control_changed"}
    operation_id = intent["operationId"]
    operation = state["operations"].get(operation_id)
    if operation is None:
        operation = {"payloadJson": request["payloadJson"], "intent": intent, "payloadHash": payload_hash,
                     "state": "pending", "approvals": [], "availableActions": ["approve", "decline", "cancel"]}
        state["operations"][operation_id] = operation
    if operation["payloadHash"] != payload_hash:
        return 409, {"error": "identity_group_payload_conflict"}
    if operation["state"] == "pending":
        decision = proof.get("decision")
        if decision == "approve":
            operation["approvals"] = [a for a in operation["approvals"] if a["subjectId"] != subject]
            operation["approvals"].append({"id": proof["id"], "subjectId": subject})
            members = set(intent.get("memberIds", []))
            if members and members <= {a["subjectId"] for a in operation["approvals"]}:
                operation["state"] = "committed"
                group = state["groups"].get(intent["groupId"], {"version": 0})
                state["groups"][intent["groupId"]] = {
                    "groupId": intent["groupId"], "version": group["version"] + 1, "memberIds": intent["memberIds"],
                    "canonicalDisplayId": intent["canonicalDisplayId"], "operationId": operation_id}
        elif decision == "decline":
            operation["state"] = "declined"
        else:
            operation["state"] = "cancelled"
    return 200, status_of(operation_id, operation)


def route(double, session, method, path, body):
    """One identity group call under session (subjectId, bindingId), or its refusal."""
    if session is None:
        return 401, {"error": "unauthorized"}
    subject, binding_id = session
    binding = double.sessions["bindings"].get(binding_id) or {}
    state = double.state.setdefault("identityGroups", fresh_identity_groups())
    name = path[len(PREFIX):]
    if method == "GET":
        if name == "current":
            return 200, current_control(double, state, subject, binding)
        if name.startswith("operations/"):
            operation = state["operations"].get(name[len("operations/"):])
            if operation is None or subject not in operation["intent"].get("memberIds", []):
                return 404, {"error": "identity_group_operation_not_found"}
            answer = status_of(name[len("operations/"):], operation)
            answer.update({"payloadJson": operation["payloadJson"],
                           "availableActions": operation["availableActions"] if operation["state"] == "pending" else []})
            return 200, answer
        group = state["groups"].get(name)
        if group is None or subject not in group["memberIds"]:
            return 404, {"error": "identity_group_not_found"}
        return 200, dict(group)
    request, refused = json_object(body)
    if refused is not None:
        return refused
    if name == "submit":
        return submit(double, state, subject, binding, request)
    if name == "receipt":
        operation = state["operations"].get(request.get("operationId"))
        if operation is None or operation["payloadHash"] != request.get("payloadHash"):
            return 200, {"operationId": request.get("operationId"), "payloadHash": request.get("payloadHash"),
                         "state": "absent"}
        return 200, status_of(request["operationId"], operation)
    if name == "query":
        groups = [dict(g) for g in state["groups"].values() if subject in g["memberIds"]]
        answer = {"items": groups, "nextAfter": None}
        if request.get("includeProposals"):
            answer["proposals"] = [status_of(op_id, op) for op_id, op in state["operations"].items()
                                   if op["state"] == "pending" and subject in op["intent"].get("memberIds", [])]
        return 200, answer
    if name == "resolve":
        return 200, {"subjectId": request.get("subjectId"),
                     "groups": [dict(g) for g in state["groups"].values() if request.get("subjectId") in g["memberIds"]]}
    if name == "source":
        version = compact({k: request[k] for k in ("kind", "id", "version") if k in request})
        return 200, dict(request, sourceHash=sha256_hex(version), originalSubjectId=subject)
    return 404, {"error": "not_found"}


def control(double, request):
    """Proposals of other identities and the answer of /current; see the module text."""
    state = double.state.setdefault("identityGroups", fresh_identity_groups())
    if "current" in request:
        state["current"] = request["current"]
    if "propose" in request:
        proposal = request["propose"]
        now = double.now()
        operation_id, group_id = str(uuid.uuid4()), str(uuid.uuid4())
        members = [proposal["other"], proposal["subjectId"]]
        intent = {"schemaVersion": 2, "operationId": operation_id, "groupId": group_id, "endpoint": double.endpoint,
                  "expectedVersion": 0, "previousOperationId": None, "issuedAt": now, "expiresAt": now + 3600,
                  "kind": "create", "memberIds": members, "canonicalDisplayId": proposal["other"],
                  "visibility": "Private", "viewers": [], "sourceRefs": [], "attributionCorrections": [],
                  "purpose": "canonical-display-only", "capabilityMerged": False, "accessGranted": False}
        payload = compact(intent)
        if proposal.get("duplicateMember"):
            payload = payload.replace('"visibility":', '"visibility":"Public","visibility":', 1)
        state["operations"][operation_id] = {
            "payloadJson": payload, "intent": intent, "payloadHash": sha256_hex(payload), "state": "pending",
            "approvals": [{"id": str(uuid.uuid4()), "subjectId": proposal["other"]}],
            "availableActions": ["approve", "decline", "cancel"]}
        return {"operationId": operation_id, "groupId": group_id, "payloadJson": payload}
    return {"operations": sorted(state["operations"])}
