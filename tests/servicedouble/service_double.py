#!/usr/bin/env python3
"""A stand-in for the collaboration service, for tests.

Serves HTTPS on a loopback port with a certificate of a throwaway CA it makes
at start, keeps a little state, logs every request, and mints the service's
signed envelopes with its own Ed25519 keys. It serves identity control
documents built from seeded chains, and the binding and session handshake:
single-use challenges, device signatures checked against the chain's keys,
sessions kept by the SHA-256 of their bearer credential, and one call
(/v2/session/echo) that needs a live session; task events (POST
/v2/tasks/{taskId}/events), kept by the SHA-256 of their payloadJson when
applied, and their receipts (/v2/tasks/receipt); chat rooms (create, read,
send with the client's message id as idempotency key, receipts by id and
request hash, agent grants) kept in memory;
capsule sends and their receipts (capsule_work.py); contacts and their events
(contacts.py); the service's paged lists and a room's history (service_lists.py); any other /v1/ or /v2/ path
answers what the control port seeded for its method and path (or, first, for
its method, path and one member of its JSON body), else a small object. A second, plain-HTTP loopback
port is the control interface: seed state and chains, read the request log,
inject faults per method and path, change the handshake's answers (extra
members, changed envelope data, envelopes ahead of time, lifetimes, a refused
binding, a held answer), move the clock, expire sessions, mint envelopes and
compute identity numbers.

It also plays the public website of a network: documents published per host
name and path (answered by the request's Host), among them keyrings signed by
a root key of the double and signed network manifests, built here from the
documented member lists.

Written only against the wire formats, with the standard library and the
cryptography package, so that an encoding mistake of the client is not
mirrored here.

Start: service_double.py --dir DIR [--host NAME ...] [--bind ADDRESS] [--port N] [--endpoint URL]
(loopback and a free port by default; the control port stays on 127.0.0.1).
The first line on
standard output is a JSON object: {"port", "controlPort", "caFile", "endpoint"}.
The process ends on SIGTERM or when standard input closes.
"""

import argparse
import base64
import datetime
import hashlib
import ipaddress
import json
import os
import re
import signal
import socket
import ssl
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.dont_write_bytecode = True  # keeps the source tree free of caches
from account_work import ACCOUNT_WORK, fresh_account_work, session_subject  # noqa: E402
from account_archives import ACCOUNT_ARCHIVES, fresh_account_archives  # noqa: E402
import watch_notifications  # noqa: E402
from json_body import json_object  # noqa: E402
import reading_bookmarks  # noqa: E402
import account_link  # noqa: E402
import identity_groups  # noqa: E402
import personal_summaries  # noqa: E402
import help_sources  # noqa: E402
import worker_packs  # noqa: E402
import case_events  # noqa: E402
import capsule_work  # noqa: E402
import contacts  # noqa: E402
import service_lists  # noqa: E402
import trust_packages  # noqa: E402
import help_tasks  # noqa: E402
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519
from cryptography.x509.oid import NameOID

ACCOUNT_ROUTES = {**ACCOUNT_WORK, **ACCOUNT_ARCHIVES, **reading_bookmarks.ACCOUNT_BOOKMARKS}
CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
GENESIS_DOMAIN = b"nimbra/xqid/v1"


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def b64url_decode(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def compact(value) -> bytes:
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def public_pem(public_key) -> str:
    return public_key.public_bytes(serialization.Encoding.PEM,
                                   serialization.PublicFormat.SubjectPublicKeyInfo).decode("ascii")


def private_pem(private_key) -> str:
    return private_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                     serialization.NoEncryption()).decode("ascii")


def base32_digits(number: int, count: int) -> str:
    out = []
    for _ in range(count):
        out.append(CROCKFORD[number & 31])
        number >>= 5
    return "".join(reversed(out))


def identity_number(origin: str, time_ms: int, pem: str, nonce: bytes) -> str:
    """The self-certifying identity number of a genesis key."""
    data = (GENESIS_DOMAIN + b"\0" + origin.encode() + b"\0" + str(time_ms).encode() + b"\0" +
            pem.strip().encode() + b"\0" + nonce)
    digest = hashlib.sha256(data).hexdigest()
    return "XQID1" + origin + base32_digits(time_ms, 10) + base32_digits(int(digest[:20], 16), 16)



def canonical(value) -> bytes:
    """RFC 8785 text of a value made of texts, integers, booleans, null, lists and objects."""
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def sha256_hex(data) -> str:
    if isinstance(data, str):
        data = data.encode("utf-8")
    return hashlib.sha256(data).hexdigest()


def sign_compact(private_key, typ: str, payload: str) -> str:
    """A compact JWS with the header {"alg","typ"} over the payload text."""
    signing_input = b64url(compact({"alg": "Ed25519", "typ": typ})) + "." + b64url(payload.encode("utf-8"))
    return signing_input + "." + b64url(private_key.sign(signing_input.encode("ascii")))


def verify_compact(token: str, typ: str, payload: str, pem: str) -> bool:
    """Whether the token is exactly {"alg":"Ed25519","typ":typ} over payload, signed by the key of pem."""
    parts = token.split(".")
    if len(parts) != 3:
        return False
    try:
        header = json.loads(b64url_decode(parts[0]))
        if header != {"alg": "Ed25519", "typ": typ} or len(header) != 2:
            return False
        if b64url_decode(parts[1]) != payload.encode("utf-8"):
            return False
        key = serialization.load_pem_public_key(pem.encode("ascii"))
        key.verify(b64url_decode(parts[2]), (parts[0] + "." + parts[1]).encode("ascii"))
        return True
    except Exception:  # any malformed part or a bad signature
        return False


def load_private(pem: str):
    return serialization.load_pem_private_key(pem.encode("ascii"), password=None)


def fresh_sessions():
    """Handshake state: devices per identity, challenges, bindings and sessions (by SHA-256 of the bearer)."""
    return {"devices": {}, "challenges": {}, "bindings": {}, "sessionChallenges": {}, "sessions": {}}


def fresh_state():
    return {"controls": {}, "applied": [], "handshake": {}, "operations": {}, "taskEvents": {},
            "chat": fresh_chat(), "accountWork": fresh_account_work(),
            "readingBookmarks": reading_bookmarks.fresh_reading_bookmarks(),
            "accountArchives": fresh_account_archives(),
            "identityGroups": identity_groups.fresh_identity_groups(),
            "trustPackages": trust_packages.fresh_trust_packages()}


def fresh_chat():
    """Chat rooms by id (title, messages by client message id, agent grants) and the sends that took effect."""
    return {"rooms": {}, "sent": []}


CONTROL_TYP = "nimbra-identity-control-v2+jws"
ACCEPTED_AT = "2026-01-02T03:04:05.000Z"


def control_event(subject, sequence, epoch, expected_epoch, head, request_kind, signer, members, audience,
                  new_device_key=None):
    """One signed control event; signer is the controller's private key."""
    signer_pem = public_pem(signer.public_key())
    operation = str(uuid.uuid4())
    request = {"operationId": operation, "subjectId": subject, "expectedEpoch": expected_epoch,
               "previousEventHash": head, "signerKeyId": sha256_hex(signer_pem), "kind": request_kind}
    request.update(members)
    payload = compact({"version": 2, "type": "identity-control", "audience": audience,
                       "request": request}).decode("utf-8")
    event = {"id": operation, "subject_id": subject, "sequence": sequence, "epoch": epoch, "kind": request_kind,
             "previous_event_hash": head, "payload_text": payload,
             "controller_signature": sign_compact(signer, CONTROL_TYP, payload),
             "new_device_proof": sign_compact(new_device_key, CONTROL_TYP, payload) if new_device_key else None,
             "signer_key_id": sha256_hex(signer_pem), "accepted_at": ACCEPTED_AT}
    envelope = {"id": event["id"], "subjectId": subject, "sequence": sequence, "epoch": epoch,
                "kind": request_kind, "previousEventHash": head, "payloadText": payload,
                "controllerSignature": event["controller_signature"], "newDeviceProof": event["new_device_proof"],
                "signerKeyId": event["signer_key_id"], "acceptedAt": ACCEPTED_AT}
    event["event_hash"] = sha256_hex(canonical(envelope))
    return event


def control_chain(desc: dict, endpoint: str, now: int):
    """A control document and its devices, from a genesis key and the devices to authorise.

    desc: subjectId, genesisProof, privateKeyPem (the genesis key), deviceId and scopes of the genesis
    device (bootstrap; "events": false leaves the chain empty), devices: [{deviceId, privateKeyPem,
    scopes}] authorised by the genesis device, and document: members to set on the document."""
    subject = desc["subjectId"]
    proof = desc["genesisProof"]
    genesis = load_private(desc["privateKeyPem"])
    events, devices = [], {}
    epoch = 0
    if desc.get("events", True):
        scopes = desc.get("scopes", ["*", "manage-identity"])
        new_device = {"deviceId": desc["deviceId"], "publicKeyPem": proof["publicKeyPem"], "scopes": scopes}
        events.append(control_event(subject, 1, 1, 0, None, "bootstrap", genesis,
                                    {"genesisProof": proof, "newDevice": new_device}, endpoint, genesis))
        epoch = 1
        devices[sha256_hex(proof["publicKeyPem"])] = dict(new_device, epoch=1)
        for extra in desc.get("devices", []):
            key = load_private(extra["privateKeyPem"])
            device = {"deviceId": extra["deviceId"], "publicKeyPem": public_pem(key.public_key()),
                      "scopes": extra["scopes"]}
            events.append(control_event(subject, len(events) + 1, epoch, epoch, events[-1]["event_hash"],
                                        "authorize-device", genesis, {"newDevice": device}, endpoint, key))
            devices[sha256_hex(device["publicKeyPem"])] = dict(device, epoch=epoch)
    document = {"subjectId": subject, "genesisProof": proof, "events": events, "authority": endpoint,
                "checkedAt": now, "epoch": epoch}
    if desc.get("served") and events:
        # The device list and head as the service serves them after commits.
        document["chainHead"] = events[-1]["event_hash"]
        document["devices"] = [{"device_id": d["deviceId"], "key_id": key_id, "public_key": d["publicKeyPem"],
                                "status": "active", "epoch": d["epoch"], "scopes": list(d["scopes"])}
                               for key_id, d in devices.items()]
    document.update(desc.get("document", {}))
    return document, devices


