#!/usr/bin/env python3
"""A stand-in for the data-protection service, for tests.

A real HTTP/1.1 server on a loopback port, run in its own process:

    python3 server.py [--port N] [--host 127.0.0.1] [--tls-cert PEM --tls-key PEM]
                      [--setup FILE]

The first line on standard output is the chosen port. The server ends when
its standard input reaches end of file (so it never outlives the test that
started it) or on SIGTERM. It needs nothing but the standard library.

With a certificate and key it speaks HTTPS instead of plain HTTP. A setup
file holds control commands to run before the first request, as a JSON
array of {"command": "read-context", "body": {...}}; a reset forgets them.

It serves the eight operations of the service's REST API below any prefix
(normally "/v1") with stateful default handlers that behave like the
service: authentication checks the API key and issues bearer tokens in the
service's format, capsule creation issues real data keys, seal reports and
access-log entries are recorded, and opening unwraps the data key again
(statelessly, so a bundle stays openable after a reset). Every behaviour is
set through the control endpoint below CONTROL_PREFIX, a path the service
never uses. Every control command answers JSON (or 204) and accepts GET or
POST; bodies are JSON.

  Recording and scripting
    POST reset            back to the defaults below: forgets scripts,
                          recorded requests, configuration and everything
                          recorded by the handlers
    POST script           append rules (one rule or an array, see Rule)
    GET  requests         every recorded request, oldest first

  Configuration (each call replaces the earlier setting of the same name)
    POST domain           {"domain": "dm-..." or "*", "api_keys": [text...]}
                          the API keys that authenticate to that domain ("*":
                          to every domain without its own entry). Default:
                          every domain accepts TEST_API_KEY only; any other
                          key gets 401 {"message": "invalid API key"}.
    POST token            the tokens that authentication issues:
                          {"form": FORM, "lifetime": s, "not_before": t,
                           "not_after": t, "times": n}
                          FORM: "valid" (default; window from 60 s ago to
                          `lifetime` s from now, default 3600), "expired"
                          (ended 60 s ago), "not_yet_valid" (starts in an
                          hour), "extra_key" (valid, with one more map key),
                          "not_base64", "unpadded" (base64 without its "="),
                          "no_domain_id" (CBOR map without "DomainID"),
                          "not_cbor". `not_before`/`not_after` (Unix
                          seconds) override the window. Without "times" the
                          setting holds for every later authentication; with
                          "times": n it is queued for the next n, before
                          the standing setting.
    POST options          {"check_tokens": bool} when true, every operation
                          but authentication answers 401 {"message":
                          "token expired"} unless its bearer token decodes
                          and its window holds now (default false)
    POST write-context    {"name": N, "configuration": {...}, "kek_id": n,
                           "data_key_form": F, "data_key_length": n,
                           "encrypted_data_key_form": "not_base64",
                           "data_key_pool": n}
                          the "writeContextConfiguration" that creation
                          answers, sent verbatim (so "keyReuseTTL" may be
                          left out, null, 0, negative, positive; the
                          "requiredHooks" entries are
                          {"hook","constraint","mode"}); "kek_id" is the
                          "keyEncryptionKeyID" (default 1, may be negative).
                          F breaks the "dataKey" key object (see
                          key_object_text); "data_key_length" gives data
                          keys of another length than 32 bytes.
                          "data_key_pool": n > 0 hands out the data keys of
                          a pool of n in turn (the first n creations fill
                          it), so one key comes back in several create
                          answers with different capsule ids.
                          Default: {"requiredHooks": []}.
    POST read-context     {"name": N, "configuration": {...},
                           "policy_path": P | "policy_base64": B,
                           "decryption_key_form": F}
                          the "readContextConfiguration" that open answers,
                          sent verbatim ("keyCacheTTL" and
                          "disableReadLogging" absent, null or any value);
                          "policyAssembly" is filled from the policy file P
                          (a bare relative path is looked up in
                          tests/policies first) or from B, unless the
                          configuration gives it ("policy_path": null leaves
                          it out). F breaks the
                          "decryptionKey" as above. Default: the "simple"
                          policy of tests/policies, nothing else.
                          A context name N is matched against the
                          "writeContext"/"readContext" value as sent, then
                          against the part after its first "::" (so "ctx"
                          also serves "dm-...::ctx"), then "*".
    POST hook             a data-tagging hook, see HookSpec. Hooks that are
                          not configured answer with empty tag sets for
                          every element, version "1.0.0".
    POST peers            {"peers": {nickname: domain id}, "fallback": id}
                          the peer table (GET peers reads it, see below). Default: empty with the fallback
                          "dm-PeerDomain1", which answers every nickname;
                          without a fallback an unknown nickname gets 404
                          with a ResourceNotFoundError body. Creating a peer
                          domain adds its nicknames to the table (a nickname
                          already in it gets 409 with a ConflictError body)
                          and answers a new "dm-" id and "peer-api-key".
    POST refuse           {"capsule": id, "status": 401|403|404|...,
                           "json": body, "times": n} open of that capsule
                          is refused with that status (times default -1,
                          for ever)

  What the handlers recorded, oldest first
    GET capsules          created capsules: id, domain, write_context (as
                          sent), kek_id, create_token, data_key_base64,
                          data_key_hex, encrypted_data_key, created_at
    GET seals             seal reports: domain, capsule, create_token,
                          known (the capsule was created here), token_ok
                          (its create token matches), report (the body)
    GET opens             answered opens: domain, capsule, read_context,
                          open_token, status
    GET access-log        access-log entries: domain, capsule, open_token,
                          known_token, read_context (of the open that
                          issued the token), entry (the "entry" object)
    GET tokens            issued tokens: domain, token, form, not_before,
                          not_after
    GET peers             {"table": {...}, "created": [{domain, id,
                          api_key, request}]}

A rule (faults) matches a request by method, operation name, exact path,
path regular expression or capsule id (all optional), lets the first `skip`
matching requests pass it by, is then used `times` times (-1: for
ever) and answers with a scripted reply: status, headers, body (text
written in a charset, or raw bytes in base64), or the default handler's
own answer; with a delay, a dropped connection, or a body that trickles out
slowly. Requests that no rule matches go to the operation's default
handler, and those that match no operation get 404.

Every request that is not a control request is recorded: method, the raw
request target (path and query exactly as sent, or the absolute URL when the
server is used as a proxy), path, query, headers in order with their case,
the body and an id of the connection that carried it.

Wire formats the double produces (the service's own):
  bearer token   standard padded base64 of a CBOR map {"AEAD": [7, 2, {}],
                 "Encrypted": bytes, "KeyID": bytes, "Nonce": bytes,
                 "NotValidAfter": int, "NotValidBefore": int,
                 "DomainID": text}, validity bounds inclusive, Unix seconds
  key object     CBOR [[7, 2, {}], key bytes]; "dataKey" and
                 "decryptionKey" are its standard padded base64
  wrapped key    "encryptedDataKey": base64 of WRAP_MAGIC, a 16-byte nonce,
                 the key XORed with an HMAC-SHA256 key stream and a 16-byte
                 HMAC-SHA256 tag over the capsule id, nonce and ciphertext,
                 all under a key derived from the key-encryption key id.
                 Open unwraps it without stored state; a wrapped key of
                 another capsule or KEK id fails the tag and gets 400.
"""

