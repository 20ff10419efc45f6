"""The official account login and account links in the service double.

A login begins without a credential (POST /v1/identity/native-begin with the
identity number and the SHA-256 hex of a secret the client keeps); its status
(/native-status) is read with the secret itself, and once approved it is
claimed with a live session (/native-claim), which turns it into a link
awaiting the device's signature of the association intent. The association
reads and writes under /v1/identity/ are the link's status (/status), its
signed confirmation (/confirm, the JWS checked against the session's device
key and the exact intent text) and the page of an identity's associations
(/query, paged by association id). A login can also begin under a live
session (/providers, /begin with a providerId, /cancel), and an association is
revoked by its id (/revoke).

Tests drive the website side through the control port: POST
/control/account-login with "state" (for "loginId", or every login) moves a
login on as the website would; "alreadyLinked" makes the next claims answer
that the account was linked already; "issuer" changes the provider's issuer;
"duplicateMember" makes the intent text of logins that await the signature
name "externalSubject" twice (an earlier, different value first).
State lives in double.state["accountLink"]:
  issuer        the provider's issuer (the website's origin)
  alreadyLinked claims answer alreadyLinked true
  logins        {loginId: {subjectId, proof, state, expiresAt, bindingId?, payloadJson?, intent?}}
  associations  [item, ...] in the order they were made
Every call here runs under double.lock.
"""

import base64
import datetime
import hashlib
import json
import os
import urllib.parse
import uuid

from json_body import json_object

PATHS = ("/v1/identity/native-begin", "/v1/identity/native-status", "/v1/identity/native-claim",
         "/v1/identity/status", "/v1/identity/confirm", "/v1/identity/query", "/v1/identity/providers",
         "/v1/identity/begin", "/v1/identity/cancel", "/v1/identity/revoke")
LOGIN_LIFE = 300
PROVIDER_ID = "nimbra"
CLIENT_ID = "nimbra-native-client"


def fresh_account_link():
    return {"issuer": "https://www.nimbra.example", "alreadyLinked": False, "logins": {}, "associations": []}


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def session_of(double, authorization):
    """(subjectId, bindingId) of a live session credential, or None."""
    if not authorization.startswith("Bearer "):
        return None
    digest = hashlib.sha256(authorization[len("Bearer "):].encode("utf-8")).hexdigest()
    session = double.sessions["sessions"].get(digest)
    if session is None or session["expired"] or double.now() >= session["expiresAt"]:
        return None
    binding = double.sessions["bindings"].get(session["bindingId"]) or {}
    return binding.get("subjectId"), session["bindingId"]


def provider(double, state):
    return {"id": PROVIDER_ID, "name": "Nimbra 账户", "issuer": state["issuer"], "clientId": CLIENT_ID,
            "redirectUri": double.endpoint + "/v1/identity/callback/" + PROVIDER_ID, "protocol": "openid-connect",
            "grant": "authorization_code", "pkce": "S256", "loginLifetimeSeconds": LOGIN_LIFE}


def with_secret(state, request):
    """The login a status or claim request names, when its secret matches; else (None, refusal)."""
    if set(request) != {"id", "secret"} or not isinstance(request["secret"], str):
        return None, (400, {"error": "invalid_request"})
    login = state["logins"].get(request["id"])
    if login is None:
        return None, (404, {"error": "native_login_not_found"})
    if hashlib.sha256(request["secret"].encode("utf-8")).hexdigest() != login["proof"]:
        return None, (403, {"error": "native_login_secret_invalid"})
    return login, None


def begin(double, state, request, session):
    if session is not None:
        return 400, {"error": "native_login_credential_unexpected"}
    proof = request.get("proof")
    if set(request) != {"subjectId", "proof"} or not isinstance(proof, str) or len(proof) != 64 \
            or any(c not in "0123456789abcdef" for c in proof):
        return 400, {"error": "invalid_request"}
    login_id = str(uuid.uuid4())
    now = double.now()
    described = provider(double, state)
    query = urllib.parse.urlencode({
        "response_type": "code", "client_id": CLIENT_ID, "redirect_uri": described["redirectUri"],
        "scope": "openid", "code_challenge": os.urandom(32).hex(), "code_challenge_method": "S256",
        "state": os.urandom(16).hex(), "nonce": os.urandom(16).hex()})
    state["logins"][login_id] = {"subjectId": request["subjectId"], "proof": proof, "state": "awaiting-login",
                                 "expiresAt": now + LOGIN_LIFE}
    described.update({"loginId": login_id, "authorizationUrl": state["issuer"] + "/oauth/authorize?" + query,
                      "expiresAt": now + LOGIN_LIFE, "subjectId": request["subjectId"], "bindingId": "",
                      "endpoint": double.endpoint, "nimbraAuthorization": False})
    return 200, described