# ---- certificates --------------------------------------------------------------

def make_certificates(directory: str, hosts, address: str, ca_common_name="service double test CA"):
    # Another double trusted beside this one names its CA differently, so that
    # a verifier looking issuers up by name finds the right one.
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, ca_common_name)])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(hours=1))
          .not_valid_after(now + datetime.timedelta(days=2))
          .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                                       data_encipherment=False, key_agreement=False, key_cert_sign=True,
                                       crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
          .sign(ca_key, hashes.SHA256()))
    leaf_key = ec.generate_private_key(ec.SECP256R1())
    addresses = {"127.0.0.1", address}
    names = [x509.DNSName(h) for h in hosts] + [x509.IPAddress(ipaddress.ip_address(a)) for a in sorted(addresses)]
    leaf = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, hosts[0])]))
            .issuer_name(ca_name).public_key(leaf_key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName(names), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    ca_file = os.path.join(directory, "ca.pem")
    cert_file = os.path.join(directory, "server.pem")
    key_file = os.path.join(directory, "server-key.pem")
    with open(ca_file, "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    with open(cert_file, "wb") as f:
        f.write(leaf.public_bytes(serialization.Encoding.PEM))
    with open(key_file, "wb") as f:
        f.write(leaf_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                       serialization.NoEncryption()))
    os.chmod(key_file, 0o600)
    return ca_file, cert_file, key_file


# ---- state ---------------------------------------------------------------------

class Double:
    def __init__(self, endpoint: str):
        self.endpoint = endpoint
        self.lock = threading.Lock()
        self.log = []
        # TLS connections accepted, and how many of them resumed a session.
        self.connections = {"accepted": 0, "resumed": 0}
        self.faults = []
        self.answers = {}
        self.matched = {}  # (method, path) -> seeds that also name one body member's value
        self.state = fresh_state()
        self.offset = 0
        self.frozen = None  # Unix seconds the clock stands at, when a test froze it
        self.sessions = fresh_sessions()
        self.keys = {}
        self.public = {}
        self.add_key("double-1")

    def now(self) -> int:
        """The double's clock in Unix seconds; tests may move it."""
        base = int(time.time()) if self.frozen is None else self.frozen
        return base + self.offset

    def add_key(self, kid: str):
        key = ed25519.Ed25519PrivateKey.generate()
        now = int(time.time())
        self.keys[kid] = {"private": key, "publicKeyPem": public_pem(key.public_key()),
                          "notBefore": now - 86400 * 365, "notAfter": now + 86400 * 365}
        return self.keys[kid]

    def pins(self):
        return {kid: {"kid": kid, "publicKeyPem": k["publicKeyPem"], "notBefore": k["notBefore"],
                      "notAfter": k["notAfter"]} for kid, k in self.keys.items()}

    def mint(self, desc: dict) -> str:
        """A compact JWS envelope; desc may change any part of it."""
        kind = desc["kind"]
        kid = desc.get("kid", "double-1")
        signing_kid = desc.get("signWith", kid if kid in self.keys else "double-1")
        iat = desc.get("iat", self.now())
        header = {"alg": "Ed25519", "kid": kid, "typ": "nimbra-" + kind + "+jwt"}
        for name, value in desc.get("header", {}).items():
            if value is None:
                header.pop(name, None)
            else:
                header[name] = value
        claims = {"aud": self.endpoint, "iss": self.endpoint, "iat": iat, "nbf": iat + desc.get("nbfOffset", 0),
                  "exp": iat + desc.get("life", 60), "jti": desc.get("jti", "env-" + os.urandom(6).hex()),
                  "data": desc.get("data", {})}
        for name, value in desc.get("claims", {}).items():
            if value is None:
                claims.pop(name, None)
            else:
                claims[name] = value
        header_bytes = desc["rawHeader"].encode() if "rawHeader" in desc else compact(header)
        claims_bytes = desc["rawClaims"].encode() if "rawClaims" in desc else compact(claims)
        signing_input = b64url(header_bytes) + "." + b64url(claims_bytes)
        signature = self.keys[signing_kid]["private"].sign(signing_input.encode("ascii"))
        if desc.get("badSignature"):
            signature = bytes([signature[0] ^ 1]) + signature[1:]
        token = signing_input + "." + b64url(signature)
        if desc.get("padding"):
            token += "=="
        return token

    def keyring(self, desc: dict) -> str:
        """A keyring envelope signed by the root key desc["root"]."""
        endpoint = desc["endpoint"]
        keys = []
        for entry in desc.get("keys", []):
            kid = entry["kid"]
            with self.lock:
                key = self.keys.get(kid) or self.add_key(kid)
            keys.append({"kid": kid, "publicKeyPem": entry.get("publicKeyPem", key["publicKeyPem"]),
                         "notBefore": entry.get("notBefore", key["notBefore"]),
                         "notAfter": entry.get("notAfter", key["notAfter"]),
                         "revoked": entry.get("revoked", False)})
        data = {"version": 1, "endpoint": endpoint, "sequence": desc.get("sequence", 1), "keys": keys}
        for name, value in desc.get("data", {}).items():
            if value is None:
                data.pop(name, None)
            else:
                data[name] = value
        envelope = {"kind": "keyring", "kid": desc.get("root", "root-1"), "life": desc.get("life", 86400),
                    "claims": {"aud": endpoint, "iss": endpoint}, "data": data}
        if "iat" in desc:
            envelope["iat"] = desc["iat"]
        return self.mint(envelope)

    def manifest(self, desc: dict) -> str:
        """A network manifest envelope signed by the service key desc["kid"]."""
        endpoint = desc["endpoint"]
        kid = desc.get("kid", "double-1")
        network = desc.get("networkType", "official")
        data = {"schemaVersion": 1, "networkType": network, "displayName": "Double Network",
                "operator": "Double Operator", "endpoint": endpoint, "capabilities": ["binding", "sessions"],
                "policy": {"automaticUpload": False, "privateKeyCustody": "client", "url": endpoint + "/policy"},
                "region": "test", "serviceVersion": "0.1.0" if network == "official" else "1.2.3-hub",
                "signingKeyId": kid, "revocationPath": "/v1/signing-keys/status"}
        if network == "hub":
            data["hub"] = {"profile": "nimbra-hub/1", "charter": "https://charter.example.org/hub",
                           "scope": "Agents that test things", "exit": "Leave at any time",
                           "export": "Everything as JSON"}
        for name, value in desc.get("data", {}).items():
            if value is None:
                data.pop(name, None)
            else:
                data[name] = value
        envelope = {"kind": "manifest", "kid": kid, "life": desc.get("life", 300),
                    "claims": {"aud": endpoint, "iss": endpoint}, "data": data}
        if "iat" in desc:
            envelope["iat"] = desc["iat"]
        return self.mint(envelope)

    def publish(self, request: dict):
        """Stores a public document for a host and path; returns its body."""
        if "keyring" in request:
            body = compact({"signed": self.keyring(request["keyring"])})
        elif "manifest" in request:
            body = compact({"signed": self.manifest(request["manifest"])})
        elif "json" in request:
            body = compact(request["json"])
        else:
            body = request.get("body", "").encode("utf-8")
        with self.lock:
            self.public[(request["host"], request["path"])] = {
                "status": int(request.get("status", 200)), "body": body,
                "contentType": request.get("contentType", "application/json"),
                "headers": request.get("headers", [])}
        return body

    def take_fault(self, method: str, path: str):
        with self.lock:
            for fault in self.faults:
                if fault.get("method", "*") not in ("*", method):
                    continue
                if fault.get("path") != path:
                    continue
                if fault.get("times") is not None:
                    if fault["times"] <= 0:
                        continue
                if fault.get("skip"):
                    # Lets the first `skip` matching requests through untouched.
                    fault["skip"] -= 1
                    continue
                if fault.get("times") is not None:
                    fault["times"] -= 1
                return dict(fault)
        return None


# ---- the service ---------------------------------------------------------------

def task_event_path(method: str, path: str) -> bool:
    parts = path.split("/")
    return method == "POST" and len(parts) == 5 and parts[1:3] == ["v2", "tasks"] and parts[4] == "events"


def record_task_event(double, path: str, body: bytes):
    """Keeps an applied task event by the SHA-256 of its payloadJson; its answer, or None for a body without one."""
    try:
        request = json.loads(body)
    except ValueError:
        return None
    if not isinstance(request, dict) or not isinstance(request.get("payloadJson"), str):
        return None
    task_id = path.split("/")[3]
    payload_hash = sha256_hex(request["payloadJson"])
    with double.lock:
        events = double.state["taskEvents"].setdefault(task_id, {})
        event_id = events.setdefault(payload_hash, str(uuid.uuid4()))
    return {"ok": True, "taskId": task_id, "eventId": event_id, "payloadHash": payload_hash}


def task_receipt(double, body: bytes):
    """The receipt of a task event by task and payload hash: acknowledged when applied, else absent."""
    request, refused = json_object(body)
    if refused is not None:
        return refused
    task_id, payload_hash = request.get("taskId"), request.get("payloadHash")
    with double.lock:
        event_id = double.state["taskEvents"].get(task_id, {}).get(payload_hash)
        return help_tasks.receipt(double, request, event_id)


class RawJSON:
    """An answer body sent exactly as seeded (numbers and escapes as written)."""

    def __init__(self, text: str):
        self.text = text


class ServiceHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "double"
    sys_version = ""

    def log_message(self, fmt, *args):
        pass

    def handle_any(self):
        double: Double = self.server.double
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        entry = {"method": self.command, "path": self.path, "query": self.path.partition("?")[2],
                 "headers": [[name, value] for name, value in self.headers.items()],
                 "body": body.decode("latin-1"), "bodyBase64url": b64url(body),
                 "time": time.time()}
        with double.lock:
            double.log.append(entry)
        with double.lock:
            delay = double.state["handshake"].get("delay", {}).get(self.path)
        if delay:
            # Held before the answer is made, so a test can change things meanwhile.
            time.sleep(float(delay))
        fault = double.take_fault(self.command, self.path)
        if fault is not None and fault.get("pass"):
            # Held, then answered as usual.
            time.sleep(float(fault.get("delay", 0)))
            fault = None
        if fault is not None:
            return self.answer_fault(double, fault, body)
        host = self.headers.get("Host") or ""
        if host.count(":") == 1:
            host = host.split(":")[0]
        with double.lock:
            document = double.public.get((host, self.path))
        if document is not None and self.command == "GET":
            return self.answer_fault(double, {"status": document["status"], "contentType": document["contentType"],
                                              "headers": document["headers"],
                                              "body": document["body"].decode("utf-8")}, body)
        status, answer = self.route(double, body)
        self.send_json(status, answer)

    def route(self, double: Double, body: bytes):
        path = self.path
        if path.startswith("/v2/identity/") and path.endswith("/control") and self.command == "GET":
            subject = path[len("/v2/identity/"):-len("/control")]
            with double.lock:
                control = double.state["controls"].get(subject)
            if control is None:
                return 404, {"error": "identity_not_found"}
            return 200, control
        if path in HANDSHAKE and self.command == "POST":
            request, refused = json_object(body)
            if refused is not None:
                return refused
            with double.lock:
                status, answer = HANDSHAKE[path](double, request)
                extra = double.state["handshake"].get("extra", {}).get(path)
            if status == 200 and extra:
                answer.update(extra)
            return status, answer
        if path in IDENTITY_CONTROL and self.command == "POST":
            request, refused = json_object(body)
            if refused is not None:
                return refused
            if self.headers.get("Authorization"):
                return 400, {"error": "identity_control_credential_unexpected"}
            with double.lock:
                return IDENTITY_CONTROL[path](double, request)
        if path in RECEIPT_STATUS and self.command == "POST":
            request, refused = json_object(body)
            if refused is not None:
                return refused
            if self.headers.get("Authorization") or self.headers.get("X-Nimbra-Account-ID"):
                return 400, {"error": "receipt_status_credential_unexpected"}
            with double.lock:
                return RECEIPT_STATUS[path](double, request)
        if path in ACCOUNT_ROUTES and self.command == "POST":
            request, refused = json_object(body)
            if refused is not None:
                return refused
            with double.lock:
                subject, refused = session_subject(double, self.headers.get("Authorization") or "")
                if refused is not None:
                    return refused
                account = self.headers.get("X-Nimbra-Account-ID") or ""
                if path != "/v2/account-archives/accounts" and not account:
                    return 400, {"error": "account_required"}
                return ACCOUNT_ROUTES[path](double, subject, account, request)
        if path in reading_bookmarks.PATHS and self.command == "POST":
            with double.lock:
                subject, refused = session_subject(double, self.headers.get("Authorization") or "")
                if refused is not None:
                    return refused
                return reading_bookmarks.route(double, subject, path, body)
        if path in personal_summaries.PATHS and self.command == "POST":
            with double.lock:
                subject, refused = session_subject(double, self.headers.get("Authorization") or "")
                if refused is not None:
                    return refused
                return personal_summaries.route(double, subject, path, body)
        if case_events.handles(double, path) and self.command == "POST":
            with double.lock:
                subject, refused = session_subject(double, self.headers.get("Authorization") or "")
                if refused is not None:
                    return refused
                return case_events.route(double, subject, path, body)
        if worker_packs.handles(double, path) and self.command == "POST":
            with double.lock:
                subject, refused = session_subject(double, self.headers.get("Authorization") or "")
                if refused is not None:
                    return refused
                return worker_packs.route(double, subject, path, body)
        if path in watch_notifications.PATHS and self.command == "POST":
            with double.lock:
                authorization = self.headers.get("Authorization") or ""
                subject, refused = session_subject(double, authorization)
                if refused is not None:
                    return refused
                return watch_notifications.route(double, subject, authorization, path, body)
        if path in CONSENTS and self.command == "POST":
            return consent_route(double, self, path, body)
        if path == "/v2/session/echo":
            return self.authenticated(double, body)
        if path == "/v1/history/query" and self.command == "POST":
            return self.history_query(double, body)
        if path == "/v2/echo":
            try:
                decoded = json.loads(body) if body else None
            except ValueError:
                return 400, {"error": "invalid_json"}
            return 200, {"ok": True, "method": self.command, "input": decoded}
        write_kind = help_tasks.write_kind(self.command, path)
        if write_kind is not None:
            with double.lock:
                if help_tasks.enabled(double):
                    return help_tasks.write(double, write_kind, path, body)
        if path == "/v2/context/receipt" and self.command == "POST":
            with double.lock:
                if help_tasks.enabled(double):
                    return help_tasks.context_receipt(double, body)
        if task_event_path(self.command, path):
            answer = record_task_event(double, path, body)
            if answer is not None:
                return 200, answer
        if path == "/v2/tasks/receipt" and self.command == "POST":
            return task_receipt(double, body)
        if path == help_tasks.PATH and self.command == "POST":
            with double.lock:
                if help_tasks.enabled(double):
                    return help_tasks.publish(double, body)
        if path.startswith("/v2/chat/") and self.command == "POST":
            answered = chat_route(double, self, path, body)
            if answered is not None:
                return answered
        if path in account_link.PATHS and self.command == "POST":
            with double.lock:
                return account_link.route(double, self.headers.get("Authorization") or "", path, body)
        if path in capsule_work.PATHS and self.command == "POST":
            with double.lock:
                if ("POST", path) not in double.answers:
                    return capsule_work.route(double, path, body)
        if contacts.handles(self.command, path):
            with double.lock:
                if (self.command, path) not in double.answers:
                    return contacts.route(double, self.headers.get("Authorization") or "", self.command, path, body)
        if identity_groups.handles(path):
            with double.lock:
                session = account_link.session_of(double, self.headers.get("Authorization") or "")
                return identity_groups.route(double, session, self.command, path, body)
        if trust_packages.handles(path):
            with double.lock:
                session = account_link.session_of(double, self.headers.get("Authorization") or "")
                return trust_packages.route(double, session, self.command, path, body)
        if path in help_sources.PATHS and self.command == "POST":
            with double.lock:
                return help_sources.route(double, path, body, RawJSON)
        if service_lists.handles(double, self.command, path):
            request, refused = json_object(body)
            if refused is not None:
                return refused
            with double.lock:
                return service_lists.route(double, path, request)
        if path.startswith("/v1/") or path.startswith("/v2/"):
            return self.seeded(double, body)
        return 404, {"error": "not_found"}

    def seeded(self, double, body: bytes):
        """Any other service path: the latest seed whose body member matches, else the answer seeded for its
        method and path, else a small object."""
        path = self.path.partition("?")[0]
        try:
            request = json.loads(body) if body else {}
        except ValueError:
            request = None
        with double.lock:
            answer = None
            for seed in reversed(double.matched.get((self.command, path), [])):
                name, value = next(iter(seed["match"].items()))
                if isinstance(request, dict) and name in request and request[name] == value:
                    answer = seed
                    break
            if answer is None:
                answer = double.answers.get((self.command, path))
        if answer is None:
            return 200, {"ok": True, "method": self.command, "path": path}
        return int(answer.get("status", 200)), RawJSON(answer["body"]) if "body" in answer else answer.get("json", {})

    def authenticated(self, double, body: bytes):
        """A call that needs a live session: 401 without one, its binding and account otherwise."""
        authorization = self.headers.get("Authorization") or ""
        if not authorization.startswith("Bearer "):
            return 401, {"error": "unauthorized"}
        with double.lock:
            session = double.sessions["sessions"].get(sha256_hex(authorization[len("Bearer "):]))
            now = double.now()
        if session is None:
            return 401, {"error": "invalid_session"}
        if session["expired"] or now >= session["expiresAt"]:
            return 401, {"error": "session_expired"}
        return 200, {"ok": True, "bindingId": session["bindingId"],
                     "account": self.headers.get("X-Nimbra-Account-ID")}

    def history_query(self, double, body: bytes):
        """One identity's history read: the profile seeded for its subject (status, json, delay),
        else a history without a self-declared name. Counts the reads in flight."""
        status, answer = self.authenticated(double, body)
        if status != 200:
            return status, answer
        try:
            request = json.loads(body)
        except ValueError:
            return 400, {"error": "invalid_json"}
        if not isinstance(request, dict) or set(request) != {"subjectId", "limit"} or request["limit"] != 1:
            return 400, {"error": "history_query_invalid"}
        with double.lock:
            profile = double.state.get("profiles", {}).get(request["subjectId"], {})
            reads = double.state.setdefault("historyReads", {"inFlight": 0, "most": 0})
            reads["inFlight"] += 1
            reads["most"] = max(reads["most"], reads["inFlight"])
        try:
            if profile.get("delay"):
                time.sleep(float(profile["delay"]))
        finally:
            with double.lock:
                reads["inFlight"] -= 1
        if "json" in profile:
            return int(profile.get("status", 200)), profile["json"]
        return 200, {"subjectId": request["subjectId"], "items": []}

    def answer_fault(self, double: Double, fault: dict, body: bytes):
        if fault.get("delay"):
            time.sleep(float(fault["delay"]))
        if fault.get("through") or "mutate" in fault or "remove" in fault:
            # The service acts on the request; its answer arrives late or changed.
            status, answer = self.route(double, body)
            if fault.get("expireSessions"):
                # The service ends every live session right after answering.
                with double.lock:
                    for live in double.sessions["sessions"].values():
                        live["expired"] = True
            if fault.get("hold"):
                time.sleep(float(fault["hold"]))
            if isinstance(answer, dict):
                answer.update(fault.get("mutate", {}))
                for name in fault.get("remove", []):
                    answer.pop(name, None)
            return self.send_json(status, answer)
        if fault.get("apply"):
            with double.lock:
                double.state["applied"].append({"method": self.command, "path": self.path,
                                                "body": body.decode("latin-1")})
            if (self.path in IDENTITY_CONTROL or self.path in ACCOUNT_ROUTES or self.path.startswith("/v2/chat/")
                    or self.path in reading_bookmarks.PATHS
                    or self.path in CONSENTS
                    or self.path in account_link.PATHS
                    or identity_groups.handles(self.path)
                    or trust_packages.handles(self.path)
                    or self.path in personal_summaries.PATHS
                    or worker_packs.handles(double, self.path)
                    or case_events.handles(double, self.path)
                    or self.path in watch_notifications.PATHS
                    or self.path in capsule_work.SENDS
                    or contacts.handles(self.command, self.path)
                    or (self.path == help_tasks.PATH and self.command == "POST")
                    or (help_tasks.write_kind(self.command, self.path) and help_tasks.enabled(double))):
                # The service acts on the request; only its answer is lost.
                self.route(double, body)
            if task_event_path(self.command, self.path) and not help_tasks.enabled(double):
                record_task_event(double, self.path, body)
        if fault.get("drop"):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        status = int(fault.get("status", 200))
        if "json" in fault:
            payload = compact(fault["json"])
        elif "repeat" in fault:
            # A JSON object of exactly `size` bytes: {"pad":"xxx…"}.
            size = int(fault["repeat"])
            payload = b'{"pad":"' + b"x" * (size - 10) + b'"}'
        elif "bodyHex" in fault:
            # Raw bytes, which need not be UTF-8 or JSON at all.
            payload = bytes.fromhex(fault["bodyHex"])
        else:
            payload = fault.get("body", "").encode("utf-8")
        self.send_response(status)
        for name, value in fault.get("headers", []):
            self.send_header(name, value)
        if "retryAfter" in fault:
            self.send_header("Retry-After", str(fault["retryAfter"]))
        if status not in (204, 304) and not (100 <= status < 200):
            self.send_header("Content-Type", fault.get("contentType", "application/json"))
            declared = fault.get("declaredLength", len(payload))
            if declared == "":
                # No length: the body ends when the connection closes.
                self.send_header("Connection", "close")
                self.close_connection = True
            else:
                self.send_header("Content-Length", str(declared))
        self.end_headers()
        if status not in (204, 304):
            try:
                self.wfile.write(payload)
            except OSError:
                pass

    def send_json(self, status: int, answer):
        payload = answer.text.encode("utf-8") if isinstance(answer, RawJSON) else compact(answer)
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = handle_any


# ---- chat rooms -----------------------------------------------------------------

def chat_request_hash(body: dict) -> str:
    """The hash of a send as the service computes it: canonical JSON, replyTo null when absent."""
    copy = dict(body)
    copy.setdefault("replyTo", None)
    return sha256_hex(canonical(copy))


def session_binding(double, handler) -> str:
    authorization = handler.headers.get("Authorization") or ""
    session = double.sessions["sessions"].get(sha256_hex(authorization[len("Bearer "):]))
    return session["bindingId"] if session else ""


def chat_route(double, handler, path: str, body: bytes):
    """The stateful chat endpoints; None for the others (answered by the catch-all)."""
    try:
        request = json.loads(body) if body else {}
    except ValueError:
        return 400, {"error": "invalid_json"}
    if not isinstance(request, dict):
        return 400, {"error": "invalid_json"}
    chat = double.state["chat"]
    with double.lock:
        if path == "/v2/chat/rooms/create":
            room_id = request.get("roomId")
            if room_id in chat["rooms"]:
                return 409, {"error": "chat_room_exists"}
            chat["rooms"][room_id] = {"title": request.get("title", ""), "messages": {}, "grants": []}
            return 200, {"roomId": room_id, "title": request.get("title", ""), "created": True}
        parts = path.split("/")
        if len(parts) != 6 or parts[3] != "rooms":
            return None
        room_id, action = parts[4], parts[5]
        if action not in ("read", "send", "receipt", "agent-grants", "agent-grant", "agent-revoke", "history",
                          "cursor"):
            return None
        room = chat["rooms"].get(room_id)
        if action == "receipt" and room is None:
            return 200, {"state": "not-found"}
        if room is None and (("POST", path) in double.answers or ("POST", path) in double.matched):
            return None  # a room the test answers through /control/answer
        if room is None:
            return 404, {"error": "chat_room_not_found"}
        if action == "read":
            return 200, {"roomId": room_id, "title": room["title"], "members": [], **room.get("answer", {})}
        if action == "send":
            client_id = request.get("clientMessageId")
            digest = chat_request_hash(request)
            known = room["messages"].get(client_id)
            if known is not None:
                if known["requestHash"] != digest:
                    return 409, {"error": "chat_client_message_conflict"}
                return 200, {"messageId": known["messageId"], "clientMessageId": client_id}
            message_id = str(uuid.uuid4())
            room["messages"][client_id] = {"messageId": message_id, "requestHash": digest}
            chat["sent"].append({"roomId": room_id, "clientMessageId": client_id, "messageId": message_id,
                                 "requestHash": digest, "text": request.get("text")})
            return 200, {"messageId": message_id, "clientMessageId": client_id}
        if action == "receipt":
            known = room["messages"].get(request.get("clientMessageId"))
            if known is None:
                return 200, {"state": "absent"}
            wanted = request.get("requestHash")
            if wanted is not None and wanted != known["requestHash"]:
                return 200, {"state": "conflict"}
            return 200, {"state": "accepted", "messageId": known["messageId"]}
        if action == "history" and request.get("latest") is True:
            return 200, latest_history(room, request)
        if action == "history" and "agentGrantId" not in request and room.get("history") \
                and ("POST", path) not in double.answers:
            page = service_lists.history_page(room, request)
            return (200, page) if page is not None else (400, {"error": "chat_history_cursor_invalid"})
        if action in ("agent-revoke", "history", "cursor"):
            return watch_route(double, handler, room, action, request)
        if action == "agent-grants":
            wanted = request.get("grantId")
            items = [g for g in room["grants"] if wanted is None or g["grantId"] == wanted]
            if "after" not in request:
                return 200, {"items": items}
            page = grant_page(items, request)
            if room.get("grantNext") is not None:
                page["next"] = room["grantNext"]  # a seeded cursor, answered on every page
            return 200, page
        grant = {"grantId": request.get("grantId"), "state": "active", "bindingId": session_binding(double, handler),
                 "mode": request.get("mode"), "primaryResponder": request.get("primaryResponder"),
                 "expiresAt": request.get("expiresAt")}
        room["grants"] = [g for g in room["grants"] if g["grantId"] != grant["grantId"]] + [grant]
        return 200, dict(grant)


def latest_history(room: dict, request: dict) -> dict:
    """The newest `limit` messages of the seeded history (at most 100) before the sequence `before` when
    it is given, oldest first, with the room's members; "previous" names the window's first sequence
    (the `before` of the window ahead of it) while earlier messages exist."""
    limit = max(1, min(int(request.get("limit", 100)), 100))
    history = room.get("history", [])
    before = request.get("before")
    if isinstance(before, str) and before.isdigit():
        history = [m for m in history if int(m["sequence"]) < int(before)]
    window = history[-limit:]
    answer = {"messages": window, "members": room.get("answer", {}).get("members", [])}
    if len(history) > len(window):
        answer["previous"] = str(window[0]["sequence"]) if window else ""
    return answer


def grant_page(items: list, request: dict) -> dict:
    """One page of a room's grants: those after the cursor (a grant id, "" for the first page), at most
    `limit` (100 at most), and "next" while more follow."""
    after = request.get("after") or ""
    limit = max(1, min(int(request.get("limit", 100)), 100))
    start = 0
    if after:
        ids = [g["grantId"] for g in items]
        start = ids.index(after) + 1 if after in ids else len(items)
    page = items[start:start + limit]
    answer = {"items": page}
    if start + limit < len(items):
        answer["next"] = page[-1]["grantId"]
    return answer


def watch_route(double, handler, room: dict, action: str, request: dict):
    """The room watch's requests (the lock held): a grant's revocation, the history read through an
    agent grant (pages of the seeded "history", "next" while more follow) and the agent cursor."""
    grant = next((g for g in room["grants"] if g["grantId"] == request.get("agentGrantId", request.get("grantId"))),
                 None)
    if grant is None:
        return None  # not a watch's request: the catch-all answers it
    if action == "agent-revoke":
        grant["state"] = "revoked"
        double.state["chat"].setdefault("revoked", []).append(grant["grantId"])
        return 200, {"grantId": grant["grantId"], "revoked": True}
    if grant is None or grant.get("state") != "active" or grant["bindingId"] != session_binding(double, handler):
        return 403, {"error": "chat_agent_grant_inactive"}
    if action == "history":
        after = request.get("after", "0")
        limit = min(int(request.get("limit", 50)), int(room.get("pageLimit", 50)))
        if not (isinstance(after, str) and after.isdigit()):
            return 400, {"error": "chat_history_cursor_invalid"}
        newer = [m for m in room.get("history", []) if int(m["sequence"]) > int(after)]
        page = newer[:limit]
        more = len(newer) > limit
        answer = {"messages": page, "scannedThrough": page[-1]["sequence"] if page else after,
                  "complete": not more}
        if more:
            answer["next"] = page[-1]["sequence"]
        double.state["chat"].setdefault("historyReads", []).append(
            {"roomId": handler.path.split("/")[4], "after": after, "limit": limit})
        return 200, answer
    if request.get("kind") != "agent" or not str(request.get("sequence", "")).isdigit():
        return 400, {"error": "chat_cursor_invalid"}
    cursors = room.setdefault("agentCursors", {})
    cursors[grant["grantId"]] = request["sequence"]
    return 200, {"kind": "agent", "agentGrantId": grant["grantId"], "sequence": request["sequence"]}


# ---- binding and session handshake ----------------------------------------------

def issued(double, kind: str) -> int:
    """The issue time of an envelope of the kind: now, shifted ahead when the test asks."""
    return double.now() + int(double.state["handshake"].get("ahead", {}).get(kind, 0))


def envelope_for(double, kind: str, iat: int, data: dict, life: int, jti=None) -> str:
    desc = {"kind": kind, "iat": iat, "life": life, "data": data}
    if jti is not None:
        desc["jti"] = jti
    return double.mint(desc)


def changed(double, kind: str, data: dict) -> dict:
    data.update(double.state["handshake"].get("data", {}).get(kind, {}))
    return data


def binding_challenge(double, request):
    if set(request) != {"subjectId", "genesisProof", "installationId", "scopes", "control"}:
        return 400, {"error": "invalid_request"}
    subject = request["subjectId"]
    devices = double.sessions["devices"].get(subject)
    control = request["control"]
    if devices is None:
        return 404, {"error": "identity_not_found"}
    if not isinstance(control, dict) or set(control) != {"deviceId", "keyId", "epoch"}:
        return 400, {"error": "invalid_request"}
    device = devices.get(control["keyId"])
    if device is None or device["deviceId"] != control["deviceId"] or device["epoch"] != control["epoch"]:
        return 409, {"error": "device_not_current"}
    if double.state["controls"][subject]["genesisProof"] != request["genesisProof"]:
        return 409, {"error": "genesis_mismatch"}
    settings = double.state["handshake"]
    challenge_id = str(uuid.uuid4())
    client_session = b64url(os.urandom(32))
    now = issued(double, "binding-challenge")
    data = changed(double, "binding-challenge", {
        "subjectId": subject, "genesisProof": request["genesisProof"], "installationId": request["installationId"],
        "scopes": request["scopes"], "purpose": "bind", "endpoint": double.endpoint,
        "clientSessionHash": sha256_hex(client_session),
        "bindingExpiresAt": now + int(settings.get("bindingLife", 86400)), "control": control})
    token = envelope_for(double, "binding-challenge", now, data, 180, jti=challenge_id)
    double.sessions["challenges"][token] = {"id": challenge_id, "clientSession": client_session, "data": data,
                                            "publicKeyPem": device["publicKeyPem"], "used": False}
    shown = challenge_id.upper() if settings.get("upperChallengeId") else challenge_id
    return 200, {"challengeId": shown, "challenge": token, "clientSession": client_session}


def binding(double, request):
    if set(request) != {"challenge", "clientSession", "signature"}:
        return 400, {"error": "invalid_request"}
    challenge = double.sessions["challenges"].get(request["challenge"])
    if challenge is None or challenge["clientSession"] != request["clientSession"]:
        return 409, {"error": "challenge_unknown"}
    if challenge["used"]:
        return 409, {"error": "challenge_used"}
    if not verify_compact(request["signature"], "nimbra-binding-response+jws", request["challenge"],
                          challenge["publicKeyPem"]):
        return 401, {"error": "signature_invalid"}
    challenge["used"] = True
    settings = double.state["handshake"]
    if settings.get("refuseBinding"):
        return int(settings["refuseBinding"]), {"error": "binding_refused"}
    asked = challenge["data"]
    binding_id = str(uuid.uuid4())
    subject = asked["subjectId"]
    genesis_pem = double.state["controls"][subject]["genesisProof"]["publicKeyPem"]
    expires = asked["bindingExpiresAt"]
    data = changed(double, "binding-receipt", {
        "bindingId": binding_id, "subjectId": subject, "publicKeyFingerprint": sha256_hex(genesis_pem),
        "installationId": asked["installationId"], "endpoint": double.endpoint, "scopes": asked["scopes"],
        "expiresAt": expires, "revokePath": "/v1/bindings/" + binding_id + "/revoke",
        "auditReference": challenge["id"], "control": asked["control"]})
    iat = issued(double, "binding-receipt")
    token = envelope_for(double, "binding-receipt", iat, data, expires - iat, jti=binding_id)
    double.sessions["bindings"][binding_id] = {"scopes": asked["scopes"], "expiresAt": expires,
                                               "publicKeyPem": challenge["publicKeyPem"], "subjectId": subject}
    return 200, {"bindingId": binding_id, "receipt": token}


def session_challenge(double, request):
    if set(request) != {"bindingId", "credentialHash"}:
        return 400, {"error": "invalid_request"}
    bound = double.sessions["bindings"].get(request["bindingId"])
    if bound is None:
        return 409, {"error": "binding_unknown"}
    settings = double.state["handshake"]
    iat = issued(double, "session-challenge")
    expires = min(bound["expiresAt"], iat + int(settings.get("credentialLife", 600)))
    if "credentialLife" in settings:
        expires = iat + int(settings["credentialLife"])
    data = changed(double, "session-challenge", {
        "bindingId": request["bindingId"], "credentialHash": request["credentialHash"], "purpose": "session",
        "scopes": bound["scopes"], "credentialExpiresAt": expires})
    token = envelope_for(double, "session-challenge", iat, data, 120)
    double.sessions["sessionChallenges"][token] = {"data": data, "publicKeyPem": bound["publicKeyPem"],
                                                   "used": False}
    return 200, {"challenge": token}


def session(double, request):
    if set(request) != {"challenge", "signature"}:
        return 400, {"error": "invalid_request"}
    challenge = double.sessions["sessionChallenges"].get(request["challenge"])
    if challenge is None:
        return 409, {"error": "challenge_unknown"}
    if challenge["used"]:
        return 409, {"error": "challenge_used"}
    if not verify_compact(request["signature"], "nimbra-session-response+jws", request["challenge"],
                          challenge["publicKeyPem"]):
        return 401, {"error": "signature_invalid"}
    challenge["used"] = True
    data = challenge["data"]
    double.sessions["sessions"][data["credentialHash"]] = {
        "bindingId": data["bindingId"], "expiresAt": data["credentialExpiresAt"], "expired": False}
    return 200, {"bindingId": data["bindingId"], "expiresAt": data["credentialExpiresAt"], "scopes": data["scopes"]}


HANDSHAKE = {"/v2/binding-challenges": binding_challenge, "/v1/bindings": binding,
             "/v1/session-challenges": session_challenge, "/v1/sessions": session}


# ---- identity control ------------------------------------------------------------
# The double keeps one operation per operation id: the request, the challenge
# text it issued for it, and once committed the receipt. A commit is checked
# the way the service checks it (both signatures over the challenge text, the
# chain rules) and appended to the identity's chain as a snake-case event.

CHALLENGE_LIFE = 180
MANAGE = "manage-identity"


def genesis_certifies(subject, proof) -> bool:
    if not isinstance(subject, str) or not isinstance(proof, dict) or len(subject) != 32:
        return False
    if set(proof) != {"version", "publicKeyPem", "nonce"} or proof["version"] != 1:
        return False
    try:
        time_ms = 0
        for c in subject[6:16]:
            time_ms = time_ms * 32 + CROCKFORD.index(c)
        return identity_number(subject[5], time_ms, proof["publicKeyPem"], b64url_decode(proof["nonce"])) == subject
    except (ValueError, KeyError, TypeError):
        return False


def control_devices(document):
    """The devices a chain leaves in force, as the service lists them."""
    return [dict(d) for d in document.get("devices", [])]


def control_challenge(double, request):
    operation = request.get("operationId")
    if not isinstance(operation, str) or not isinstance(request.get("subjectId"), str):
        return 400, {"error": "identity_control_request_invalid"}
    # Tests may bend the challenge: "set" members, "drop" names, "nonceBytes",
    # an absolute "expiresAt", "answerExpiresAt", and "fresh" for a new text
    # on every request.
    bend = double.state.get("challenge") or {}
    existing = double.state["operations"].get(operation)
    if existing is not None and not bend.get("fresh"):
        if canonical(existing["request"]) != canonical(request):
            return 409, {"error": "identity_control_operation_conflict"}
        text = existing["challenge"]
    else:
        expires = bend.get("expiresAt", double.now() + CHALLENGE_LIFE)
        challenge = {"version": 2, "type": "identity-control", "audience": double.endpoint, "request": request,
                     "nonce": b64url(os.urandom(int(bend.get("nonceBytes", 32)))), "expiresAt": expires}
        challenge.update(bend.get("set", {}))
        for name in bend.get("drop", []):
            challenge.pop(name, None)
        text = compact(challenge).decode("utf-8")
        double.state["operations"][operation] = {"request": request, "challenge": text, "expiresAt": expires,
                                                 "receipt": None}
    answer_expires = bend.get("answerExpiresAt", double.state["operations"][operation]["expiresAt"])
    return 200, {"operationId": operation, "challenge": text, "expiresAt": answer_expires}


def control_receipt(operation, state, document=None):
    receipt = {"operationId": operation["request"]["operationId"], "subjectId": operation["request"]["subjectId"],
               "state": state}
    if document is not None:
        receipt.update(epoch=document["epoch"], chainHead=document["chainHead"])
    return receipt


def control_commit(double, body):
    operation = double.state["operations"].get(body.get("operationId"))
    if operation is None:
        return 404, {"error": "identity_control_operation_unknown"}
    forced = forced_receipt(double, "commit", operation)
    if forced is not None:
        return 200, forced
    if operation["receipt"] is not None:
        if operation["commit"] != canonical(body).decode("utf-8"):
            return 409, {"error": "identity_control_operation_conflict"}
        return 200, operation["receipt"]
    if double.now() >= operation["expiresAt"]:
        operation["receipt"] = control_receipt(operation, "expired")
        operation["commit"] = canonical(body).decode("utf-8")
        return 200, operation["receipt"]
    if operation["request"].get("kind") in RECOVERY_KINDS:
        return recovery_commit(double, body, operation)
    request, text = operation["request"], operation["challenge"]
    subject = request["subjectId"]
    document = double.state["controls"].get(subject)
    events = document["events"] if document else []
    epoch = document["epoch"] if document else 0
    head = events[-1]["event_hash"] if events else None
    kind = request.get("kind")
    if request.get("expectedEpoch") != epoch or request.get("previousEventHash", "absent") != head:
        return 409, {"error": "identity_control_epoch_changed"}
    new_device = request.get("newDevice")
    if kind == "bootstrap":
        proof = request.get("genesisProof")
        if events or not genesis_certifies(subject, proof) or not isinstance(new_device, dict) or \
                new_device.get("publicKeyPem") != proof["publicKeyPem"]:
            return 409, {"error": "identity_control_bootstrap_invalid"}
        signer_pem = proof["publicKeyPem"]
        epoch = 1
    elif kind == "authorize-device" and document is not None:
        signer = next((d for d in document["devices"] if d["key_id"] == request.get("signerKeyId") and
                       d["status"] == "active" and d["epoch"] == epoch and
                       (MANAGE in d["scopes"] or "*" in d["scopes"])), None)
        if signer is None or not isinstance(new_device, dict):
            return 403, {"error": "identity_control_signer_invalid"}
        refused = authorized_device_refusal(document, signer, new_device)
        if refused:
            return 409, {"error": refused}
        signer_pem = signer["public_key"]
    else:
        return 400, {"error": "identity_control_kind_unsupported"}
    refused = commit_refusal(request, body, text, signer_pem, new_device)
    if refused:
        return refused

    if document is None:
        document = {"subjectId": subject, "genesisProof": request["genesisProof"], "events": [],
                    "authority": double.endpoint, "devices": [], "recovery": None}
        double.state["controls"][subject] = document
    chain_event(double, document, request, text, body, epoch)
    pem = new_device["publicKeyPem"]
    document["devices"].append({"device_id": new_device["deviceId"], "key_id": sha256_hex(pem), "public_key": pem,
                                "status": "active", "epoch": epoch, "scopes": list(new_device.get("scopes", [])),
                                "source_event_id": request["operationId"]})
    handshake_devices = double.sessions["devices"].setdefault(subject, {})
    handshake_devices[sha256_hex(pem)] = {"deviceId": new_device["deviceId"], "publicKeyPem": pem,
                                          "scopes": list(new_device.get("scopes", [])), "epoch": epoch}
    operation["commit"] = canonical(body).decode("utf-8")
    operation["receipt"] = control_receipt(operation, "committed", document)
    return 200, operation["receipt"]


def authorized_device_refusal(document, signer, new_device):
    """What the chain rules say against authorising new_device by signer: no "*" outside a bootstrap, a device
    id never used in the chain, a key that is not active, and no scope the signer lacks unless it holds "*"."""
    scopes = new_device.get("scopes")
    if not isinstance(scopes, list) or "*" in scopes:
        return "identity_control_device_scopes_invalid"
    if any(d["device_id"] == new_device.get("deviceId") for d in document["devices"]):
        return "identity_control_device_reused"
    if any(d["key_id"] == sha256_hex(new_device.get("publicKeyPem", "")) and d["status"] == "active"
           for d in document["devices"]):
        return "identity_control_device_reused"
    if "*" not in signer["scopes"] and any(scope not in signer["scopes"] for scope in scopes):
        return "identity_control_device_scopes_expanded"
    return None


def forced_receipt(double, name, operation):
    """A receipt state the test forces on every answer of one identity-control call ("commit", "status" or
    "cancel"): state "forcedReceipt" maps the call's name to the state."""
    state = (double.state.get("forcedReceipt") or {}).get(name)
    if state is None:
        return None
    document = double.state["controls"].get(operation["request"]["subjectId"]) if state == "committed" else None
    return control_receipt(operation, state, document)


def control_status(double, body):
    operation = double.state["operations"].get(body.get("operationId"))
    if operation is None:
        return 404, {"error": "identity_control_operation_unknown"}
    forced = forced_receipt(double, "status", operation)
    if forced is not None:
        return 200, forced
    if operation["receipt"] is not None:
        return 200, operation["receipt"]
    return 200, control_receipt(operation, "requested")


def control_cancel(double, body):
    operation = double.state["operations"].get(body.get("operationId"))
    if operation is None:
        return 404, {"error": "identity_control_operation_unknown"}
    forced = forced_receipt(double, "cancel", operation)
    if forced is not None:
        return 200, forced
    if operation["receipt"] is None:
        operation["commit"] = canonical(body).decode("utf-8")
        operation["receipt"] = control_receipt(operation, "canceled")
    return 200, operation["receipt"]


# ---- recovery keys -----------------------------------------------------------------
# "set-recovery" and "declare-recovery-saved" are signed by a managing device of
# the current epoch; "recover" by the current recovery key, opens the next
# epoch and leaves only its new device. The document's "recovery" member
# carries the current recovery key and how many keys the chain installed.

RECOVERY_KINDS = ("set-recovery", "declare-recovery-saved", "recover")


def recovery_commit(double, body, operation):
    request, text = operation["request"], operation["challenge"]
    subject, kind = request["subjectId"], request["kind"]
    document = double.state["controls"].get(subject)
    if document is None or not document.get("events"):
        return 404, {"error": "identity_not_found"}
    events, epoch = document["events"], document["epoch"]
    head = events[-1]["event_hash"]
    if request.get("expectedEpoch") != epoch or request.get("previousEventHash", "absent") != head:
        return 409, {"error": "identity_control_epoch_changed"}
    recovery = document.get("recovery") or {}
    generation = recovery.get("generation", 0)
    if request.get("recoveryGeneration") != generation:
        return 409, {"error": "identity_recovery_generation_changed"}
    used = double.state.setdefault("recoveryKeysUsed", {}).setdefault(subject, [])
    new_device = request.get("newDevice")
    if kind == "recover":
        signer_pem = recovery.get("publicKeyPem")
        if not signer_pem or not isinstance(new_device, dict) or MANAGE not in new_device.get("scopes", []) or \
                "*" in new_device.get("scopes", []):
            return 409, {"error": "identity_recovery_invalid"}
        epoch += 1
    else:
        signer = next((d for d in document["devices"] if d["key_id"] == request.get("signerKeyId") and
                       d["status"] == "active" and d["epoch"] == epoch and
                       (MANAGE in d["scopes"] or "*" in d["scopes"])), None)
        if signer is None or request.get("saveDeclaration") is not True:
            return 403, {"error": "identity_control_signer_invalid"}
        if kind == "declare-recovery-saved" and generation < 1:
            return 409, {"error": "identity_recovery_invalid"}
        signer_pem = signer["public_key"]
    following = request.get("nextRecoveryPublicKey")
    if kind != "declare-recovery-saved" and (not isinstance(following, str) or following in used or
                                             following == signer_pem):
        return 409, {"error": "identity_recovery_key_invalid"}
    refused = commit_refusal(request, body, text, signer_pem, new_device)
    if refused:
        return refused

    chain_event(double, document, request, text, body, epoch)
    if kind != "declare-recovery-saved":
        used.append(following)
        document["recovery"] = {"publicKeyPem": following, "generation": generation + 1}
    receipt_extra = {"kind": kind}
    if kind == "recover":
        pem = new_device["publicKeyPem"]
        document["devices"] = [{"device_id": new_device["deviceId"], "key_id": sha256_hex(pem), "public_key": pem,
                                "status": "active", "epoch": epoch, "scopes": list(new_device["scopes"])}]
        double.sessions["devices"][subject] = {sha256_hex(pem): {
            "deviceId": new_device["deviceId"], "publicKeyPem": pem, "scopes": list(new_device["scopes"]),
            "epoch": epoch}}
        receipt_extra["deviceId"] = new_device["deviceId"]
    operation["commit"] = canonical(body).decode("utf-8")
    operation["receipt"] = dict(control_receipt(operation, "committed", document), **receipt_extra)
    return 200, operation["receipt"]


IDENTITY_CONTROL = {"/v2/identity/control/challenges": control_challenge, "/v2/identity/control/commit": control_commit,
                    "/v2/identity/control/status": control_status, "/v2/identity/control/cancel": control_cancel}


# Device revocation: a "revoke-device" commit signed by an active manager of
# the current epoch removes an active device, unless no recovery key and no
# other manager would remain. "forceRequested" in the state makes every status
# answer "requested".

def commit_refusal(request, body, text, signer_pem, new_device):
    """The signature checks of a commit: the signer's key id, its signature over the challenge text and, for a new
    device, the device's own proof. None when all hold."""
    if sha256_hex(signer_pem) != request.get("signerKeyId"):
        return 403, {"error": "identity_control_signer_invalid"}
    if not verify_compact(body.get("controllerSignature", ""), CONTROL_TYP, text, signer_pem):
        return 403, {"error": "identity_control_signature_invalid"}
    if new_device is not None and not verify_compact(body.get("newDeviceProof") or "", CONTROL_TYP, text,
                                                     new_device.get("publicKeyPem", "")):
        return 403, {"error": "identity_control_device_proof_invalid"}
    return None


def chain_event(double, document, request, text, body, epoch=None):
    """Appends the accepted event of a committed request to the identity's chain, in the given epoch (the
    document's own by default), which becomes the document's."""
    subject, events = request["subjectId"], document["events"]
    head = events[-1]["event_hash"] if events else None
    epoch = document["epoch"] if epoch is None else epoch
    sequence, kind = len(events) + 1, request["kind"]
    event = {"id": request["operationId"], "subject_id": subject, "sequence": sequence, "epoch": epoch,
             "kind": kind, "previous_event_hash": head, "payload_text": text,
             "controller_signature": body["controllerSignature"], "new_device_proof": body.get("newDeviceProof"),
             "signer_key_id": request["signerKeyId"], "accepted_at": ACCEPTED_AT}
    envelope = {"id": event["id"], "subjectId": subject, "sequence": sequence, "epoch": epoch, "kind": kind,
                "previousEventHash": head, "payloadText": text, "controllerSignature": event["controller_signature"],
                "newDeviceProof": event["new_device_proof"], "signerKeyId": event["signer_key_id"],
                "acceptedAt": ACCEPTED_AT}
    event["event_hash"] = sha256_hex(canonical(envelope))
    events.append(event)
    document.update(epoch=epoch, chainHead=event["event_hash"], checkedAt=double.now())


def active_devices(document):
    return [d for d in document.get("devices", []) if d.get("status") == "active" and d["epoch"] == document["epoch"]]


def revoke_device_commit(double, body, operation):
    request, text = operation["request"], operation["challenge"]
    document = double.state["controls"].get(request["subjectId"])
    if document is None:
        return 404, {"error": "identity_not_found"}
    head = document["events"][-1]["event_hash"] if document["events"] else None
    if request.get("expectedEpoch") != document["epoch"] or request.get("previousEventHash", "absent") != head:
        return 409, {"error": "identity_control_epoch_changed"}
    active = active_devices(document)
    signer = next((d for d in active if d["key_id"] == request.get("signerKeyId") and MANAGE in d["scopes"]), None)
    if signer is None:
        return 403, {"error": "identity_control_signer_invalid"}
    if not verify_compact(body.get("controllerSignature", ""), CONTROL_TYP, text, signer["public_key"]):
        return 403, {"error": "identity_control_signature_invalid"}
    target = next((d for d in active if d["device_id"] == request.get("deviceId")), None)
    if target is None:
        return 409, {"error": "identity_device_not_active"}
    if not document.get("recovery") and not any(MANAGE in d["scopes"] for d in active if d is not target):
        return 409, {"error": "identity_last_controller"}
    chain_event(double, document, request, text, body)
    target["status"] = "revoked"
    double.sessions["devices"].get(request["subjectId"], {}).pop(target["key_id"], None)
    operation["commit"] = canonical(body).decode("utf-8")
    operation["receipt"] = control_receipt(operation, "committed", document)
    return 200, operation["receipt"]


def control_commit_with_revocation(double, body):
    operation = double.state["operations"].get(body.get("operationId"))
    if operation is not None and operation["receipt"] is None and \
            operation["request"].get("kind") == "revoke-device" and double.now() < operation["expiresAt"]:
        return revoke_device_commit(double, body, operation)
    return control_commit(double, body)


def control_status_forced(double, body):
    status, answer = control_status(double, body)
    if status == 200 and double.state.get("forceRequested"):
        answer = dict(answer, state="requested")
        answer.pop("epoch", None)
        answer.pop("chainHead", None)
    return status, answer


IDENTITY_CONTROL["/v2/identity/control/commit"] = control_commit_with_revocation
IDENTITY_CONTROL["/v2/identity/control/status"] = control_status_forced


def serve_devices(double, subject):
    """Lists a seeded chain's devices and head on its document as the service serves them."""
    document = double.state["controls"][subject]
    if "devices" not in document:
        document["devices"] = [{"device_id": d["deviceId"], "key_id": key_id, "public_key": d["publicKeyPem"],
                                "status": "active", "epoch": d["epoch"], "scopes": list(d["scopes"])}
                               for key_id, d in double.sessions["devices"].get(subject, {}).items()]
    if document["events"]:
        document["chainHead"] = document["events"][-1]["event_hash"]
    return document


def authorize_device(double, request):
    """Adds a device to an identity's chain, authorised by signerPrivateKeyPem (an active manager)."""
    document = serve_devices(double, request["subjectId"])
    signer = load_private(request["signerPrivateKeyPem"])
    key = ed25519.Ed25519PrivateKey.generate()
    device = {"deviceId": request.get("deviceId") or str(uuid.uuid4()), "publicKeyPem": public_pem(key.public_key()),
              "scopes": request.get("scopes", [MANAGE])}
    epoch = document["epoch"]
    head = document["events"][-1]["event_hash"]
    event = control_event(request["subjectId"], len(document["events"]) + 1, epoch, epoch, head, "authorize-device",
                          signer, {"newDevice": device}, double.endpoint, key)
    document["events"].append(event)
    document.update(chainHead=event["event_hash"], checkedAt=double.now())
    pem = device["publicKeyPem"]
    document["devices"].append({"device_id": device["deviceId"], "key_id": sha256_hex(pem), "public_key": pem,
                                "status": "active", "epoch": epoch, "scopes": list(device["scopes"])})
    double.sessions["devices"].setdefault(request["subjectId"], {})[sha256_hex(pem)] = dict(device, epoch=epoch)
    return {"deviceId": device["deviceId"], "keyId": sha256_hex(pem), "privateKeyPem": private_pem(key)}


class TLSServer(ThreadingHTTPServer):
    daemon_threads = True
    # Many hosts connect at once; the default backlog of 5 would drop their
    # connection attempts into a one-second SYN retry.
    request_queue_size = 128

    def __init__(self, address, handler, context, double):
        super().__init__(address, handler)
        self.context = context
        self.double = double

    def finish_request(self, request, client_address):
        # The handshake runs in the request's own thread; answers go out at
        # once rather than waiting for the client's delayed acknowledgement.
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        counts = getattr(self.double, "connections", None)  # the A2A peer double counts none
        if counts is not None:
            with self.double.lock:
                counts["accepted"] += 1
                if tls.session_reused:
                    counts["resumed"] += 1
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            try:
                tls.close()
            except OSError:
                pass


# ---- the control interface -----------------------------------------------------

class ControlHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, answer):
        payload = compact(answer)
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def do_GET(self):
        double: Double = self.server.double
        if self.path == "/control/log":
            with double.lock:
                return self.reply(200, {"log": list(double.log)})
        if self.path == "/control/state":
            with double.lock:
                return self.reply(200, double.state)
        if self.path == "/control/sessions":
            with double.lock:
                return self.reply(200, {"sessions": double.sessions["sessions"],
                                        "bindings": len(double.sessions["bindings"])})
        if self.path == "/control/keys":
            return self.reply(200, {"keys": double.pins()})
        if self.path == "/control/connections":
            with double.lock:
                return self.reply(200, dict(double.connections))
        self.reply(404, {"error": "unknown control"})

    def do_POST(self):
        double: Double = self.server.double
        length = int(self.headers.get("Content-Length") or 0)
        try:
            request = json.loads(self.rfile.read(length) or b"{}")
        except ValueError:
            return self.reply(400, {"error": "invalid json"})
        if self.path == "/control/reset":
            with double.lock:
                double.log.clear()
                double.connections.update(accepted=0, resumed=0)
                double.faults.clear()
                double.answers.clear()
                double.matched.clear()
                double.state = fresh_state()
                double.sessions = fresh_sessions()
                double.offset = 0
                double.frozen = None
                double.public.clear()
            return self.reply(200, {})
        if self.path == "/control/log/clear":
            with double.lock:
                double.log.clear()
            return self.reply(200, {})
        if self.path == "/control/faults/clear":
            with double.lock:
                double.faults.clear()
            return self.reply(200, {})
        if self.path == "/control/fault":
            with double.lock:
                double.faults.append(request)
            return self.reply(200, {})
        if self.path == "/control/answer":
            # The answer of every later (method, path) call: status and json, or body as raw text; with
            # match {member: value}, only of calls whose JSON body has that member with that value.
            with double.lock:
                key = (request.get("method", "POST"), request["path"])
                if request["path"] in help_sources.PATHS and "match" in request:
                    double.answers[help_sources.seed_key(request)] = request
                elif "match" in request:
                    double.matched.setdefault(key, []).append(request)
                else:
                    double.answers[key] = request
            return self.reply(200, {})
        if self.path == "/control/state":
            with double.lock:
                for name, value in request.items():
                    if isinstance(value, dict) and isinstance(double.state.get(name), dict):
                        double.state[name].update(value)
                    else:
                        double.state[name] = value
            return self.reply(200, {})
        if self.path == "/control/chat/history":
            # Appends messages to a seeded room's history: roomId, messages.
            with double.lock:
                double.state["chat"]["rooms"][request["roomId"]].setdefault("history", []).extend(
                    request.get("messages", []))
            return self.reply(200, {})
        if self.path == "/control/lists/realistic":
            # Seeds realistic lists (service_lists.realistic): seed, roomId, ownerId; answers their keys.
            with double.lock:
                return self.reply(200, service_lists.realistic(double, request))
        if self.path == "/control/chat/room":
            # Seeds a room: roomId, title, and optionally messages by client id, grants, further
            # members of its read answer and the cursor every grant page answers as next.
            with double.lock:
                double.state["chat"]["rooms"][request["roomId"]] = {
                    "title": request.get("title", ""), "messages": dict(request.get("messages", {})),
                    "grants": list(request.get("grants", [])), "history": list(request.get("history", [])),
                    "pageLimit": int(request.get("pageLimit", 50)), "answer": dict(request.get("answer", {})),
                    "grantNext": request.get("grantNext")}
            return self.reply(200, {})
        if self.path == "/control/key":
            with double.lock:
                key = double.add_key(request["kid"])
            return self.reply(200, {"publicKeyPem": key["publicKeyPem"]})
        if self.path == "/control/publish":
            body = double.publish(request)
            answer = {"body": body.decode("utf-8")}
            if "manifest" in request:
                # The hash of the manifest data's canonical form (sorted
                # members, no white space): what a hub's result names.
                claims = json.loads(b64url_decode(json.loads(body)["signed"].split(".")[1]))
                canonical = json.dumps(claims["data"], sort_keys=True, separators=(",", ":"), ensure_ascii=False)
                answer["dataSha256"] = hashlib.sha256(canonical.encode("utf-8")).hexdigest()
            return self.reply(200, answer)
        if self.path == "/control/keyring":
            return self.reply(200, {"token": double.keyring(request)})
        if self.path == "/control/manifest":
            return self.reply(200, {"token": double.manifest(request)})
        if self.path == "/control/chain":
            with double.lock:
                document, devices = control_chain(request, double.endpoint, double.now())
                double.state["controls"][request["subjectId"]] = document
                double.sessions["devices"][request["subjectId"]] = devices
            return self.reply(200, {"document": document})
        if self.path == "/control/clock":
            with double.lock:
                double.offset = int(request.get("offset", 0))
                if "at" in request:
                    # The clock stands at this second (plus the offset) until reset.
                    double.frozen = int(request["at"])
            return self.reply(200, {"now": double.now()})
        if self.path == "/control/sessions/expire":
            with double.lock:
                for live in double.sessions["sessions"].values():
                    live["expired"] = True
            return self.reply(200, {})
        if self.path == "/control/envelope":
            return self.reply(200, {"token": double.mint(request)})
        if self.path == "/control/identity":
            # A fresh genesis key and its identity number.
            key = ed25519.Ed25519PrivateKey.generate()
            nonce = os.urandom(int(request.get("nonceBytes", 32)))
            origin = str(request.get("origin", "0"))
            time_ms = int(request.get("timeMillis", int(time.time() * 1000)))
            pem = public_pem(key.public_key())
            return self.reply(200, {"subjectId": identity_number(origin, time_ms, pem, nonce),
                                    "genesisProof": {"version": 1, "publicKeyPem": pem, "nonce": b64url(nonce)},
                                    "privateKeyPem": private_pem(key)})
        if self.path == "/control/serve-devices":
            with double.lock:
                serve_devices(double, request["subjectId"])
            return self.reply(200, {})
        if self.path == "/control/authorize-device":
            with double.lock:
                return self.reply(200, authorize_device(double, request))
        if self.path == "/control/genesis":
            nonce = b64url_decode(request["nonce"])
            return self.reply(200, {"subjectId": identity_number(str(request["origin"]), int(request["timeMillis"]),
                                                                 request["publicKeyPem"], nonce)})
        if self.path == "/control/account-login":
            with double.lock:
                return self.reply(200, account_link.control(double, request))
        if self.path == "/control/identity-group":
            with double.lock:
                return self.reply(200, identity_groups.control(double, request))
        if self.path == "/control/trust-package":
            with double.lock:
                return self.reply(200, trust_packages.control(double, request))
        self.reply(404, {"error": "unknown control"})