import argparse
import base64
import functools
import hashlib
import hmac
import itertools
import json
import os
import re
import secrets
import signal
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote_plus, urlsplit

CONTROL_PREFIX = "/__double__/"

# The API key that every domain accepts until a test configures its own.
TEST_API_KEY = "test-api-key"

# Packed-id alphabet of the service's domain and capsule ids.
BASE58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"

WRAP_MAGIC = b"VDW1"

POLICY_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "policies")
DEFAULT_POLICY = "simple.wasm"

# (operation name, method, path pattern below the prefix). The groups are
# the identifiers of the path; find_operation decodes their form encoding.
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
            return name, tuple(unquote_plus(g) for g in m.groups())
    return None, ()


# --- CBOR: the few shapes of tokens and key objects -------------------------

def cbor_encode(value):
    """Definite-length CBOR of None, bool, int, bytes, str, list and dict
    (map keys in insertion order)."""
    out = bytearray()
    _cbor_put(out, value)
    return bytes(out)


def _cbor_head(out, major, n):
    if n < 24:
        out.append(major << 5 | n)
    elif n < 0x100:
        out += bytes([major << 5 | 24, n])
    elif n < 0x10000:
        out.append(major << 5 | 25)
        out += n.to_bytes(2, "big")
    elif n < 0x100000000:
        out.append(major << 5 | 26)
        out += n.to_bytes(4, "big")
    else:
        out.append(major << 5 | 27)
        out += n.to_bytes(8, "big")


def _cbor_put(out, v):
    if v is None:
        out.append(0xF6)
    elif v is True:
        out.append(0xF5)
    elif v is False:
        out.append(0xF4)
    elif isinstance(v, int):
        if v >= 0:
            _cbor_head(out, 0, v)
        else:
            _cbor_head(out, 1, -1 - v)
    elif isinstance(v, (bytes, bytearray)):
        _cbor_head(out, 2, len(v))
        out += v
    elif isinstance(v, str):
        data = v.encode()
        _cbor_head(out, 3, len(data))
        out += data
    elif isinstance(v, (list, tuple)):
        _cbor_head(out, 4, len(v))
        for item in v:
            _cbor_put(out, item)
    elif isinstance(v, dict):
        _cbor_head(out, 5, len(v))
        for k, item in v.items():
            _cbor_put(out, k)
            _cbor_put(out, item)
    else:
        raise TypeError("no CBOR form for %r" % type(v))


def cbor_decode(data):
    """The first definite-length item of `data` (what follows is ignored).
    Raises ValueError on anything else; nesting is limited."""
    value, _ = _cbor_get(bytes(data), 0, 0)
    return value


