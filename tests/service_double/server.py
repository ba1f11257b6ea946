#!/usr/bin/env python3
"""A stand-in for the data-protection service, for tests.

A real HTTP/1.1 server on a loopback port, run in its own process:

    python3 server.py [--port N] [--host 127.0.0.1] [--tls-cert PEM --tls-key PEM]

The first line on standard output is the chosen port. The server ends when
its standard input reaches end of file (so it never outlives the test that
started it) or on SIGTERM.

With a certificate and key it speaks HTTPS instead of plain HTTP.

It serves the eight operations of the service's REST API below any prefix
(normally "/v1"), each with a default handler that gives a well-formed
answer. Tests change its behaviour through the control endpoint below
CONTROL_PREFIX, a path the service never uses:

    POST /__double__/reset     forget scripts and recorded requests
    POST /__double__/script    append rules (JSON, see Rule)
    GET  /__double__/requests  every recorded request, oldest first

A rule matches a request by method, operation name, exact path or path
regular expression (all optional), is used `times` times (-1: for ever) and
answers with a scripted reply: status, headers, body (text written in a
charset, or raw bytes in base64), a delay, or a dropped connection. Requests
that no rule matches go to the operation's default handler, and those that
match no operation get 404.

Every request that is not a control request is recorded: method, the raw
request target (path and query exactly as sent, or the absolute URL when the
server is used as a proxy), path, query, headers in order with their case,
the body and an id of the connection that carried it.
"""

import argparse
import base64
import itertools
import json
import os
import re
import signal
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

CONTROL_PREFIX = "/__double__/"

# (operation name, method, path pattern below the prefix). The groups are
# the identifiers of the path, still form-encoded as they were sent.
OPERATIONS = [
    ("domain_authenticate", "POST", r"/domains/([^/]*)/authenticate"),
    ("domain_get_peer", "GET", r"/domains/([^/]*)/peer-domain"),
    ("domain_create_peer_domain", "POST", r"/domains/([^/]*)/peer-domain"),
    ("domain_create_capsule", "POST", r"/domains/([^/]*)/capsules"),
    ("domain_open_capsule", "POST", r"/domains/([^/]*)/capsules/([^/]*)/open"),
    ("domain_seal_capsule", "POST", r"/domains/([^/]*)/capsules/([^/]*)/seal"),
    ("domain_add_access_log_entry", "POST", r"/domains/([^/]*)/capsules/([^/]*)/log"),
    ("domain_data_tagging_hook_invoke", "POST",
     r"/domains/([^/]*)/hooks/data-tagging/([^/]*)/invoke"),
]
_COMPILED = [(name, method, re.compile(r"^(?:/[^/]*)*?" + pattern + r"$"))
             for name, method, pattern in OPERATIONS]


def find_operation(method, path):
    for name, op_method, regex in _COMPILED:
        m = regex.match(path)
        if m and op_method == method:
            return name, m.groups()
    return None, ()


class Reply:
    """What the server sends back for one request."""

    def __init__(self, status=200, body=b"", headers=None, content_type=None):
        self.status = status
        self.body = body
        self.headers = list(headers or [])
        if content_type is not None:
            self.headers.append(("Content-Type", content_type))
        self.delay_ms = 0
        self.drop = None  # None, "before_reply" or "mid_body"

    @staticmethod
    def json(value, status=200):
        return Reply(status, json.dumps(value, separators=(",", ":")).encode(),
                     content_type="application/json")


class Rule:
    """A scripted answer. JSON form:

    {"match": {"method": "POST", "operation": "domain_seal_capsule",
               "path": "/v1/...", "path_regex": "..."},
     "times": 1,
     "reply": {"status": 200, "headers": [["Name", "value"]] or {"Name": "value"},
               "body": "text", "charset": "iso-8859-1",
               "body_base64": "...", "content_type": "application/json",
               "json": <any JSON value, written compactly>,
               "delay_ms": 0, "drop": "before_reply" | "mid_body"}}
    """

    def __init__(self, data):
        match = data.get("match", {})
        self.method = match.get("method")
        self.operation = match.get("operation")
        self.path = match.get("path")
        self.path_regex = re.compile(match["path_regex"]) if "path_regex" in match else None
        self.times = data.get("times", 1)
        self.reply_data = data.get("reply", {})

    def matches(self, method, path, operation):
        return ((self.method is None or self.method == method)
                and (self.operation is None or self.operation == operation)
                and (self.path is None or self.path == path)
                and (self.path_regex is None or self.path_regex.search(path)))

    def reply(self):
        r = self.reply_data
        if "json" in r:
            body = json.dumps(r["json"], separators=(",", ":")).encode()
            content_type = "application/json"
        elif "body_base64" in r:
            body = base64.b64decode(r["body_base64"])
            content_type = None
        else:
            body = r.get("body", "").encode(r.get("charset", "utf-8"))
            content_type = None
        content_type = r.get("content_type", content_type)
        headers = r.get("headers", [])
        headers = list(headers.items()) if isinstance(headers, dict) else [tuple(h) for h in headers]
        reply = Reply(r.get("status", 200), body, headers, content_type)
        reply.delay_ms = r.get("delay_ms", 0)
        reply.drop = r.get("drop")
        return reply