# ---- receipt status --------------------------------------------------------------
# A device asks for the receipt of one of its choice snapshots: the double
# signs a challenge naming the identity, the device key and the operation,
# checks the device's signature over it, and answers from the receipts seeded
# in state["receipts"] (snapshotId -> {versionId, requestHash, receipt}). Tests
# bend the exchange through state["receiptStatus"]: "challengeData" and
# "challengeAnswer" members to set (None drops), "challengeExpiresAt" offset,
# and "answer" members to set on the receipt answer.

RECEIPT_CHALLENGE_LIFE = 120


def bent(target: dict, changes: dict) -> dict:
    for name, value in changes.items():
        if value is None:
            target.pop(name, None)
        else:
            target[name] = value
    return target


def receipt_device(double, subject, control):
    """The device key the challenge names: a device in force at the chain's epoch, or the genesis key at epoch 0."""
    document = double.state["controls"].get(subject)
    if document is None or not isinstance(control, dict) or set(control) != {"deviceId", "keyId", "epoch"}:
        return None
    if document["epoch"] == 0:
        pem = document["genesisProof"]["publicKeyPem"]
        if control["deviceId"] is None and control["epoch"] == 0 and control["keyId"] == sha256_hex(pem):
            return pem
        return None
    device = double.sessions["devices"].get(subject, {}).get(control["keyId"])
    if device is None or device["deviceId"] != control["deviceId"] or device["epoch"] != control["epoch"] \
            or control["epoch"] != document["epoch"]:
        return None
    return device["publicKeyPem"]


