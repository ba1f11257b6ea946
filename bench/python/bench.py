"""A write and a read of 100,000 cells (1,000 rows x 100 columns, 64-byte
cells, a span tag on every tenth cell) from Python, through the module and
through a pure-Python pipeline that does the same work with well-kept
libraries: AES-GCM from `cryptography`, the same bundle records with
`cbor2`, and the same compiled policy evaluated by `wasmtime` with the same
decision caching. Both run against the service double, each in a process of
its own so that its peak memory is its own; the figures and the ratio come
from one run.

    bash bench/python/run.sh [--rows N] [--columns N] [--repeat N]
"""

import argparse
import base64
import io
import json
import os
import resource
import secrets
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "service_double"))

DOMAIN = "dm-BenchDomain"
WRITE = "bench-write"
READ = "bench-read"
CELL = 64
TAGGED_EVERY = 10
SPAN_END = 16
READ_PARAMETERS = {"purpose": "analytics"}


def table(rows, columns):
    """Cells as bytes, and the span tag (start, end, name, value) of each
    tagged cell."""
    data = []
    for r in range(rows):
        row = []
        for c in range(columns):
            text = ("r%dc%d:" % (r, c)).encode()
            row.append(text + b"x" * (CELL - len(text)))
        data.append(row)
    tagged = {(r, c) for r in range(rows) for c in range(columns)
              if (r * columns + c) % TAGGED_EVERY == 0}
    return data, tagged


# ---------------------------------------------------------------- the module

def run_engine(rows, columns):
    from virelantix_engine import (PyColumnDefinition, PyDataElement, PySession, PySpanTag,
                                   PyTag)
    data, tagged = table(rows, columns)
    person = PyTag("person", 1, "someone", "bench", (1, 0, 0))
    cols = [PyColumnDefinition("c%d" % c, [], False) for c in range(columns)]
    cells = [[PyDataElement(data[r][c], [PySpanTag(person, 0, SPAN_END)] if (r, c) in tagged
                            else []) for c in range(columns)] for r in range(rows)]
    session = PySession(DOMAIN)
    t0 = time.perf_counter()
    bundle, ids = session.encapsulate(cols, cells, WRITE, None, [], "bench")
    t1 = time.perf_counter()
    capsule, _ = session.open_capsule(None, bundle, READ)
    _, _, out, _ = capsule.read_all(dict(READ_PARAMETERS))
    t2 = time.perf_counter()
    check(out, data, tagged)
    return {"write": t1 - t0, "read": t2 - t1, "bundle": len(bundle)}


def check(out, data, tagged):
    assert len(out) == len(data)
    r, c = next(iter(sorted(tagged)))
    assert out[r][c].startswith(b"{redacted}"), out[r][c][:20]


# ---------------------------------------------------------------- the pure-Python peer

BASE58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
MAGIC = [0xF9, 0xD8, 0x84, 0x53, 0x90, 0xC9, 0x02, 0x68]