class ServiceState:
    """What the stand-in service knows. Default handlers answer from here;
    it is the place to grow domains, keys, policies and tokens."""

    def __init__(self):
        self.lock = threading.Lock()
        self.rules = []
        self.requests = []
        self.counter = itertools.count(1)

    def reset(self):
        with self.lock:
            self.rules.clear()
            self.requests.clear()

    def add_rules(self, rules):
        with self.lock:
            self.rules.extend(Rule(r) for r in rules)

    def take_rule(self, method, path, operation):
        with self.lock:
            for i, rule in enumerate(self.rules):
                if rule.matches(method, path, operation):
                    if rule.times > 0:
                        rule.times -= 1
                        if rule.times == 0:
                            del self.rules[i]
                    return rule
        return None

    def record(self, entry):
        with self.lock:
            self.requests.append(entry)

    def recorded(self):
        with self.lock:
            return list(self.requests)

    def next_id(self):
        with self.lock:
            return next(self.counter)

    # Default handlers, one per operation: (ids, query, body bytes) -> Reply.

    def domain_authenticate(self, ids, query, body):
        return Reply.json({"token": "token-%d" % self.next_id()})

    def domain_get_peer(self, ids, query, body):
        return Reply.json({"id": "dm-PeerDomain01"})

    def domain_create_peer_domain(self, ids, query, body):
        return Reply.json({"id": "dm-NewDomain001", "apiKey": "peer-api-key"})

    def domain_create_capsule(self, ids, query, body):
        n = self.next_id()
        return Reply.json({
            "id": "ca-%022d" % n,
            "dataKey": "",
            "encryptedDataKey": "",
            "keyEncryptionKeyID": n,
            "createToken": "create-token-%d" % n,
            "writeContextConfiguration": {"requiredHooks": []},
        })

    def domain_open_capsule(self, ids, query, body):
        return Reply.json({
            "decryptionKey": "",
            "readContextConfiguration": {"policyAssembly": ""},
            "openToken": "open-token-%d" % self.next_id(),
            "capsuleTags": [],
        })

    def domain_seal_capsule(self, ids, query, body):
        return Reply(204)

    def domain_add_access_log_entry(self, ids, query, body):
        return Reply(204)

    def domain_data_tagging_hook_invoke(self, ids, query, body):
        try:
            records = json.loads(body or b"{}").get("records", [])
        except (ValueError, AttributeError):
            return Reply.json({"message": "bad hook input"}, 400)
        return Reply.json({
            "version": "1.0.0",
            "records": [{"elements": [{"capsuleTags": [], "spanTags": []}
                                      for _ in r.get("elements", [])]}
                        for r in records],
        })


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ServiceDouble"
    sys_version = ""

    def setup(self):
        self.handshake_failed = False
        if isinstance(self.request, ssl.SSLSocket):
            # Here, in the connection's own thread, so that a client that
            # never completes the handshake cannot stall the accept loop.
            try:
                self.request.do_handshake()
            except (ssl.SSLError, OSError):
                self.handshake_failed = True
        super().setup()
        self.connection_id = next(self.server.connection_ids)

    def handle(self):
        if not self.handshake_failed:
            super().handle()

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def do_PUT(self):
        self.handle_any()

    def do_DELETE(self):
        self.handle_any()

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(length) if length > 0 else b""

    def handle_any(self):
        state = self.server.state
        target = self.path
        split = urlsplit(target)
        path, query = split.path, split.query
        body = self.read_body()

        if path.startswith(CONTROL_PREFIX):
            self.send_reply(self.control(path[len(CONTROL_PREFIX):], body))
            return

        operation, ids = find_operation(self.command, path)
        state.record({
            "connection": self.connection_id,
            "method": self.command,
            "target": target,
            "path": path,
            "query": query if "?" in target else None,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_base64": base64.b64encode(body).decode(),
            "operation": operation,
        })

        rule = state.take_rule(self.command, path, operation)
        if rule is not None:
            reply = rule.reply()
        elif operation is not None:
            reply = getattr(state, operation)(ids, query, body)
        else:
            reply = Reply.json({"message": "no such operation"}, 404)
        if reply.delay_ms:
            time.sleep(reply.delay_ms / 1000.0)
        self.send_reply(reply)

    def control(self, command, body):
        state = self.server.state
        if command == "reset":
            state.reset()
            return Reply(204)
        if command == "script":
            rules = json.loads(body or b"[]")
            state.add_rules(rules if isinstance(rules, list) else [rules])
            return Reply(204)
        if command == "requests":
            return Reply.json(state.recorded())
        return Reply.json({"message": "unknown control command"}, 404)

    def send_reply(self, reply):
        if reply.drop == "before_reply":
            self.close_hard()
            return
        self.send_response_only(reply.status)
        names = {k.lower() for k, _ in reply.headers}
        for name, value in reply.headers:
            self.send_header(name, value)
        if "content-length" not in names and reply.status not in (204, 304):
            declared = len(reply.body) + (100 if reply.drop == "mid_body" else 0)
            self.send_header("Content-Length", str(declared))
        self.end_headers()
        if reply.drop == "mid_body":
            self.wfile.write(reply.body)
            self.wfile.flush()
            self.close_hard()
            return
        if reply.status not in (204, 304):  # answers that have no body
            self.wfile.write(reply.body)
        self.wfile.flush()

    def close_hard(self):
        # A reset instead of an orderly close, as a failing peer would.
        try:
            self.wfile.flush()
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       b"\x01\x00\x00\x00\x00\x00\x00\x00")
        except OSError:
            pass
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, state):
        super().__init__(address, Handler)
        self.state = state
        self.connection_ids = itertools.count(1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    args = parser.parse_args()

    server = Server((args.host, args.port), ServiceState())
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = context.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)
    print(server.server_address[1], flush=True)

    def stop(*_):
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)

    def watch_stdin():
        try:
            while sys.stdin.buffer.read(4096):
                pass
        except OSError:
            pass
        os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