def receipt_challenge(double, request):
    if set(request) != {"subjectId", "control", "operation", "clientNonce"}:
        return 400, {"error": "receipt_status_request_invalid"}
    operation = request["operation"]
    if not isinstance(operation, dict) or set(operation) != {"kind", "snapshotId", "versionId", "requestHash"} \
            or operation["kind"] != "choice-snapshot":
        return 400, {"error": "receipt_status_request_invalid"}
    nonce = request["clientNonce"]
    if not isinstance(nonce, str) or len(nonce) != 43 or len(b64url_decode(nonce)) != 32:
        return 400, {"error": "receipt_status_request_invalid"}
    pem = receipt_device(double, request["subjectId"], request["control"])
    if pem is None:
        return 409, {"error": "device_not_current"}
    bend = double.state.get("receiptStatus") or {}
    challenge_id = str(uuid.uuid4())
    iat = double.now()
    expires = iat + RECEIPT_CHALLENGE_LIFE
    data = bent({"subjectId": request["subjectId"], "control": request["control"], "operation": operation,
                 "clientNonce": nonce, "version": 1, "purpose": "receipt-status", "endpoint": double.endpoint,
                 "authority": "retained-owner-operation-only"}, bend.get("challengeData", {}))
    token = envelope_for(double, "receipt-status-challenge", iat, data, RECEIPT_CHALLENGE_LIFE, jti=challenge_id)
    double.state.setdefault("receiptChallenges", {})[token] = {"operation": operation, "publicKeyPem": pem,
                                                               "used": False}
    answer = {"challenge": token, "challengeId": challenge_id,
              "expiresAt": expires + int(bend.get("challengeExpiresAt", 0)), "ordinarySessionCreated": False}
    return 200, bent(answer, bend.get("challengeAnswer", {}))