def packed(identifier):
    """Six bits per base58 character after the "xx-" prefix."""
    bits = 0
    n = 0
    for ch in identifier[3:]:
        bits = bits << 6 | BASE58.index(ch)
        n += 6
    pad = (8 - n % 8) % 8
    return (bits << pad).to_bytes((n + pad) // 8, "big")


class Service:
    def __init__(self, url, api_key):
        self.url = url + "/v1/domains/" + DOMAIN
        self.opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        self.token = None
        self.token = self.call("/authenticate?tokenExchange=false", {"token": api_key})["token"]

    def call(self, path, body):
        request = urllib.request.Request(self.url + path, data=json.dumps(body).encode(),
                                         method="POST")
        request.add_header("Content-Type", "application/json")
        if self.token:
            request.add_header("Authorization", "Bearer " + self.token)
        with self.opener.open(request, timeout=15) as answer:
            text = answer.read()
        return json.loads(text) if text else None


def key_of(key_object):
    import cbor2
    head, key = cbor2.loads(base64.b64decode(key_object))
    assert head[0] == 7 and head[1] == 2 and len(key) == 32
    return key


def tag_record(name, value):
    return [name, 1, value, "bench", [1, 0, 0]]


def seal(service, aesgcm_class, cbor2, body, capsule_tags, span_summary):
    created = service.call("/capsules?writeContext=" + WRITE, {})
    key = key_of(created["dataKey"])
    plain = cbor2.dumps(body)
    nonce = secrets.token_bytes(12)
    ciphertext = nonce + aesgcm_class(key).encrypt(nonce, plain, None)
    service.call("/capsules/%s/seal" % created["id"], {
        "capsuleTags": capsule_tags, "spanTags": span_summary, "size": len(plain),
        "createToken": created["createToken"]})
    header = [base64.b64decode(created["encryptedDataKey"]), created["keyEncryptionKeyID"],
              packed(DOMAIN), packed(created["id"])]
    return [header, ciphertext]


def python_write(service, data, tagged, columns):
    import cbor2
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    cols = [["c%d" % c, [], False] for c in range(columns)]
    person = tag_record("person", "someone")
    rows = [[[cell, [[person, 0, SPAN_END]] if (r, c) in tagged else []]
             for c, cell in enumerate(row)] for r, row in enumerate(data)]
    summary = {"uniqueTags": [{"tag": {"name": "person", "value": "someone", "type": "string",
                                       "source": "bench", "hook_version": "1.0.0"},
                               "occurrences": len(tagged)}], "elidedTags": []}
    # The extras capsule: one skipped column "virelantix_extras_v0", one cell.
    extras_body = [[], [["virelantix_extras_v0", [], True]], [[[b"bench", []]]], []]
    extras = seal(service, AESGCM, cbor2, extras_body, [], {"uniqueTags": [], "elidedTags": []})
    sealed = seal(service, AESGCM, cbor2, [[], cols, rows, []], [], summary)
    out = io.BytesIO()
    cbor2.dump([MAGIC, 1], out)
    cbor2.dump([[packed(DOMAIN), int(time.time() * 1000)], [extras, sealed]], out)
    return out.getvalue()


class Policy:
    """An OPA WebAssembly module (ABI 1.2+, no built-ins) evaluated through
    opa_eval, with the decisions cached by the JSON text of their input."""

    def __init__(self, wasm):
        import wasmtime
        self.wasmtime = wasmtime
        engine = wasmtime.Engine()
        self.store = wasmtime.Store(engine)
        module = wasmtime.Module(engine, wasm)
        linker = wasmtime.Linker(engine)
        self.memory = wasmtime.Memory(self.store, wasmtime.MemoryType(wasmtime.Limits(8, None)))
        linker.define(self.store, "env", "memory", self.memory)
        i32 = wasmtime.ValType.i32()

        def refuse(*_):
            raise RuntimeError("policy called the host")
        linker.define_func("env", "opa_abort", wasmtime.FuncType([i32], []), refuse)
        linker.define_func("env", "opa_println", wasmtime.FuncType([i32], []), refuse)
        for n in range(5):
            linker.define_func("env", "opa_builtin%d" % n,
                               wasmtime.FuncType([i32] * (n + 2), [i32]), refuse)
        exports = linker.instantiate(self.store, module).exports(self.store)
        self.malloc = exports["opa_malloc"]
        self.heap_set = exports["opa_heap_ptr_set"]
        self.eval = exports["opa_eval"]
        data = b"{}"
        address = self.malloc(self.store, len(data))
        self.memory.write(self.store, data, address)
        self.data = exports["opa_json_parse"](self.store, address, len(data))
        self.heap = exports["opa_heap_ptr_get"](self.store)
        entrypoints = json.loads(self.string(
            exports["opa_json_dump"](self.store, exports["entrypoints"](self.store))))
        self.entrypoint = entrypoints["virelantix/result"]
        self.cache = {}

    def string(self, address):
        out = bytearray()
        while True:
            chunk = self.memory.read(self.store, address, address + 256)
            end = chunk.find(b"\0")
            if end >= 0:
                return bytes(out + chunk[:end])
            out += chunk
            address += 256

    def decide(self, tags, params):
        text = json.dumps([{"tags": tags, "readParameters": params, "domainIdentity": {}}],
                          separators=(",", ":"), sort_keys=True).encode()
        decision = self.cache.get(text)
        if decision is None:
            self.heap_set(self.store, self.heap)
            self.memory.write(self.store, text, self.heap)
            result = self.eval(self.store, 0, self.entrypoint, self.data, self.heap, len(text),
                               self.heap + len(text), 0)
            answer = json.loads(self.string(result))
            decisions = [d for d in answer[0]["result"][0] if d != "NoMatch"]
            decision = decisions[0] if decisions else "NoMatch"
            self.cache[text] = decision
        return decision


def spans(cell, span_tags):
    """The cell cut at its tag boundaries: (start, end, {name: value})."""
    cuts = {0, len(cell)}
    for _, start, end in span_tags:
        cuts.update((min(start, len(cell)), min(end, len(cell))))
    cuts = sorted(cuts)
    out = []
    for a, b in zip(cuts, cuts[1:]):
        tags = {t[0]: t[2] for t, s, e in span_tags if s <= a and b <= e}
        out.append((a, b, tags))
    return out or [(0, 0, {})]


def python_read(service, bundle, params):
    import cbor2
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    stream = io.BytesIO(bundle)
    decoder = cbor2.CBORDecoder(stream)
    assert decoder.decode() == [MAGIC, 1]
    _, sealed = decoder.decode()
    policies = {}
    result = []
    for header, ciphertext in sealed[1:]:
        capsule_id = "ca-" + unpack(header[3], 22)
        opened = service.call("/capsules/%s/open?readContext=%s" % (capsule_id, READ), {
            "encryptedDek": base64.b64encode(header[0]).decode(), "keyID": header[1]})
        key = key_of(opened["decryptionKey"])
        wasm = opened["readContextConfiguration"]["policyAssembly"]
        policy = policies.get(wasm) or policies.setdefault(wasm, Policy(base64.b64decode(wasm)))
        plain = AESGCM(key).decrypt(ciphertext[:12], ciphertext[12:], None)
        _, columns, rows, _ = cbor2.loads(plain)
        returned = filtered = 0
        for row in rows:
            out_row = []
            dropped = False
            for data, span_tags in row:
                pieces = []
                for start, end, tags in spans(data, span_tags):
                    decision = policy.decide(tags, params)
                    if decision == "DenyRecord":
                        dropped = True
                        break
                    if decision == "DenyCapsule":
                        raise RuntimeError("policy denied access to capsule")
                    pieces.append(b"{redacted}" if decision == "Redact" else data[start:end])
                if dropped:
                    break
                out_row.append(b"".join(pieces))
            if dropped:
                filtered += 1
            else:
                returned += 1
                result.append(out_row)
        service.call("/capsules/%s/log" % capsule_id, {
            "openToken": opened["openToken"],
            "entry": {"operation": "read", "readInfo": {
                "parameters": params, "returnedRecords": returned,
                "filteredRecords": filtered}}})
    return result


def unpack(data, chars):
    bits = int.from_bytes(data, "big") >> (len(data) * 8 - chars * 6)
    return "".join(BASE58[(bits >> (6 * (chars - 1 - i))) & 63] for i in range(chars))


def run_python(rows, columns):
    import cbor2  # noqa: F401  (imported before the clock starts, like the module)
    import cryptography.hazmat.primitives.ciphers.aead  # noqa: F401
    import wasmtime  # noqa: F401
    data, tagged = table(rows, columns)
    service = Service(os.environ["VIRELANTIX_API_URL"], os.environ["VIRELANTIX_API_KEY"])
    t0 = time.perf_counter()
    bundle = python_write(service, data, tagged, columns)
    t1 = time.perf_counter()
    out = python_read(service, bundle, dict(READ_PARAMETERS))
    t2 = time.perf_counter()
    check(out, data, tagged)
    return {"write": t1 - t0, "read": t2 - t1, "bundle": len(bundle)}


# ---------------------------------------------------------------- driver

def side(name, rows, columns):
    runner = run_engine if name == "engine" else run_python
    figures = runner(rows, columns)
    figures["peak_kib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps(figures))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--side", choices=["engine", "python"])
    parser.add_argument("--rows", type=int, default=1000)
    parser.add_argument("--columns", type=int, default=100)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    if args.side:
        side(args.side, args.rows, args.columns)
        return

    from driver import ServiceDouble
    cells = args.rows * args.columns
    with ServiceDouble() as double:
        double.set_write_context(WRITE, {"requiredHooks": []})
        double.set_read_context(READ, {"keyCacheTTL": 30}, policy_path="demo.wasm")
        env = dict(os.environ, **double.environment(), NO_PROXY="127.0.0.1")
        best = {}
        for _ in range(args.repeat):
            for name in ("engine", "python"):
                out = subprocess.run([sys.executable, __file__, "--side", name, "--rows",
                                      str(args.rows), "--columns", str(args.columns)],
                                     env=env, check=True, capture_output=True, text=True)
                figures = json.loads(out.stdout.strip().splitlines()[-1])
                total = figures["write"] + figures["read"]
                if name not in best or total < best[name]["write"] + best[name]["read"]:
                    best[name] = figures
    print("%d cells (%d rows x %d columns, %d-byte cells, a span tag on every %dth cell), "
          "best of %d" % (cells, args.rows, args.columns, CELL, TAGGED_EVERY, args.repeat))
    print("%-8s %12s %12s %14s %12s %10s" % ("pipeline", "write s", "read s", "cells/s",
                                            "peak MiB", "bundle"))
    for name, label in (("engine", "module"), ("python", "python")):
        f = best[name]
        total = f["write"] + f["read"]
        print("%-8s %12.3f %12.3f %14.0f %12.1f %10d" % (
            label, f["write"], f["read"], cells / total, f["peak_kib"] / 1024, f["bundle"]))
    e, p = best["engine"], best["python"]
    print("ratio (python time / module time): write %.1fx, read %.1fx, total %.1fx" % (
        p["write"] / e["write"], p["read"] / e["read"],
        (p["write"] + p["read"]) / (e["write"] + e["read"])))


if __name__ == "__main__":
    main()