def _cbor_get(data, pos, depth):
    if depth > 32:
        raise ValueError("CBOR nested too deeply")
    if pos >= len(data):
        raise ValueError("CBOR ends early")
    initial = data[pos]
    pos += 1
    major, info = initial >> 5, initial & 0x1F
    if info < 24:
        n = info
    elif info <= 27:
        size = 1 << (info - 24)
        if pos + size > len(data):
            raise ValueError("CBOR ends early")
        n = int.from_bytes(data[pos:pos + size], "big")
        pos += size
    else:
        raise ValueError("indefinite or reserved CBOR length")
    if major == 0:
        return n, pos
    if major == 1:
        return -1 - n, pos
    if major in (2, 3):
        if pos + n > len(data):
            raise ValueError("CBOR ends early")
        chunk = data[pos:pos + n]
        return (chunk if major == 2 else chunk.decode()), pos + n
    if major == 4:
        items = []
        for _ in range(n):
            item, pos = _cbor_get(data, pos, depth + 1)
            items.append(item)
        return items, pos
    if major == 5:
        items = {}
        for _ in range(n):
            key, pos = _cbor_get(data, pos, depth + 1)
            item, pos = _cbor_get(data, pos, depth + 1)
            items[bytes(key) if isinstance(key, (bytes, bytearray)) else key] = item
        return items, pos
    if major == 6:
        return _cbor_get(data, pos, depth + 1)
    if info in (20, 21, 22):
        return {20: False, 21: True, 22: None}[info], pos
    raise ValueError("unsupported CBOR item")


# --- Ids, key objects, wrapping and tokens ----------------------------------

def random_id(prefix, length):
    return prefix + "".join(secrets.choice(BASE58) for _ in range(length))


def key_object_text(key, form=None):
    """The base64 text of the key object in which the service hands out a
    data key, CBOR [[7, 2, {}], key]; or a broken one for `form`:
    "major_type_1", "algorithm_3" (a wrong head), "not_cbor", "not_base64"."""
    if form == "not_base64":
        return "not base64!"
    head = {"major_type_1": [1, 2, {}], "algorithm_3": [7, 3, {}]}.get(form, [7, 2, {}])
    data = b"\xff" if form == "not_cbor" else cbor_encode([head, key])
    return base64.b64encode(data).decode()


def _kek(kek_id):
    return hashlib.sha256(b"service double key-encryption key %d" % kek_id).digest()


def _stream(kek, nonce, length):
    out = b""
    counter = 0
    while len(out) < length:
        out += hmac.new(kek, b"stream" + nonce + counter.to_bytes(4, "big"),
                        hashlib.sha256).digest()
        counter += 1
    return out[:length]


def wrap_key(key, capsule_id, kek_id):
    kek = _kek(kek_id)
    nonce = secrets.token_bytes(16)
    sealed = bytes(a ^ b for a, b in zip(key, _stream(kek, nonce, len(key))))
    tag = hmac.new(kek, b"tag" + capsule_id.encode() + b"\0" + nonce + sealed,
                   hashlib.sha256).digest()[:16]
    return WRAP_MAGIC + nonce + sealed + tag


def unwrap_key(wrapped, capsule_id, kek_id):
    """The data key, or None when `wrapped` was not made by wrap_key for
    this capsule id and key-encryption key id."""
    if len(wrapped) < len(WRAP_MAGIC) + 32 or not wrapped.startswith(WRAP_MAGIC):
        return None
    kek = _kek(kek_id)
    nonce = wrapped[4:20]
    sealed, tag = wrapped[20:-16], wrapped[-16:]
    expected = hmac.new(kek, b"tag" + capsule_id.encode() + b"\0" + nonce + sealed,
                        hashlib.sha256).digest()[:16]
    if not hmac.compare_digest(tag, expected):
        return None
    return bytes(a ^ b for a, b in zip(sealed, _stream(kek, nonce, len(sealed))))


def make_token(domain, spec, now=None):
    """A bearer token as authentication answers it; returns (token text,
    not_before, not_after) for the given TokenSpec-like dict."""
    now = int(time.time() if now is None else now)
    form = spec.get("form", "valid")
    lifetime = int(spec.get("lifetime", 3600))
    not_before, not_after = now - 60, now + lifetime
    if form == "expired":
        not_before, not_after = now - 3600, now - 60
    elif form == "not_yet_valid":
        not_before, not_after = now + 3600, now + 7200
    not_before = int(spec.get("not_before", not_before))
    not_after = int(spec.get("not_after", not_after))
    fields = {
        "AEAD": [7, 2, {}],
        "Encrypted": secrets.token_bytes(48),
        "KeyID": secrets.token_bytes(16),
        "Nonce": secrets.token_bytes(12),
        "NotValidAfter": not_after,
        "NotValidBefore": not_before,
        "DomainID": domain,
    }
    if form == "no_domain_id":
        del fields["DomainID"]
    if form == "extra_key":
        fields["Audience"] = "service double"
    data = cbor_encode(fields)
    if form == "not_cbor":
        data = b"\xff\xfe" + data
    text = base64.b64encode(data).decode()
    if form == "not_base64":
        text = "not base64: " + text[:16]
    elif form == "unpadded":
        # Padding only exists when the length is not a multiple of 3.
        if not text.endswith("="):
            text = base64.b64encode(data + b"\0").decode()
        text = text.rstrip("=")
    return text, not_before, not_after