def native_status(double, state, request, session):
    if session is not None:
        return 400, {"error": "native_login_credential_unexpected"}
    login, refused = with_secret(state, request)
    if refused is not None:
        return refused
    return 200, {"id": request["id"], "subjectId": login["subjectId"], "state": login["state"]}


def claim(double, state, request, session):
    if session is None:
        return 401, {"error": "unauthorized"}
    login, refused = with_secret(state, request)
    if refused is not None:
        return refused
    subject, binding_id = session
    if subject != login["subjectId"]:
        return 403, {"error": "native_login_subject_mismatch"}
    if login["state"] not in ("native-approved", "awaiting-local-signature"):
        return 409, {"error": "native_login_not_approved"}
    if state["alreadyLinked"]:
        login["state"] = "linked"
        return 200, {"id": request["id"], "alreadyLinked": True}
    await_signature(double, state, request["id"], login, binding_id)
    return 200, {"id": request["id"], "alreadyLinked": False}


def await_signature(double, state, login_id, login, binding_id):
    """Moves a login to awaiting the device's signature of a fresh association intent."""
    now = double.now()
    intent = {"version": 1, "id": login_id, "action": "identity.link", "subjectId": login["subjectId"],
              "bindingId": binding_id, "endpoint": double.endpoint, "providerId": PROVIDER_ID,
              "issuer": state["issuer"], "externalSubject": "person-" + login_id[:8], "clientId": CLIENT_ID,
              "authentication": "oidc-authorization-code-pkce-s256-id-token-signature", "verifiedAt": now - 5,
              "issuedAt": now, "expiresAt": now + LOGIN_LIFE, "nimbraAuthorization": False}
    payload = compact(intent)
    if state.get("duplicateMember"):
        payload = payload.replace('"externalSubject":', '"externalSubject":"someone-else","externalSubject":', 1)
    login.update({"state": "awaiting-local-signature", "bindingId": binding_id, "intent": intent,
                  "payloadJson": payload, "expiresAt": now + LOGIN_LIFE})


def link_status(double, state, request, session):
    if session is None:
        return 401, {"error": "unauthorized"}
    login = state["logins"].get(request.get("id"))
    if set(request) != {"id"} or login is None or login["subjectId"] != session[0]:
        return 404, {"error": "native_login_not_found"}
    answer = {"id": request["id"], "state": login["state"], "expiresAt": login["expiresAt"]}
    if "payloadJson" in login:
        answer.update({"payloadJson": login["payloadJson"], "intent": login["intent"]})
    return 200, answer


