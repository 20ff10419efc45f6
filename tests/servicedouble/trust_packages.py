"""Trust-package sources and source permissions in the service double.

Under a live session (POST):
  /v2/trust-package/sources   {selections, audience, expiresAt}: one item per
      selection, {"state": "available", "snapshot"} or {"state": "unavailable",
      "ref"}; a copied source carries its exact record and a permission for the
      session's identity, signed by the double's own author identity (a genesis
      key of its own, made with `cryptography`).
  /v2/trust-package/permissions/preview         a grant by the session's identity
  /v2/trust-package/permissions/revoke-preview  the revocation of one of its grants
      both answer {"signatureType", "payloadJson", "preview"}; the payload is bound
      to the session's binding, device key and control epoch.
  /v2/trust-package/permissions/submit  {signed}: checks the JWS against the
      session's device key and the payload against the session, keeps it with
      its signatureHash and answers the receipt.
  /v2/trust-package/permissions/receipt {id}, /status {id}, /query {after, role}.

Control: POST /control/trust-package {"unavailable": [source ids]} marks sources
that /sources reports as unavailable.
State lives in double.state["trustPackages"]; every call runs under double.lock.
"""

import base64
import hashlib
import json
import os
import uuid

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519

from json_body import json_object

PREFIX = "/v2/trust-package/"
SIGNATURE_TYPE = "nimbra-trust-source-permission-v1+jws"
DECLARATION = "I authorize the exact authored record; no third-party source bodies are included"
CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
MAX_SPAN = 2_592_000


def handles(path):
    return path.startswith(PREFIX)


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def sha256_hex(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def digits(number, count):
    out = []
    for _ in range(count):
        out.append(CROCKFORD[number & 31])
        number >>= 5
    return "".join(reversed(out))


def make_author():
    """A genesis-only identity whose key signs the permissions of copied sources."""
    key = ed25519.Ed25519PrivateKey.generate()
    pem = key.public_key().public_bytes(serialization.Encoding.PEM,
                                        serialization.PublicFormat.SubjectPublicKeyInfo).decode("ascii")
    nonce = os.urandom(24)
    time_ms = 1_700_000_000_000
    data = b"nimbra/xqid/v1\x001\x00" + str(time_ms).encode() + b"\x00" + pem.strip().encode() + b"\x00" + nonce
    subject = "XQID11" + digits(time_ms, 10) + digits(int(hashlib.sha256(data).hexdigest()[:20], 16), 16)
    private = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption()).decode("ascii")
    # Kept as text: the double's whole state is served as JSON on the control port.
    return {"privateKeyPem": private, "pem": pem, "subject": subject,
            "proof": {"version": 1, "publicKeyPem": pem, "nonce": b64url(nonce)}}


def fresh_trust_packages():
    return {"author": make_author(), "grants": {}, "unavailable": []}


def sign(key, typ, payload_text):
    header = b64url(compact({"alg": "Ed25519", "typ": typ}).encode("utf-8"))
    body = b64url(payload_text.encode("utf-8"))
    return header + "." + body + "." + b64url(key.sign((header + "." + body).encode("ascii")))


def record(double, author_subject, binding_id, key_id, epoch, head, kind, grantee, source, source_hash,
           audience, issued, expires, permission_id=None, operation_id=None):
    return {"version": 1, "type": "nimbra-trust-source-permission",
            "id": permission_id or str(uuid.uuid4()), "operationId": operation_id or str(uuid.uuid4()),
            "subjectId": author_subject, "bindingId": binding_id, "endpoint": double.endpoint, "kind": kind,
            "grantee": grantee, "source": source, "sourceHash": source_hash, "originalSignatureHash": None,
            "audience": audience, "purpose": "trust-package-only", "permission": "copy-exact-authored-record",
            "trainingAllowed": False, "onlineAccessGranted": False, "sourceAuthorDeclaration": DECLARATION,
            "keyId": key_id, "epoch": epoch, "chainHead": head, "issuedAt": issued, "expiresAt": expires}


def snapshot(double, state, grantee, selection, audience, expires_at):
    ref = selection["ref"]
    author = state["author"]
    now = double.now()
    base = {"ref": ref, "authorId": author["subject"], "authority": "participant-reported",
            "sourceState": "current", "checkedAt": now - 1, "mode": selection["mode"],
            "signatureEvidence": "not-provided", "limitations": []}
    if selection["mode"] == "reference":
        base.update(sourceHash=sha256_hex("reference " + ref["id"]), referenceBasis="public-reference")
        return base
    body = "exact record " + ref["id"]
    grant_expires = min(expires_at + 86_400, now - 60 + MAX_SPAN)
    payload = record(double, author["subject"], str(uuid.uuid4()), sha256_hex(author["pem"]), 0, None, "grant",
                     grantee, ref, sha256_hex(body), audience, now - 60, grant_expires)
    text = compact(payload)
    key = serialization.load_pem_private_key(author["privateKeyPem"].encode("ascii"), password=None)
    signed = sign(key, SIGNATURE_TYPE, text)
    state["grants"][payload["id"]] = {"record": payload, "signed": signed, "signatureHash": sha256_hex(signed),
                                      "revoke": None}
    base.update(sourceHash=sha256_hex(body), referenceBasis="explicit-trust-permission", bodyText=body,
                permission={"signed": signed,
                            "identity": {"subjectId": author["subject"], "genesisProof": author["proof"],
                                         "events": [], "authority": None, "checkedAt": now - 1},
                            "status": "active", "checkedAt": now - 1})
    return base