def token_window(token):
    """(not_before, not_after) of a well-formed bearer token, else None."""
    try:
        data = base64.b64decode(token, validate=True)
        fields = cbor_decode(data)
    except (ValueError, TypeError, UnicodeDecodeError):
        return None
    if not isinstance(fields, dict):
        return None
    fields = {(k.decode() if isinstance(k, bytes) else k): v for k, v in fields.items()}
    for key in ("AEAD", "Encrypted", "KeyID", "Nonce", "DomainID"):
        if key not in fields:
            return None
    nbf, naf = fields.get("NotValidBefore"), fields.get("NotValidAfter")
    if not isinstance(nbf, int) or not isinstance(naf, int):
        return None
    return nbf, naf


def token_is_valid(token, now=None):
    window = token_window(token)
    if window is None:
        return False
    now = time.time() if now is None else now
    return window[0] <= now <= window[1]


# --- Replies and scripted rules ---------------------------------------------

class Reply:
    """What the server sends back for one request."""

    def __init__(self, status=200, body=b"", headers=None, content_type=None):
        self.status = status
        self.body = body
        self.headers = list(headers or [])
        if content_type is not None:
            self.headers.append(("Content-Type", content_type))
        self.delay_ms = 0
        self.drop = None  # None, "before_reply", "close_before_reply" or "mid_body"
        self.trickle = None  # (bytes per piece, pause in ms)

    @staticmethod
    def json(value, status=200):
        return Reply(status, json.dumps(value, separators=(",", ":")).encode(),
                     content_type="application/json")


def _reply_body(r):
    """(body bytes, content type) of a reply description."""
    if "json" in r:
        return json.dumps(r["json"], separators=(",", ":")).encode(), "application/json"
    if "body_base64" in r:
        return base64.b64decode(r["body_base64"]), None
    return r.get("body", "").encode(r.get("charset", "utf-8")), None


class Rule:
    """A scripted answer. JSON form:

    {"match": {"method": "POST", "operation": "domain_seal_capsule",
               "path": "/v1/...", "path_regex": "...", "capsule": "ca-..."},
     "skip": 0, "times": 1,
     "reply": {"status": 200, "headers": [["Name", "value"]] or {"Name": "value"},
               "body": "text", "charset": "iso-8859-1",
               "body_base64": "...", "content_type": "application/json",
               "json": <any JSON value, written compactly>,
               "default": true,
               "hold_until_expired_ms": 0,
               "delay_ms": 0,
               "drop": "before_reply" | "close_before_reply" | "mid_body",
               "trickle": {"bytes": 1, "interval_ms": 100}}}

    "skip": n lets the first n matching requests pass this rule by (to later
    rules or the default handler), so a fault hits the n+1-th call. "default": true answers what
    the default handler answers, with the rule's delay, drop or trickle.
    "hold_until_expired_ms": n holds the request, before anything answers it,
    until the bearer token it carries has run out (the clock is past its
    NotValidAfter), at most n ms: with check_tokens on, the default handler
    then refuses a token that ran out while the call was on its way, and
    still serves one that holds longer than n ms.
    "trickle" sends the headers at once and then the body a few bytes at a
    time, pausing between pieces: a body that outlasts a client's deadline.
    Drops: "before_reply" resets the connection once the request is read,
    "close_before_reply" closes it in order (as a server that shuts down
    between reading a request and answering it), "mid_body" resets it after
    part of the body.
    """

    def __init__(self, data):
        match = data.get("match", {})
        self.method = match.get("method")
        self.operation = match.get("operation")
        self.path = match.get("path")
        self.path_regex = re.compile(match["path_regex"]) if "path_regex" in match else None
        self.capsule = match.get("capsule")
        self.skip = data.get("skip", 0)
        self.times = data.get("times", 1)
        self.reply_data = data.get("reply", {})

    def matches(self, method, path, operation, ids):
        return ((self.method is None or self.method == method)
                and (self.operation is None or self.operation == operation)
                and (self.path is None or self.path == path)
                and (self.path_regex is None or self.path_regex.search(path))
                and (self.capsule is None or (len(ids) > 1 and ids[1] == self.capsule)))

    @property
    def uses_default(self):
        return bool(self.reply_data.get("default"))

    def reply(self, default=None):
        r = self.reply_data
        if default is not None:
            reply = default
        else:
            body, content_type = _reply_body(r)
            content_type = r.get("content_type", content_type)
            headers = r.get("headers", [])
            headers = (list(headers.items()) if isinstance(headers, dict)
                       else [tuple(h) for h in headers])
            reply = Reply(r.get("status", 200), body, headers, content_type)
        reply.delay_ms = r.get("delay_ms", 0)
        reply.drop = r.get("drop")
        if "trickle" in r:
            t = r["trickle"]
            reply.trickle = (max(1, int(t.get("bytes", 1))), int(t.get("interval_ms", 100)))
        return reply


