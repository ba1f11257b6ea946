"""The exception classes of the module: their tree, and each class raised by
a real failure through the service double with the message text that a
caller catching RuntimeError has always seen."""

import ast
import base64
import os

import pytest

import virelantix_engine as v
from driver import TEST_API_KEY, fault, required_hook
from test_binding_session import COLUMNS, DOMAIN, READ, WRITE, cell, whole, write

ROWS = [[cell("Ann"), cell("Lyon")]]

TREE = {
    "Error": RuntimeError,
    "ServiceError": v.Error,
    "AuthenticationError": v.ServiceError,
    "ServiceTimeout": v.ServiceError,
    "BundleError": v.Error,
    "IntegrityError": v.Error,
    "PolicyError": v.Error,
    "HookError": v.Error,
}


def test_tree_and_names():
    assert v.__all__ == ["PyTag", "PyColumnDefinition", "PySpanTag", "PyDataElement", "PySession",
                         "PySessionCapsule", *TREE, "TagType"]
    for name, base in TREE.items():
        cls = getattr(v, name)
        assert cls.__bases__ == (base,)
        assert (cls.__module__, cls.__qualname__) == ("virelantix_engine", name)
        assert cls.__doc__


def test_stub_declares_the_same_tree():
    stub = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python",
                        "binding", "virelantix_engine-stubs", "__init__.pyi")
    bases = {node.name: [ast.unparse(b) for b in node.bases]
             for node in ast.parse(open(stub).read()).body if isinstance(node, ast.ClassDef)}
    for name, base in TREE.items():
        assert bases[name] == [base.__name__]


@pytest.fixture
def session(double):
    return v.PySession(DOMAIN)


def tampered(bundle):
    """The bundle with one bit of its last capsule's sealed bytes flipped."""
    b = bytearray(bundle)
    b[-1] ^= 1
    return bytes(b)


def read_all(session, bundle):
    capsule, _ = session.open_capsule(None, bundle, READ)
    return capsule.read_all({})


def wrong_key(session, double, monkeypatch):
    monkeypatch.setenv("VIRELANTIX_API_KEY", "wrong-key")
    v.PySession(DOMAIN)


def create_refused(session, double, monkeypatch):
    double.script(fault("domain_create_capsule", {"status": 404, "json": {"message": "no"}}))
    write(session, ROWS)


def too_slow(session, double, monkeypatch):
    # Longer than the limit on one service call, which this session (for
    # tests only) shortens from the engine's 15 s.
    double.script(fault("domain_create_capsule", {"delay_ms": 3_000, "default": True}))
    write(v.PySession(DOMAIN, _call_limit_ms=300), ROWS)


def truncated(session, double, monkeypatch):
    bundle, _ = write(session, ROWS)
    session.open_capsule(None, bundle[:-7], READ)


def tampered_capsule(session, double, monkeypatch):
    bundle, _ = write(session, ROWS)
    read_all(session, tampered(bundle))


