#!/usr/bin/env python3
"""A stand-in for an outside A2A 1.0 agent, for tests.

Serves JSON-RPC 2.0 over HTTPS (POST to any path) with a certificate of a
throwaway CA it makes at start: SendMessage opens a Task (or answers a bare
Message when the request's metadata asks for one), GetTask reads it back and
CancelTask cancels it unless it is terminal; states are TASK_STATE_* names and
roles ROLE_* names. GET /.well-known/agent-card.json answers the peer's card,
whose supportedInterfaces name the endpoint with protocolBinding "JSONRPC" and
protocolVersion "1.0"; GET /secure/agent-card.json answers the same card
demanding a bearer token. Every request is logged (method, path, headers, body).

A second, plain-HTTP loopback port is the control interface: GET /control/log,
GET /control/tasks (every Task with its history, by id), POST /control/reset,
POST /control/task {"id", "state"} (moves a Task to that state, as the agent
finishing its work would), and POST /control/fault with one fault that the next
JSON-RPC request meets: {"kind": "stall", "seconds": N} (no answer for N
seconds), {"kind": "error", "code": C} (a JSON-RPC error answer),
{"kind": "wrongId"}, {"kind": "redirect"} (302 to another path),
{"kind": "gzip"} (a gzip Content-Encoding), {"kind": "textJson"} (Content-Type
text/json), {"kind": "oversize"} (a body of 1 MiB + 1), {"kind": "exact"} (a
valid answer of exactly 1 MiB), {"kind": "bom"} (a byte-order mark before the
answer), {"kind": "notUtf8"}, {"kind": "drop", "seconds": N} (held N seconds,
then the connection closed without the request taking effect).

Written against the A2A 1.0 wire form alone, with the standard library and
the CA helper of the service double, so that a wire mistake of the client is
not mirrored here.

Start: a2a_peer_double.py --dir DIR [--host NAME ...] [--bind ADDRESS] [--port N]
The first line on standard output is a JSON object: {"port", "controlPort",
"caFile", "endpoint"}. The process ends on SIGTERM or when standard input closes.
"""

import argparse
import gzip
import json
import signal
import socket
import ssl
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.dont_write_bytecode = True  # keeps the source tree free of caches
from json_body import json_object  # noqa: E402
from service_double import TLSServer, make_certificates  # noqa: E402

MIB = 1_048_576
TERMINAL = {"TASK_STATE_COMPLETED", "TASK_STATE_FAILED", "TASK_STATE_CANCELED", "TASK_STATE_REJECTED"}


def compact(value) -> bytes:
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


class Peer:
    def __init__(self, endpoint: str):
        self.endpoint = endpoint
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        with self.lock:
            self.log = []
            self.tasks = {}
            self.faults = []

    def card(self):
        return {"name": "Peer double", "version": "1.0.0",
                "supportedInterfaces": [{"url": self.endpoint, "protocolBinding": "JSONRPC",
                                         "protocolVersion": "1.0"}],
                "capabilities": {}, "defaultInputModes": ["text/plain"], "defaultOutputModes": ["text/plain"],
                "skills": []}

    def secure_card(self):
        card = self.card()
        card["securitySchemes"] = {"bearer": {"httpAuthSecurityScheme": {"scheme": "Bearer"}}}
        card["securityRequirements"] = [{"schemes": {"bearer": {"list": []}}}]
        return card

    def call(self, method: str, params: dict):
        """The result of one JSON-RPC method, or the error (code, message)."""
        with self.lock:
            if method == "SendMessage":
                message = params.get("message") if isinstance(params, dict) else None
                if not isinstance(message, dict):
                    return None, (-32602, "message required")
                metadata = message.get("metadata") or {}
                context = message.get("contextId") or str(uuid.uuid4())
                reply = {"messageId": str(uuid.uuid4()), "contextId": context, "role": "ROLE_AGENT",
                         "parts": [{"text": "received"}]}
                if metadata.get("answer") == "message":
                    return {"message": reply}, None
                task_id = message.get("taskId") or str(uuid.uuid4())
                task = self.tasks.get(task_id) or {"id": task_id, "contextId": context, "history": []}
                task["history"].append(message)
                task["status"] = {"state": metadata.get("state", "TASK_STATE_SUBMITTED"), "message": reply,
                                  "timestamp": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())}
                self.tasks[task_id] = task
                return {"task": task}, None
            if method in ("GetTask", "CancelTask"):
                task = self.tasks.get(params.get("id")) if isinstance(params, dict) else None
                if task is None:
                    return None, (-32001, "task not found")
                if method == "CancelTask":
                    if task["status"]["state"] in TERMINAL:
                        return None, (-32002, "task not cancelable")
                    task["status"] = {"state": "TASK_STATE_CANCELED"}
                return task, None
            return None, (-32601, "method not found")

    def take_fault(self):
        with self.lock:
            return self.faults.pop(0) if self.faults else None


class PeerHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def raw(self, status: int, payload: bytes, content_type="application/json", extra=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(payload)
        self.close_connection = True

    def do_GET(self):
        peer = self.server.double
        if self.path == "/.well-known/agent-card.json":
            return self.raw(200, compact(peer.card()))
        if self.path == "/secure/agent-card.json":
            return self.raw(200, compact(peer.secure_card()))
        self.raw(404, b"{}")

    def do_POST(self):
        peer = self.server.double
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        with peer.lock:
            peer.log.append({"method": "POST", "path": self.path, "headers": [[k, v] for k, v in self.headers.items()],
                             "body": body.decode("utf-8", "replace")})
        fault = peer.take_fault()
        if fault is not None and fault.get("kind") == "drop":
            # Held, then the connection is closed: the request never takes effect.
            time.sleep(float(fault.get("seconds", 0)))
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        request, refusal = json_object(body)
        if refusal:
            return self.raw(200, compact({"jsonrpc": "2.0", "id": None,
                                          "error": {"code": -32700, "message": "parse error"}}))
        request_id = request.get("id")
        result, error = peer.call(request.get("method"), request.get("params"))
        answer = {"jsonrpc": "2.0", "id": request_id}
        if error:
            answer["error"] = {"code": error[0], "message": error[1]}
        else:
            answer["result"] = result
        if fault is None:
            return self.raw(200, compact(answer))
        kind = fault.get("kind")
        if kind == "stall":
            time.sleep(float(fault.get("seconds", 35)))
            return self.raw(200, compact(answer))
        if kind == "error":
            return self.raw(200, compact({"jsonrpc": "2.0", "id": request_id,
                                          "error": {"code": fault.get("code"), "message": "fault"}}))
        if kind == "wrongId":
            answer["id"] = 2
            return self.raw(200, compact(answer))
        if kind == "redirect":
            return self.raw(302, b"{}", extra=[("Location", "/elsewhere")])
        if kind == "gzip":
            return self.raw(200, gzip.compress(compact(answer)), extra=[("Content-Encoding", "gzip")])
        if kind == "textJson":
            return self.raw(200, compact(answer), content_type="text/json")
        if kind in ("oversize", "exact"):
            text = compact(answer)
            pad = MIB - len(text) + (1 if kind == "oversize" else 0)
            return self.raw(200, text + b" " * pad)
        if kind == "bom":
            return self.raw(200, b"\xef\xbb\xbf" + compact(answer))
        if kind == "notUtf8":
            return self.raw(200, b'{"jsonrpc":"2.0","id":1,"result":{"x":"\xff"}}')
        return self.raw(200, compact(answer))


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
        peer = self.server.double
        if self.path == "/control/log":
            with peer.lock:
                return self.reply(200, {"log": list(peer.log)})
        if self.path == "/control/tasks":
            with peer.lock:
                return self.reply(200, {"tasks": dict(peer.tasks)})
        self.reply(404, {"error": "not_found"})

    def do_POST(self):
        peer = self.server.double
        length = int(self.headers.get("Content-Length") or 0)
        request, refusal = json_object(self.rfile.read(length))
        if refusal:
            return self.reply(*refusal)
        if self.path == "/control/reset":
            peer.reset()
            return self.reply(200, {})
        if self.path == "/control/fault":
            with peer.lock:
                peer.faults.append(request)
            return self.reply(200, {})
        if self.path == "/control/task":
            with peer.lock:
                task = peer.tasks.get(request.get("id"))
                if task is None:
                    return self.reply(404, {"error": "task_not_found"})
                task["status"] = {"state": request.get("state"), "message": task["status"].get("message"),
                                  "timestamp": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())}
                return self.reply(200, {"task": task})
        self.reply(404, {"error": "not_found"})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--host", action="append", default=[])
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    hosts = args.host or ["peer.test"]

    ca_file, cert_file, key_file = make_certificates(args.dir, hosts, args.bind, "A2A peer double test CA")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert_file, key_file)

    service = TLSServer((args.bind, args.port), PeerHandler, context, None)
    port = service.server_address[1]
    endpoint = "https://%s/" % hosts[0] if port == 443 else "https://%s:%d/" % (hosts[0], port)
    peer = Peer(endpoint)
    service.double = peer
    control = ThreadingHTTPServer(("127.0.0.1", 0), ControlHandler)
    control.daemon_threads = True
    control.double = peer

    for server in (service, control):
        threading.Thread(target=server.serve_forever, daemon=True).start()

    print(json.dumps({"port": port, "controlPort": control.server_address[1], "caFile": ca_file,
                      "endpoint": endpoint}), flush=True)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())

    def watch_stdin():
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
