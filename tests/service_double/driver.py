"""Starts the service double in its own process and talks to its control
endpoint, for Python tests (the extension under test holds the interpreter
lock during calls, so the double cannot run in the test's interpreter).

    with ServiceDouble() as double:
        os.environ.update(double.environment())
        double.set_write_context("ctx", {"keyReuseTTL": 60, "requiredHooks": []})
        double.set_read_context("reader", {"keyCacheTTL": 30}, policy_path="simple.wasm")
        double.script(fault("domain_seal_capsule", {"status": 400, "json": {...}}))
        ... write and read through the engine ...
        seals = double.seals()

Every method is a thin wrapper over one control command of server.py, whose
docstring documents the commands and their JSON.
"""

import base64
import json
import os
import ssl
import subprocess
import sys
import urllib.request

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "server.py")

# The API key that the double accepts for every domain by default.
TEST_API_KEY = "test-api-key"


def reply_rule(operation, reply, times=1):
    """A rule that answers `operation` with `reply` (see server.Rule)."""
    return {"match": {"operation": operation}, "times": times, "reply": reply}


def fault(operation, reply, times=1, skip=0, capsule=None):
    """A rule for `operation` that lets the first `skip` calls through and
    then answers the next `times` with `reply`, e.g. {"status": 503},
    {"delay_ms": 2000, "default": True}, {"drop": "before_reply"} or
    {"default": True, "trickle": {"bytes": 1, "interval_ms": 500}}."""
    match = {"operation": operation}
    if capsule is not None:
        match["capsule"] = capsule
    return {"match": match, "skip": skip, "times": times, "reply": reply}


def required_hook(hook, constraint="", mode="sync"):
    """One entry of a write context's "requiredHooks"."""
    return {"hook": hook, "constraint": constraint, "mode": mode}


def key_from_object(key_object_base64):
    """The key bytes of a key object as the double writes it (base64 of
    CBOR [[7, 2, {}], key]): a 32-byte key is its last 32 bytes."""
    data = base64.b64decode(key_object_base64)
    if not data.startswith(b"\x82\x83\x07\x02\xa0\x58\x20") or len(data) != 39:
        raise ValueError("not a key object of a 32-byte key")
    return data[7:]


class ServiceDouble:
    def __init__(self, tls_cert=None, tls_key=None, host=None):
        """`host`: the address to listen on (default the loopback); the
        control endpoint is reached on 127.0.0.1 either way."""
        args = [sys.executable, SERVER, "--port", "0"]
        if tls_cert:
            args += ["--tls-cert", tls_cert, "--tls-key", tls_key]
        if host:
            args += ["--host", host]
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

    def environment(self, api_key=TEST_API_KEY):
        """The engine's environment variables for a session against this
        double (the engine appends "/v1" to the service URL itself)."""
        return {"VIRELANTIX_API_KEY": api_key, "VIRELANTIX_API_URL": self.origin}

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

    # Scripting and recording.

    def reset(self):
        self._control("POST", "reset", {})

    def script(self, rules):
        self._control("POST", "script", rules)

    def requests(self):
        return self._control("GET", "requests")

    # Configuration.

    def set_domain_keys(self, domain, api_keys):
        """The API keys that authenticate to `domain` ("*": every domain
        without its own entry); others get 401."""
        self._control("POST", "domain", {"domain": domain, "api_keys": list(api_keys)})

    def set_token(self, form="valid", times=None, **window):
        """The tokens that authentication issues: `form` and `lifetime`,
        `not_before`, `not_after` (see server.py); for the next `times`
        authentications only, or for all later ones when `times` is None."""
        body = dict(window, form=form)
        if times is not None:
            body["times"] = times
        self._control("POST", "token", body)

    def set_options(self, **options):
        """check_tokens=True: 401 for calls whose bearer token is not valid."""
        self._control("POST", "options", options)

    def set_write_context(self, name, configuration=None, kek_id=None, **extra):
        """`extra`: data_key_form, data_key_length, encrypted_data_key_form,
        data_key_pool."""
        body = dict(extra, name=name, configuration=configuration or {"requiredHooks": []})
        if kek_id is not None:
            body["kek_id"] = kek_id
        self._control("POST", "write-context", body)

    def set_read_context(self, name, configuration=None, policy_path=None, policy_base64=None,
                         **extra):
        """`extra`: decryption_key_form."""
        body = dict(extra, name=name, configuration=configuration or {})
        if policy_path is not None:
            body["policy_path"] = policy_path
        if policy_base64 is not None:
            body["policy_base64"] = policy_base64
        self._control("POST", "read-context", body)

    def set_hook(self, name, **spec):
        """A data-tagging hook (server.HookSpec): version, words,
        capsule_tags, capsule_tags_on, extra_spans, hook_version, malformed."""
        self._control("POST", "hook", dict(spec, name=name))

    def set_peers(self, peers, fallback=None):
        self._control("POST", "peers", {"peers": peers, "fallback": fallback})

    def refuse(self, capsule, status=401, json_body=None, times=-1):
        body = {"capsule": capsule, "status": status, "times": times}
        if json_body is not None:
            body["json"] = json_body
        self._control("POST", "refuse", body)

    # What the handlers recorded.

    def capsules(self):
        return self._control("GET", "capsules")

    def data_keys(self):
        """Capsule id -> data key bytes of every capsule created."""
        return {c["id"]: bytes.fromhex(c["data_key_hex"]) for c in self.capsules()}

    def seals(self):
        return self._control("GET", "seals")

    def opens(self):
        return self._control("GET", "opens")

    def access_log(self):
        return self._control("GET", "access-log")

    def tokens(self):
        return self._control("GET", "tokens")

    def peers(self):
        return self._control("GET", "peers")

    def close(self):
        if self._process.poll() is None:
            self._process.stdin.close()
            self._process.terminate()
            self._process.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