class HookSpec:
    """A data-tagging hook. JSON form:

    {"name": "people", "version": "1.0.0",
     "words": {"Zoë": {"name": "person"}, "Ann": [{"name": "person"}, ...]},
     "capsule_tags": [{"name": "has-people"}], "capsule_tags_on": "match",
     "extra_spans": [{"start": 5, "end": 2, "tags": [{"name": "x"}]}],
     "hook_version": "1.0.0",
     "malformed": ["fewer_records", "fewer_elements", "no_hook_version"]}

    Every occurrence of a word in an element's content (case-sensitive, not
    overlapping, left to right) becomes a span tag entry whose "start" and
    "end" count code points, with the word's tags. A tag given in short
    form is completed: "value" the matched word (capsule tags: ""), "type"
    "string", "source" the hook's name, "hook_version" the hook's version
    ("hook_version" overrides it for every tag). "capsule_tags" go into
    the "capsuleTags" of every element where a word matched ("match"), of
    every element ("every") or of the first element of the answer
    ("first"). "extra_spans" are added to every element as given (tags
    completed). "malformed" breaks the answer: one record fewer than asked,
    one element fewer in every record that has any, span tags without
    "hook_version".
    """

    def __init__(self, data):
        self.name = data["name"]
        self.version = data.get("version", "1.0.0")
        self.hook_version = data.get("hook_version", self.version)
        words = data.get("words", {})
        self.words = [(w, t if isinstance(t, list) else [t]) for w, t in words.items()]
        self.capsule_tags = data.get("capsule_tags", [])
        self.capsule_tags_on = data.get("capsule_tags_on", "match")
        self.extra_spans = data.get("extra_spans", [])
        self.malformed = set(data.get("malformed", []))

    def tag(self, short, value):
        tag = {"name": short["name"], "value": short.get("value", value),
               "type": short.get("type", "string"), "source": short.get("source", self.name)}
        if "no_hook_version" not in self.malformed:
            tag["hook_version"] = short.get("hook_version", self.hook_version)
        return tag

    def answer(self, records):
        out = []
        first = True
        for record in records:
            elements = []
            for element in record.get("elements", []):
                content = element.get("content", "")
                spans = []
                for word, tags in self.words:
                    if not word:
                        continue
                    at = content.find(word)
                    while at >= 0:
                        spans.append((at, at + len(word), [self.tag(t, word) for t in tags]))
                        at = content.find(word, at + len(word))
                spans.sort(key=lambda s: (s[0], s[1]))
                span_tags = [{"start": s, "end": e, "tags": t} for s, e, t in spans]
                for extra in self.extra_spans:
                    span_tags.append({"start": extra["start"], "end": extra["end"],
                                      "tags": [self.tag(t, "") for t in extra.get("tags", [])]})
                on = self.capsule_tags_on
                wanted = (on == "every" or (on == "match" and spans) or (on == "first" and first))
                capsule_tags = [self.tag(t, "") for t in self.capsule_tags] if wanted else []
                first = False
                elements.append({"capsuleTags": capsule_tags, "spanTags": span_tags})
            if "fewer_elements" in self.malformed and elements:
                elements.pop()
            out.append({"elements": elements})
        if "fewer_records" in self.malformed and out:
            out.pop()
        return {"version": self.version, "records": out}


def _context(table, name):
    """The entry of a write or read context: the name as sent, then the
    part after its first "::", then "*"."""
    if name in table:
        return table[name]
    if "::" in name:
        rest = name.split("::", 1)[1]
        if rest in table:
            return table[rest]
    return table.get("*")


def _not_found(resource, identifier, message):
    return Reply.json({"resourceType": resource, "identifier": identifier,
                       "message": message}, 404)