def session_control(double, subject, binding):
    document = double.state["controls"].get(subject) or {}
    events = document.get("events") or []
    head = events[-1].get("event_hash") if events else None
    return sha256_hex(binding["publicKeyPem"]), document.get("epoch", 0), head


def receipt_of(grant_id, grant):
    receipt = {"id": grant_id, "state": "recorded", "kind": grant["record"]["kind"],
               "operationId": grant["record"]["operationId"], "signatureHash": grant["signatureHash"]}
    if grant["revoke"] is not None:
        receipt.update(revokeOperationId=grant["revoke"]["operationId"],
                       revokeSignatureHash=grant["revoke"]["signatureHash"])
    return receipt


def submit(double, state, subject, binding_id, binding, request):
    if set(request) != {"signed"} or not isinstance(request["signed"], str):
        return 400, {"error": "invalid_request"}
    signed = request["signed"]
    try:
        parts = signed.split(".")
        header = json.loads(b64url_decode(parts[0]))
        payload_text = b64url_decode(parts[1]).decode("utf-8")
        payload = json.loads(payload_text)
        key = serialization.load_pem_public_key(binding["publicKeyPem"].encode("ascii"))
        key.verify(b64url_decode(parts[2]), (parts[0] + "." + parts[1]).encode("ascii"))
        valid = len(parts) == 3 and header == {"alg": "Ed25519", "typ": SIGNATURE_TYPE}
    except Exception:  # a malformed token or a bad signature
        valid = False
    if not valid:
        return 401, {"error": "trust_permission_signature_invalid"}
    key_id, epoch, _ = session_control(double, subject, binding)
    if payload.get("subjectId") != subject or payload.get("bindingId") != binding_id \
            or payload.get("keyId") != key_id or payload.get("epoch") != epoch:
        return 409, {"error": "trust_permission_signer_changed"}
    entry = {"record": payload, "signed": signed, "signatureHash": sha256_hex(signed), "revoke": None}
    grant_id = payload["id"]
    if payload["kind"] == "grant":
        held = state["grants"].get(grant_id)
        if held is not None and held["signatureHash"] != entry["signatureHash"]:
            return 409, {"error": "trust_permission_conflict"}
        state["grants"][grant_id] = held or entry
        return 200, receipt_of(grant_id, state["grants"][grant_id])
    grant = state["grants"].get(grant_id)
    if grant is None:
        return 404, {"error": "trust_permission_not_found"}
    if grant["revoke"] is None:
        grant["revoke"] = {"operationId": payload["operationId"], "signatureHash": entry["signatureHash"]}
    return 200, receipt_of(grant_id, grant)


def route(double, session, method, path, body):
    state = double.state["trustPackages"]
    if method != "POST":
        return 405, {"error": "method_not_allowed"}
    if session is None:
        return 401, {"error": "invalid_session"}
    subject, binding_id = session
    binding = double.sessions["bindings"].get(binding_id) or {}
    request, refused = json_object(body)
    if refused is not None:
        return refused
    now = double.now()
    action = path[len(PREFIX):]
    if action == "sources":
        items = []
        for selection in request.get("selections", []):
            if selection["ref"]["id"] in state["unavailable"]:
                items.append({"state": "unavailable", "ref": selection["ref"]})
            else:
                items.append({"state": "available",
                              "snapshot": snapshot(double, state, subject, selection, request["audience"],
                                                   request["expiresAt"])})
        return 200, {"items": items}
    if action in ("permissions/preview", "permissions/revoke-preview"):
        key_id, epoch, head = session_control(double, subject, binding)
        if action == "permissions/preview":
            payload = record(double, subject, binding_id, key_id, epoch, head, "grant", request["grantee"],
                             request["source"], sha256_hex("authored " + request["source"]["id"]),
                             request["audience"], now, request["expiresAt"] or now + 86_400,
                             request["id"], request["operationId"])
        else:
            grant = state["grants"].get(request.get("id"))
            if grant is None or grant["record"]["subjectId"] != subject:
                return 404, {"error": "trust_permission_not_found"}
            held = grant["record"]
            payload = record(double, subject, binding_id, key_id, epoch, head, "revoke", held["grantee"],
                             held["source"], held["sourceHash"], held["audience"], now, now + 3600,
                             held["id"], request["operationId"])
        return 200, {"signatureType": SIGNATURE_TYPE, "payloadJson": compact(payload),
                     "preview": {"kind": payload["kind"], "id": payload["id"], "grantee": payload["grantee"]}}
    if action == "permissions/submit":
        return submit(double, state, subject, binding_id, binding, request)
    if action == "permissions/receipt":
        grant = state["grants"].get(request.get("id"))
        if grant is None:
            return 200, {"id": request.get("id"), "state": "absent"}
        return 200, receipt_of(request["id"], grant)
    if action == "permissions/status":
        grant = state["grants"].get(request.get("id"))
        if grant is None:
            return 404, {"error": "trust_permission_not_found"}
        return 200, {"id": request["id"], "status": "revoked" if grant["revoke"] else "active", "checkedAt": now}
    if action == "permissions/query":
        role = request.get("role") or "author"
        items = [dict(receipt_of(gid, g), grantee=g["record"]["grantee"], subjectId=g["record"]["subjectId"])
                 for gid, g in sorted(state["grants"].items())
                 if g["record"]["subjectId" if role == "author" else "grantee"] == subject]
        return 200, {"items": items, "after": request.get("after"), "role": role}
    return 404, {"error": "not_found"}


def control(double, request):
    state = double.state["trustPackages"]
    if "unavailable" in request:
        state["unavailable"] = list(request["unavailable"])
    return {"unavailable": state["unavailable"], "author": state["author"]["subject"]}