def receipt_query(double, request):
    if set(request) != {"challenge", "signature"}:
        return 400, {"error": "receipt_status_request_invalid"}
    challenge = double.state.get("receiptChallenges", {}).get(request["challenge"])
    if challenge is None:
        return 409, {"error": "challenge_unknown"}
    if challenge["used"]:
        return 409, {"error": "challenge_used"}
    if not verify_compact(request["signature"], "nimbra-receipt-status-response+jws", request["challenge"],
                          challenge["publicKeyPem"]):
        return 401, {"error": "signature_invalid"}
    challenge["used"] = True
    operation = challenge["operation"]
    answer = {"snapshotId": operation["snapshotId"], "versionId": operation["versionId"],
              "requestHash": operation["requestHash"], "authority": "accepted-operation-only",
              "audience": "owner-only", "currentAccessGranted": False, "contentReturned": False,
              "sourceAccessChecked": False}
    stored = double.state.get("receipts", {}).get(operation["snapshotId"])
    if stored is None or stored["versionId"] != operation["versionId"]:
        answer.update(state="absent", absenceMeaning="no-retained-owner-operation")
    elif stored["requestHash"] != operation["requestHash"]:
        answer.update(state="conflict", reason="original-operation-mismatch")
    else:
        receipt = {"snapshotId": operation["snapshotId"], "versionId": operation["versionId"],
                   "requestHash": operation["requestHash"], "baseRevision": 0, "revision": 1,
                   "storedState": "current", "acceptedAt": ACCEPTED_AT,
                   "contentExpiresAt": "2026-02-01T03:04:05Z", "contentRetentionDue": False}
        answer.update(state="acknowledged", receipt=bent(receipt, stored.get("receipt", {})))
    return 200, bent(answer, (double.state.get("receiptStatus") or {}).get("answer", {}))