class ServiceState:
    """What the stand-in service knows. Default handlers answer from here."""

    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        with self.lock:
            self.rules = []
            self.requests = []
            self.api_keys = {}
            self.token_queue = []
            self.token_default = {"form": "valid"}
            self.options = {"check_tokens": False}
            self.write_contexts = {}
            self.read_contexts = {}
            self.hooks = {}
            self.peers = {}
            self.peer_fallback = "dm-PeerDomain1"
            self.peers_created = []
            self.refusals = {}
            self.capsules = {}
            self.seals = []
            self.sealed_tags = {}  # capsule id -> (capsule tags, their JSON texts)
            self.opens = []
            self.open_tokens = {}
            self.access_log = []
            self.tokens = []

    def add_rules(self, rules):
        with self.lock:
            self.rules.extend(Rule(r) for r in rules)

    def take_rule(self, method, path, operation, ids):
        with self.lock:
            for i, rule in enumerate(self.rules):
                if rule.matches(method, path, operation, ids):
                    if rule.skip > 0:
                        rule.skip -= 1
                        continue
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

    # Control commands: body (parsed JSON) -> Reply.

    def control(self, command, body):
        handler = getattr(self, "control_" + command.replace("-", "_"), None)
        if body is None and command != "script":
            body = {}
        if handler is None:
            return Reply.json({"message": "unknown control command"}, 404)
        try:
            result = handler(body)
        except (KeyError, TypeError, ValueError, OSError) as e:
            return Reply.json({"message": "bad control request: %r" % (e,)}, 400)
        return Reply(204) if result is None else Reply.json(result)

    def control_reset(self, body):
        self.reset()

    def control_script(self, body):
        if body:
            self.add_rules(body if isinstance(body, list) else [body])

    def control_requests(self, body):
        return self.recorded()

    def control_domain(self, body):
        with self.lock:
            self.api_keys[body["domain"]] = set(body["api_keys"])

    def control_token(self, body):
        spec = dict(body)
        times = spec.pop("times", None)
        with self.lock:
            if times is None:
                self.token_default = spec
            else:
                self.token_queue.extend(dict(spec) for _ in range(int(times)))

    def control_options(self, body):
        with self.lock:
            self.options.update(body)

    def control_write_context(self, body):
        entry = {"configuration": body.get("configuration", {"requiredHooks": []}),
                 "kek_id": int(body.get("kek_id", 1)),
                 "data_key_form": body.get("data_key_form"),
                 "data_key_length": int(body.get("data_key_length", 32)),
                 "encrypted_data_key_form": body.get("encrypted_data_key_form"),
                 "data_key_pool": int(body.get("data_key_pool", 0)), "pool": [], "issued": 0}
        with self.lock:
            self.write_contexts[body["name"]] = entry

    def control_read_context(self, body):
        configuration = dict(body.get("configuration", {}))
        if "policyAssembly" not in configuration:
            if body.get("policy_path", DEFAULT_POLICY) is None:
                pass  # a configuration without a policy, as given
            elif "policy_base64" in body:
                configuration["policyAssembly"] = body["policy_base64"]
            else:
                configuration["policyAssembly"] = _policy_base64(
                    body.get("policy_path", DEFAULT_POLICY))
        entry = {"configuration": configuration,
                 "decryption_key_form": body.get("decryption_key_form")}
        with self.lock:
            self.read_contexts[body["name"]] = entry

    def control_hook(self, body):
        spec = HookSpec(body)
        with self.lock:
            self.hooks[spec.name] = spec

    def control_peers(self, body):
        with self.lock:
            self.peers = dict(body.get("peers", {}))
            self.peer_fallback = body.get("fallback")

    def control_refuse(self, body):
        entry = {"status": int(body.get("status", 401)), "times": int(body.get("times", -1))}
        if "json" in body:
            entry["json"] = body["json"]
        with self.lock:
            self.refusals[body["capsule"]] = entry

    def control_capsules(self, body):
        with self.lock:
            out = []
            for c in self.capsules.values():
                entry = {k: v for k, v in c.items() if k != "data_key"}
                entry["data_key_base64"] = base64.b64encode(c["data_key"]).decode()
                entry["data_key_hex"] = c["data_key"].hex()
                out.append(entry)
            return out

    def control_seals(self, body):
        with self.lock:
            return list(self.seals)

    def control_opens(self, body):
        with self.lock:
            return list(self.opens)

    def control_access_log(self, body):
        with self.lock:
            return list(self.access_log)

    def control_tokens(self, body):
        with self.lock:
            return list(self.tokens)

    def control_peers_get(self, body):
        with self.lock:
            return {"table": dict(self.peers), "created": list(self.peers_created)}

    # Checks shared by the handlers.

    def refuse_token(self, headers):
        """401 when tokens are checked and the bearer token does not hold."""
        if not self.options.get("check_tokens"):
            return None
        value = headers.get("Authorization", "")
        if value.startswith("Bearer ") and token_is_valid(value[len("Bearer "):]):
            return None
        return Reply.json({"message": "token expired"}, 401)

    # Default handlers, one per operation: (ids, query, body bytes) -> Reply.

    def domain_authenticate(self, ids, query, body):
        domain = ids[0]
        try:
            key = json.loads(body or b"{}").get("token")
        except (ValueError, AttributeError):
            return Reply.json({"field": "token", "message": "bad authentication body"}, 400)
        with self.lock:
            keys = self.api_keys.get(domain, self.api_keys.get("*", {TEST_API_KEY}))
            if key not in keys:
                return Reply.json({"message": "invalid API key"}, 401)
            spec = self.token_queue.pop(0) if self.token_queue else self.token_default
            token, not_before, not_after = make_token(domain, spec)
            self.tokens.append({"domain": domain, "token": token,
                                "form": spec.get("form", "valid"),
                                "not_before": not_before, "not_after": not_after})
        return Reply.json({"token": token})

    def domain_get_peer(self, ids, query, body):
        nickname = parse_qs(query, keep_blank_values=True).get("nickname", [None])[0]
        with self.lock:
            if nickname in self.peers:
                return Reply.json({"id": self.peers[nickname]})
            if self.peer_fallback is not None:
                return Reply.json({"id": self.peer_fallback})
        return _not_found("domain", nickname or "",
                          "no peer domain with nickname %s" % (nickname or ""))

    def domain_create_peer_domain(self, ids, query, body):
        try:
            request = json.loads(body or b"{}")
            nicknames = request.get("nicknames") or []
        except (ValueError, AttributeError):
            return Reply.json({"field": "body", "message": "bad peer domain request"}, 400)
        with self.lock:
            for nickname in nicknames:
                if nickname in self.peers:
                    return Reply.json({"resourceType": "domain", "identifier": nickname,
                                       "message": "a peer domain with this nickname exists"},
                                      409)
            domain = random_id("dm-", 11)
            for nickname in nicknames:
                self.peers[nickname] = domain
            self.peers_created.append({"domain": ids[0], "id": domain,
                                       "api_key": "peer-api-key", "request": request})
        return Reply.json({"id": domain, "apiKey": "peer-api-key"})

    def domain_create_capsule(self, ids, query, body):
        write_context = parse_qs(query, keep_blank_values=True).get("writeContext", [""])[0]
        with self.lock:
            entry = _context(self.write_contexts, write_context) or {
                "configuration": {"requiredHooks": []}, "kek_id": 1}
        capsule_id = random_id("ca-", 22)
        data_key = secrets.token_bytes(entry.get("data_key_length", 32))
        if entry.get("data_key_pool", 0) > 0:
            with self.lock:
                slot = entry["issued"] % entry["data_key_pool"]
                entry["issued"] += 1
                if slot == len(entry["pool"]):
                    entry["pool"].append(data_key)
                data_key = entry["pool"][slot]
        kek_id = entry["kek_id"]
        wrapped = base64.b64encode(wrap_key(data_key, capsule_id, kek_id)).decode()
        if entry.get("encrypted_data_key_form") == "not_base64":
            wrapped = "not base64!"
        create_token = "ct-" + secrets.token_hex(16)
        with self.lock:
            self.capsules[capsule_id] = {
                "id": capsule_id, "domain": ids[0], "write_context": write_context,
                "kek_id": kek_id, "create_token": create_token, "data_key": data_key,
                "encrypted_data_key": wrapped, "created_at": time.time()}
        return Reply.json({
            "id": capsule_id,
            "dataKey": key_object_text(data_key, entry.get("data_key_form")),
            "encryptedDataKey": wrapped,
            "keyEncryptionKeyID": kek_id,
            "createToken": create_token,
            "writeContextConfiguration": entry["configuration"],
        })

    def domain_open_capsule(self, ids, query, body):
        domain, capsule_id = ids
        read_context = parse_qs(query, keep_blank_values=True).get("readContext", [""])[0]
        with self.lock:
            refusal = self.refusals.get(capsule_id)
            if refusal is not None:
                if refusal["times"] > 0:
                    refusal["times"] -= 1
                    if refusal["times"] == 0:
                        del self.refusals[capsule_id]
                status = refusal["status"]
                self.opens.append({"domain": domain, "capsule": capsule_id,
                                   "read_context": read_context, "open_token": None,
                                   "status": status})
                if "json" in refusal:
                    return Reply.json(refusal["json"], status)
                if status == 404:
                    return _not_found("capsule", capsule_id, "capsule not found")
                return Reply.json({"message": "access to capsule denied"}, status)
        try:
            request = json.loads(body or b"{}")
            wrapped = base64.b64decode(request["encryptedDek"], validate=True)
            kek_id = int(request["keyID"])
        except (ValueError, KeyError, TypeError, AttributeError):
            return Reply.json({"field": "encryptedDek", "message": "malformed open request"},
                              400)
        data_key = unwrap_key(wrapped, capsule_id, kek_id)
        if data_key is None:
            return Reply.json({"field": "encryptedDek",
                               "message": "the data key does not unwrap"}, 400)
        with self.lock:
            entry = _context(self.read_contexts, read_context) or {
                "configuration": {"policyAssembly": _default_policy()}}
        open_token = "ot-" + secrets.token_hex(16)
        with self.lock:
            tags = list(self.sealed_tags.get(capsule_id, ([], set()))[0])
            self.open_tokens[open_token] = {"domain": domain, "capsule": capsule_id,
                                            "read_context": read_context}
            self.opens.append({"domain": domain, "capsule": capsule_id,
                               "read_context": read_context, "open_token": open_token,
                               "status": 200})
        return Reply.json({
            "decryptionKey": key_object_text(data_key, entry.get("decryption_key_form")),
            "readContextConfiguration": entry["configuration"],
            "openToken": open_token,
            "capsuleTags": tags,
        })

    def domain_seal_capsule(self, ids, query, body):
        domain, capsule_id = ids
        try:
            report = json.loads(body or b"null")
        except ValueError:
            report = None
        with self.lock:
            capsule = self.capsules.get(capsule_id)
            create_token = report.get("createToken") if isinstance(report, dict) else None
            # Open answers the capsule tags of every report of the capsule,
            # each distinct tag once, in the order first reported.
            tags, seen = self.sealed_tags.setdefault(capsule_id, ([], set()))
            reported = report.get("capsuleTags") if isinstance(report, dict) else None
            for tag in reported if isinstance(reported, list) else []:
                text = json.dumps(tag, sort_keys=True)
                if text not in seen:
                    seen.add(text)
                    tags.append(tag)
            self.seals.append({
                "domain": domain, "capsule": capsule_id, "create_token": create_token,
                "known": capsule is not None,
                "token_ok": capsule is not None and capsule["create_token"] == create_token,
                "report": report})
        return Reply(204)

    def domain_add_access_log_entry(self, ids, query, body):
        domain, capsule_id = ids
        try:
            request = json.loads(body or b"null")
        except ValueError:
            request = None
        request = request if isinstance(request, dict) else {}
        open_token = request.get("openToken")
        with self.lock:
            opened = self.open_tokens.get(open_token)
            self.access_log.append({
                "domain": domain, "capsule": capsule_id, "open_token": open_token,
                "known_token": opened is not None and opened["capsule"] == capsule_id,
                "read_context": opened["read_context"] if opened else None,
                "entry": request.get("entry")})
        return Reply(204)

    def domain_data_tagging_hook_invoke(self, ids, query, body):
        try:
            records = json.loads(body or b"{}").get("records", [])
        except (ValueError, AttributeError):
            return Reply.json({"message": "bad hook input"}, 400)
        with self.lock:
            spec = self.hooks.get(ids[1])
        if spec is not None:
            return Reply.json(spec.answer(records))
        return Reply.json({
            "version": "1.0.0",
            "records": [{"elements": [{"capsuleTags": [], "spanTags": []}
                                      for _ in r.get("elements", [])]}
                        for r in records],
        })