def confirm(double, state, request, session):
    if session is None:
        return 401, {"error": "unauthorized"}
    login = state["logins"].get(request.get("id"))
    if set(request) != {"id", "signed"} or login is None or login["subjectId"] != session[0]:
        return 404, {"error": "native_login_not_found"}
    if login["state"] != "awaiting-local-signature" or double.now() >= login["expiresAt"]:
        return 409, {"error": "native_login_not_awaiting_signature"}
    binding = double.sessions["bindings"].get(session[1]) or {}
    parts = request["signed"].split(".") if isinstance(request["signed"], str) else []
    try:
        valid = len(parts) == 3 \
            and json.loads(b64url_decode(parts[0])) == {"alg": "Ed25519", "typ": "nimbra-identity-link+jws"} \
            and b64url_decode(parts[1]) == login["payloadJson"].encode("utf-8")
        if valid:
            from cryptography.hazmat.primitives import serialization
            key = serialization.load_pem_public_key(binding["publicKeyPem"].encode("ascii"))
            key.verify(b64url_decode(parts[2]), (parts[0] + "." + parts[1]).encode("ascii"))
    except Exception:  # a malformed part or a bad signature
        valid = False
    if not valid:
        return 401, {"error": "native_link_signature_invalid"}
    intent = login["intent"]
    login["state"] = "linked"
    state["associations"].append({
        "id": request["id"], "subjectId": intent["subjectId"], "bindingId": intent["bindingId"],
        "endpoint": double.endpoint, "providerId": PROVIDER_ID, "issuer": intent["issuer"],
        "externalSubject": intent["externalSubject"], "clientId": CLIENT_ID,
        "createdAt": datetime.datetime.fromtimestamp(double.now(), datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
        "revokedAt": None, "state": "linked", "nimbraAuthorization": False})
    return 200, {"id": request["id"], "state": "linked", "nimbraAuthorization": False}


def query(double, state, request, session):
    if session is None:
        return 401, {"error": "unauthorized"}
    limit = request.get("limit")
    if not set(request) <= {"id", "after", "limit"} or not isinstance(limit, int) or not 1 <= limit <= 100:
        return 400, {"error": "invalid_request"}
    items = [item for item in state["associations"] if item["subjectId"] == session[0]
             and ("id" not in request or item["id"] == request["id"])]
    if "after" in request:
        ids = [item["id"] for item in items]
        items = items[ids.index(request["after"]) + 1:] if request["after"] in ids else []
    page = items[:limit]
    return 200, {"subjectId": session[0], "endpoint": double.endpoint, "items": page,
                 "nextAfter": page[-1]["id"] if len(items) > limit else None}


def providers(double, state, request, session):
    if session is None:
        return 401, {"error": "unauthorized"}
    if request:
        return 400, {"error": "invalid_request"}
    return 200, {"endpoint": double.endpoint, "providers": [provider(double, state)], "nimbraAuthorization": False}


def session_begin(double, state, request, session):
    """A login begun by a connected device; the login's binding is the session's."""
    if session is None:
        return 401, {"error": "unauthorized"}
    if set(request) != {"providerId"}:
        return 400, {"error": "invalid_request"}
    if request["providerId"] != PROVIDER_ID:
        return 404, {"error": "native_provider_not_found"}
    login_id = str(uuid.uuid4())
    now = double.now()
    described = provider(double, state)
    query = urllib.parse.urlencode({
        "response_type": "code", "client_id": CLIENT_ID, "redirect_uri": described["redirectUri"],
        "scope": "openid email", "code_challenge": os.urandom(32).hex(), "code_challenge_method": "S256",
        "state": os.urandom(16).hex(), "nonce": os.urandom(16).hex()})
    state["logins"][login_id] = {"subjectId": session[0], "proof": "", "state": "awaiting-login",
                                 "expiresAt": now + LOGIN_LIFE, "bindingId": session[1]}
    described.update({"loginId": login_id, "authorizationUrl": state["issuer"] + "/oauth/authorize?" + query,
                      "expiresAt": now + LOGIN_LIFE, "subjectId": session[0], "bindingId": session[1],
                      "endpoint": double.endpoint, "nimbraAuthorization": False})
    return 200, described


def cancel(double, state, request, session):
    if session is None:
        return 401, {"error": "unauthorized"}
    login = state["logins"].get(request.get("id"))
    if set(request) != {"id"} or login is None or login["subjectId"] != session[0]:
        return 404, {"error": "native_login_not_found"}
    if login["state"] not in ("linked", "revoked", "failed"):
        login["state"] = "canceled"
    return 200, {"id": request["id"], "state": login["state"], "expiresAt": login["expiresAt"]}


def revoke(double, state, request, session):
    if session is None:
        return 401, {"error": "unauthorized"}
    found = [item for item in state["associations"] if item["id"] == request.get("id")
             and item["subjectId"] == session[0]]
    if set(request) != {"id"} or not found:
        return 404, {"error": "native_association_not_found"}
    item = found[0]
    if item["state"] != "revoked":
        item["state"] = "revoked"
        item["revokedAt"] = datetime.datetime.fromtimestamp(double.now(), datetime.timezone.utc) \
            .strftime("%Y-%m-%dT%H:%M:%SZ")
    return 200, {"id": item["id"], "state": "revoked", "nimbraAuthorization": False}


ROUTES = {"/v1/identity/providers": providers, "/v1/identity/begin": session_begin,
          "/v1/identity/cancel": cancel, "/v1/identity/revoke": revoke,
          "/v1/identity/native-begin": begin, "/v1/identity/native-status": native_status,
          "/v1/identity/native-claim": claim, "/v1/identity/status": link_status,
          "/v1/identity/confirm": confirm, "/v1/identity/query": query}


def route(double, authorization, path, body):
    request, refused = json_object(body)
    if refused is not None:
        return refused
    state = double.state.setdefault("accountLink", fresh_account_link())
    return ROUTES[path](double, state, request, session_of(double, authorization))


def control(double, request):
    """Moves logins on as the website would; see the module text."""
    state = double.state.setdefault("accountLink", fresh_account_link())
    if "issuer" in request:
        state["issuer"] = request["issuer"]
    if "alreadyLinked" in request:
        state["alreadyLinked"] = bool(request["alreadyLinked"])
    if "duplicateMember" in request:
        state["duplicateMember"] = bool(request["duplicateMember"])
    if "state" in request:
        for login_id, login in state["logins"].items():
            if request.get("loginId") in (None, login_id):
                if request["state"] == "awaiting-local-signature" and login.get("bindingId") \
                        and "payloadJson" not in login:
                    # A login begun under a session: the website finished it.
                    await_signature(double, state, login_id, login, login["bindingId"])
                else:
                    login["state"] = request["state"]
    return {"logins": sorted(state["logins"])}