def flipped(bundle, piece):
    """The bundle with one bit flipped in the middle of `piece`, which it holds once."""
    at = bundle.find(piece)
    assert at >= 0 and bundle.find(piece, at + 1) < 0
    b = bytearray(bundle)
    b[at + len(piece) // 2] ^= 1
    return bytes(b)


def tampered_key(session, double, monkeypatch):
    bundle, ids = write(session, ROWS)
    wrapped = [c for c in double.capsules() if c["id"] == ids[1]][0]["encrypted_data_key"]
    session.open_capsule(None, flipped(bundle, base64.b64decode(wrapped)), READ)


def denied(session, double, monkeypatch):
    bundle, _ = write(session, [[cell("Ann"), whole("Lyon", "embargo")]])
    read_all(session, bundle)


def all_refused(session, double, monkeypatch):
    bundle, ids = write(session, ROWS)
    double.refuse(ids[1], 401)
    session.open_capsule(None, bundle, READ)


def unloadable_policy(session, double, monkeypatch):
    double.set_read_context(READ, {}, policy_base64="bm90IGEgcG9saWN5")  # not a policy
    bundle, _ = write(session, ROWS)
    read_all(session, bundle)


def broken_hook(session, double, monkeypatch):
    double.set_write_context(WRITE, {"requiredHooks": [required_hook("broken")]})
    double.set_hook("broken", words={"Ann": {"name": "x"}}, malformed=["fewer_records"])
    write(session, ROWS)


def failing_hook(session, double, monkeypatch):
    double.set_write_context(WRITE, {"requiredHooks": [required_hook("people")]})
    double.set_hook("people", words={"Ann": {"name": "person"}})
    double.script(fault("domain_data_tagging_hook_invoke", {"status": 500, "body": "down"}))
    write(session, ROWS)


def seal_refused(session, double, monkeypatch):
    double.script(fault("domain_seal_capsule", {"status": 500, "body": "down"}))
    write(session, ROWS)


def log_refused(session, double, monkeypatch):
    bundle, _ = write(session, ROWS)
    double.script(fault("domain_add_access_log_entry", {"status": 500, "body": "down"}))
    read_all(session, bundle)


def hook_span_backwards(session, double, monkeypatch):
    double.set_write_context(WRITE, {"requiredHooks": [required_hook("people")]})
    double.set_hook("people", extra_spans=[{"start": 2, "end": 1, "tags": [{"name": "x"}]}])
    write(session, ROWS)


def hook_span_past_the_text(session, double, monkeypatch):
    double.set_write_context(WRITE, {"requiredHooks": [required_hook("people")]})
    double.set_hook("people", extra_spans=[{"start": 0, "end": 99, "tags": [{"name": "x"}]}])
    write(session, ROWS)


def ragged_rows(session, double, monkeypatch):
    session.encapsulate(COLUMNS, [ROWS[0], ROWS[0][:1]], WRITE, None, [], "x")


# (failure, class raised exactly, text or its start)
FAILURES = [
    (wrong_key, v.AuthenticationError, 'APIError("Domain auth error, code: 401 Unauthorized'),
    (create_refused, v.ServiceError, 'OPAError("failed to create capsule: error in response: '
                                     'status code 404 Not Found")'),
    (too_slow, v.ServiceTimeout, 'OPAError("domain_create_capsule timed out")'),
    (truncated, v.BundleError, 'StreamReadFailure("Failed to read bundle from bytes '),
    (tampered_capsule, v.IntegrityError, 'CapsuleError("Failed to unseal capsule: '),
    (tampered_key, v.IntegrityError, 'APIError("open request failed (400 Bad Request): '),
    (denied, v.PolicyError, 'CapsuleError("policy denied access to capsule")'),
    (all_refused, v.PolicyError, 'CapsuleError("No capsules were unsealed (access denied?)")'),
    (unloadable_policy, v.PolicyError, 'OPAError("failed to load bundle: '),
    (broken_hook, v.HookError, 'OPAError("failed to apply hook answer: '),
    (failing_hook, v.HookError, 'APIError("failed to invoke hook: '),
    (seal_refused, v.ServiceError, 'APIError("invoke seal error: '),
    (log_refused, v.ServiceError, 'OPAError("failed to log access operation: '),
    (hook_span_backwards, v.HookError, 'OPAError("failed to convert hook span tag to span tag: '),
    (hook_span_past_the_text, v.HookError,
     'Error("failed to convert rune index to byte index: '),
    (ragged_rows, v.Error, "Column length inconsistency in data: column length inconsistency"),
]


@pytest.mark.parametrize("failure, cls, text", FAILURES, ids=[f[0].__name__ for f in FAILURES])
def test_each_class_from_a_real_failure(session, double, monkeypatch, failure, cls, text):
    with pytest.raises(RuntimeError) as e:
        failure(session, double, monkeypatch)
    assert type(e.value) is cls
    assert e.value.args == (str(e.value),)
    assert str(e.value).startswith(text), str(e.value)


# Open answers that the bundle's key data cannot explain stay service
# failures (code that retries those must retry them): (status, body).
SERVICE_REFUSALS = [
    (400, {"field": "readContext", "message": "unknown read context"}),
    (400, {"message": "the data key does not unwrap"}),
    (400, {"field": 7, "message": "encryptedDek"}),
    (400, {"field": "encryptedDek"}),
    (400, ["encryptedDek", "key", "the data key does not unwrap"]),
    (403, {"field": "encryptedDek", "message": "the data key does not unwrap"}),
    (429, {"field": "encryptedDek", "message": "slow down"}),
    (500, {"field": "keyID", "message": "key service down"}),
    (503, {"field": "encryptedDek", "message": "unavailable"}),
]


@pytest.mark.parametrize("status, body", SERVICE_REFUSALS)
def test_an_open_refused_for_other_reasons_stays_a_service_error(session, double, status, body):
    bundle, ids = write(session, ROWS)
    double.refuse(ids[1], status, json_body=body)
    with pytest.raises(v.ServiceError) as e:
        session.open_capsule(None, bundle, READ)
    assert str(e.value).startswith('APIError("open request failed (%d ' % status), str(e.value)


@pytest.mark.parametrize("body", [{"field": "keyID", "message": "no such key"},
                                  {"message": "bad key", "field": "encryptedDek", "code": 7},
                                  ["encryptedDek", "the data key does not unwrap"]])
def test_a_refusal_of_the_bundles_key_data_is_an_integrity_error(session, double, body):
    bundle, ids = write(session, ROWS)
    double.refuse(ids[1], 400, json_body=body)
    with pytest.raises(v.IntegrityError) as e:
        session.open_capsule(None, bundle, READ)
    assert str(e.value).startswith('APIError("open request failed (400 Bad Request): ')


# (what, call given the session and a path, the path given)
FILE_FAILURES = [
    ("read a missing file", lambda s, p: s.open_capsule(str(p), None, READ), "missing.bin"),
    ("read a folder", lambda s, p: s.open_capsule(str(p), None, READ), ""),
    ("read a file that is no bundle", lambda s, p: s.open_capsule(str(p), None, READ),
     "notes.txt"),
    ("write into a missing folder", lambda s, p: write(s, ROWS, path=str(p)), "missing/b.bin"),
    ("write over a folder", lambda s, p: write(s, ROWS, path=str(p)), ""),
]


@pytest.mark.parametrize("what, call, name", FILE_FAILURES, ids=[f[0] for f in FILE_FAILURES])
def test_a_file_that_fails_is_named(session, tmp_path, what, call, name):
    (tmp_path / "notes.txt").write_text("not a bundle")
    path = tmp_path / name if name else tmp_path
    with pytest.raises(v.BundleError) as e:
        call(session, path)
    assert str(e.value).endswith(" (file '%s')\")" % path), str(e.value)


def test_a_file_name_never_carries_a_secret(session, tmp_path):
    path = tmp_path / ("key-%s.bin" % TEST_API_KEY)
    with pytest.raises(v.BundleError) as e:
        session.open_capsule(str(path), None, READ)
    assert TEST_API_KEY not in str(e.value)
    assert str(e.value).endswith("key-<redacted secret>.bin')\")")


def test_a_caught_failure_leaves_the_session_usable(session, double):
    with pytest.raises(v.ServiceError):
        create_refused(session, double, None)
    assert write(session, ROWS)[0]