def _policy_base64(path):
    """A policy module as base64; a bare relative path is looked up in
    tests/policies first."""
    if not os.path.isabs(path) and os.path.exists(os.path.join(POLICY_DIR, path)):
        path = os.path.join(POLICY_DIR, path)
    with open(path, "rb") as f:
        return base64.b64encode(f.read()).decode()


@functools.lru_cache(maxsize=1)
def _default_policy():
    return _policy_base64(DEFAULT_POLICY)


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
        # Headers and body leave in separate writes; without this, Nagle's
        # algorithm holds the body back until the client's delayed ACK.
        try:
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            pass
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

        rule = state.take_rule(self.command, path, operation, ids)
        if rule is not None and rule.reply_data.get("hold_until_expired_ms"):
            self.hold_until_token_expired(rule.reply_data["hold_until_expired_ms"])
        if rule is not None and not rule.uses_default:
            reply = rule.reply()
        else:
            if operation is None:
                reply = Reply.json({"message": "no such operation"}, 404)
            else:
                refusal = (state.refuse_token(self.headers)
                           if operation != "domain_authenticate" else None)
                reply = refusal or getattr(state, operation)(ids, query, body)
            if rule is not None:
                reply = rule.reply(default=reply)
        if reply.delay_ms:
            time.sleep(reply.delay_ms / 1000.0)
        self.send_reply(reply)

    def hold_until_token_expired(self, limit_ms):
        value = self.headers.get("Authorization", "")
        window = token_window(value[len("Bearer "):]) if value.startswith("Bearer ") else None
        if window is None:
            return
        end = time.monotonic() + limit_ms / 1000.0
        while time.time() <= window[1] and time.monotonic() < end:
            time.sleep(min(0.05, max(0.0, end - time.monotonic())))

    def control(self, command, body):
        state = self.server.state
        try:
            parsed = json.loads(body) if body.strip() else None
        except ValueError:
            return Reply.json({"message": "control body is not JSON"}, 400)
        if command == "peers" and self.command == "GET":
            command = "peers-get"
        return state.control(command, parsed)

    def send_reply(self, reply):
        if reply.drop == "before_reply":
            self.close_hard()
            return
        if reply.drop == "close_before_reply":
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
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
        if reply.status in (204, 304):  # answers that have no body
            self.wfile.flush()
            return
        if reply.trickle is not None:
            step, pause = reply.trickle
            self.wfile.flush()
            try:
                for at in range(0, len(reply.body), step):
                    time.sleep(pause / 1000.0)
                    self.wfile.write(reply.body[at:at + step])
                    self.wfile.flush()
            except OSError:
                self.close_connection = True
            return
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
    parser.add_argument("--setup")
    args = parser.parse_args()

    state = ServiceState()
    if args.setup:
        with open(args.setup) as f:
            for step in json.load(f):
                reply = state.control(step["command"], step.get("body"))
                if reply.status >= 300:
                    sys.exit("setup command %s failed: %s" % (step["command"],
                                                             reply.body.decode()))
    server = Server((args.host, args.port), state)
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