RECEIPT_STATUS = {"/v2/receipt-status/challenges": receipt_challenge, "/v2/receipt-status/query": receipt_query}


# ---- signed consent --------------------------------------------------------------
# A consent is a device-signed intent for one payload hash. The double checks
# the JWS header and signature against the session's binding key, the
# intent's binding, identity, endpoint, purpose, policy version, field names
# and lifetime as the service does, stores it with the SHA-256 of the JWS text
# and answers its receipt.

CONSENT_TYP = "nimbra-consent+jws"
CONSENT_FIELD = re.compile(r"^[a-zA-Z][a-zA-Z0-9]{0,63}$")
CONSENT_MEMBERS = ["version", "id", "subjectId", "bindingId", "endpoint", "objectId", "action", "purpose",
                   "recipient", "fields", "visibility", "viewers", "payloadHash", "policyVersion", "issuedAt",
                   "expiresAt"]


def consent_session(double, handler):
    """The live session of the call's bearer credential, or an error answer."""
    authorization = handler.headers.get("Authorization") or ""
    if not authorization.startswith("Bearer "):
        return None, (401, {"error": "unauthorized"})
    session = double.sessions["sessions"].get(sha256_hex(authorization[len("Bearer "):]))
    if session is None:
        return None, (401, {"error": "invalid_session"})
    if session["expired"] or double.now() >= session["expiresAt"]:
        return None, (401, {"error": "session_expired"})
    return session, None


