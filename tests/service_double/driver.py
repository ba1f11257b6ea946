"""Starts the service double in its own process and talks to its control
endpoint, for Python tests (the extension under test holds the interpreter
lock during calls, so the double cannot run in the test's interpreter).

    with ServiceDouble() as double:
        double.script(reply_rule("domain_seal_capsule", {"status": 400, "json": {...}}))
        ... point the engine at double.base_url ...
        requests = double.requests()
"""

import json
import os
import ssl
import subprocess
import sys
import urllib.request

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "server.py")


def reply_rule(operation, reply, times=1):
    """A rule that answers `operation` with `reply` (see server.Rule)."""
    return {"match": {"operation": operation}, "times": times, "reply": reply}


class ServiceDouble:
    def __init__(self, tls_cert=None, tls_key=None):
        args = [sys.executable, SERVER, "--port", "0"]
        if tls_cert:
            args += ["--tls-cert", tls_cert, "--tls-key", tls_key]
        self.scheme = "https" if tls_cert else "http"
        # stdin stays open: the server ends when it closes.
        self._process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self._process.stdout.readline()
        if not line:
            raise RuntimeError("service double did not start")
        self.port = int(line)

    @property
    def origin(self):
        return "%s://127.0.0.1:%d" % (self.scheme, self.port)

    @property
    def base_url(self):
        return self.origin + "/v1"

    def _control(self, method, command, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request("%s/__double__/%s" % (self.origin, command),
                                         data=data, method=method)
        # The double's own certificate is throwaway; only its clients check it.
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}),
                                             urllib.request.HTTPSHandler(context=context))
        with opener.open(request) as answer:
            text = answer.read()
        return json.loads(text) if text else None

    def reset(self):
        self._control("POST", "reset", {})

    def script(self, rules):
        self._control("POST", "script", rules)

    def requests(self):
        return self._control("GET", "requests")

    def close(self):
        if self._process.poll() is None:
            self._process.stdin.close()
            self._process.terminate()
            self._process.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