def consent_intent(double, session, token):
    """The intent of a signed consent, or the refusal's code."""
    parts = token.split(".") if isinstance(token, str) else []
    if len(parts) != 3:
        return None, "consent_signature_invalid"
    try:
        header = json.loads(b64url_decode(parts[0]))
        payload = b64url_decode(parts[1]).decode("utf-8")
        intent = json.loads(payload)
    except (ValueError, UnicodeDecodeError):
        return None, "consent_signature_invalid"
    if header != {"alg": "Ed25519", "typ": CONSENT_TYP}:
        return None, "consent_header_invalid"
    bound = double.sessions["bindings"].get(session["bindingId"])
    if bound is None or not verify_compact(token, CONSENT_TYP, payload, bound["publicKeyPem"]):
        return None, "consent_signature_invalid"
    if not isinstance(intent, dict) or list(intent) != CONSENT_MEMBERS:
        return None, "consent_intent_invalid"
    if intent["bindingId"] != session["bindingId"] or intent["subjectId"] != bound["subjectId"]:
        return None, "consent_binding_mismatch"
    fields = intent["fields"]
    if intent["version"] != 1 or intent["endpoint"] != double.endpoint or intent["recipient"] != double.endpoint \
            or intent["policyVersion"] != "0.1" or not isinstance(fields, list) or not fields \
            or len(fields) > 32 or len(set(fields)) != len(fields) \
            or not all(isinstance(f, str) and CONSENT_FIELD.match(f) for f in fields) \
            or intent["purpose"] != ("public-profile" if intent["visibility"] == "Public" else "operational"):
        return None, "consent_intent_invalid"
    now = double.now()
    if intent["visibility"] == "Local" or intent["issuedAt"] > now + 5 or intent["issuedAt"] < now - 300 \
            or intent["expiresAt"] <= now or intent["expiresAt"] - intent["issuedAt"] > 2592000:
        return None, "consent_policy_denied"
    return intent, None


def consent_route(double, handler, path, body):
    try:
        request = json.loads(body)
    except ValueError:
        return 400, {"error": "invalid_json"}
    with double.lock:
        session, refused = consent_session(double, handler)
        if refused is not None:
            return refused
        consents = double.state.setdefault("consents", {})
        if path == "/v2/consents/receipt":
            if not isinstance(request, dict) or set(request) != {"consentId"}:
                return 400, {"error": "consent_receipt_invalid"}
            stored = consents.get(request["consentId"])
            if stored is None:
                return 200, {"state": "absent", "consentId": request["consentId"]}
            return 200, {"state": "present", "consentId": request["consentId"], "status": stored["status"],
                         "signatureHash": stored["signatureHash"], "intent": stored["intent"]}
        if not isinstance(request, dict) or set(request) != {"signedIntent"}:
            return 400, {"error": "consent_invalid"}
        intent, code = consent_intent(double, session, request["signedIntent"])
        if intent is None:
            return 400 if code != "consent_policy_denied" else 403, {"error": code}
        if intent["id"] in consents:
            return 409, {"error": "consent_exists"}
        consents[intent["id"]] = {"intent": intent, "status": "active",
                                  "signatureHash": sha256_hex(request["signedIntent"].encode("ascii"))}
        return 200, {"consentId": intent["id"], "status": "active", "intent": intent}


CONSENTS = {"/v2/consents/receipt", "/v1/consents"}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--host", action="append", default=[])
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    # The endpoint the double names itself by, when clients reach it under
    # another address (a test mapping the standard port onto this one).
    parser.add_argument("--endpoint", default="")
    args = parser.parse_args()
    hosts = args.host or ["service.test"]

    ca_file, cert_file, key_file = make_certificates(args.dir, hosts, args.bind)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert_file, key_file)

    service = TLSServer((args.bind, args.port), ServiceHandler, context, None)
    port = service.server_address[1]
    double = Double(args.endpoint or ("https://%s" % hosts[0] if port == 443 else "https://%s:%d" % (hosts[0], port)))
    service.double = double
    control = ThreadingHTTPServer(("127.0.0.1", 0), ControlHandler)
    control.daemon_threads = True
    control.double = double

    for server in (service, control):
        threading.Thread(target=server.serve_forever, daemon=True).start()

    print(json.dumps({"port": port, "controlPort": control.server_address[1], "caFile": ca_file,
                      "endpoint": double.endpoint}), flush=True)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())

    def watch_stdin():
        # The parent's end of the pipe closing means the test process is gone.
        try:
            sys.stdin.read()
        finally:
            stop.set()

    threading.Thread(target=watch_stdin, daemon=True).start()
    stop.wait()
    service.shutdown()
    control.shutdown()


if __name__ == "__main__":
    main()
