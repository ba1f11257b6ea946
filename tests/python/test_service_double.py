"""The service double's own logic, where a fault would hide a fault of the
engine: tokens and their windows, key wrapping, hook positions, recorded
seals and access-log entries, peers and per-call faults."""

import base64
import http.client
import json
import os
import sys
import time
import urllib.error
import urllib.request

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                "service_double"))

import server  # noqa: E402
from driver import TEST_API_KEY, ServiceDouble, fault, key_from_object, required_hook  # noqa: E402


@pytest.fixture(scope="module")
def running():
    with ServiceDouble() as d:
        yield d


@pytest.fixture
def double(running):
    running.reset()
    return running


def call(double, method, path, body=None, token=None):
    """(status, parsed JSON body or None) of one service call."""
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(double.base_url + path, data=data, method=method)
    if data is not None:
        request.add_header("Content-Type", "application/json")
    if token is not None:
        request.add_header("Authorization", "Bearer " + token)
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(request) as answer:
            status, text = answer.status, answer.read()
    except urllib.error.HTTPError as e:
        status, text = e.code, e.read()
    return status, (json.loads(text) if text else None)


def authenticate(double, domain="dm-11111111111", key=TEST_API_KEY):
    return call(double, "POST", "/domains/%s/authenticate?tokenExchange=false" % domain,
                {"token": key})


def test_cbor_round_trip_and_key_object_bytes():
    value = {"AEAD": [7, 2, {}], "n": -70000, "b": b"\x00" * 300, "t": "Zoë", "big": 2**40}
    assert server.cbor_decode(server.cbor_encode(value)) == value
    key = bytes(range(32))
    # The key object's documented form: 82 83 07 02 A0 58 20 + 32 key bytes.
    assert base64.b64decode(server.key_object_text(key)) == bytes.fromhex("82830702a05820") + key
    with pytest.raises(ValueError):
        server.cbor_decode(b"\x9f\x01\xff")  # indefinite length is not needed
    with pytest.raises(ValueError):
        server.cbor_decode(b"\x81" * 100 + b"\x01")  # nested too deeply


@pytest.mark.parametrize("form, lifetime, valid, decodes", [
    ("valid", None, True, True),
    ("valid", 600, True, True),
    ("extra_key", None, True, True),
    ("expired", None, False, True),
    ("not_yet_valid", None, False, True),
    ("not_base64", None, False, False),
    ("unpadded", None, False, False),
    ("no_domain_id", None, False, False),
    ("not_cbor", None, False, False),
])
def test_token_forms(double, form, lifetime, valid, decodes):
    window = {} if lifetime is None else {"lifetime": lifetime}
    double.set_token(form, **window)
    before = int(time.time())
    status, answer = authenticate(double)
    assert status == 200
    token = answer["token"]
    assert server.token_is_valid(token) == valid
    assert (server.token_window(token) is not None) == decodes
    if decodes:
        fields = server.cbor_decode(base64.b64decode(token, validate=True))
        assert list(fields)[:7] == ["AEAD", "Encrypted", "KeyID", "Nonce", "NotValidAfter",
                                    "NotValidBefore", "DomainID"]
        assert fields["DomainID"] == "dm-11111111111"
    if lifetime is not None:
        nbf, naf = server.token_window(token)
        assert before + lifetime <= naf <= int(time.time()) + lifetime
        assert nbf <= before
    if form == "unpadded":
        assert len(token) % 4 != 0
    assert double.tokens()[-1]["token"] == token


def test_queued_token_forms_come_before_the_standing_one(double):
    double.set_token("expired", times=2)
    tokens = [authenticate(double)[1]["token"] for _ in range(3)]
    assert [server.token_is_valid(t) for t in tokens] == [False, False, True]


def test_api_keys_per_domain(double):
    assert authenticate(double, key="wrong")[0] == 401
    double.set_domain_keys("dm-22222222222", ["own-key"])
    assert authenticate(double, "dm-22222222222", "own-key")[0] == 200
    assert authenticate(double, "dm-22222222222", TEST_API_KEY)[0] == 401
    assert authenticate(double, "dm-11111111111", TEST_API_KEY)[0] == 200


def test_checked_tokens(double):
    double.set_options(check_tokens=True)
    good = authenticate(double)[1]["token"]
    double.set_token("expired")
    stale = authenticate(double)[1]["token"]
    path = "/domains/dm-11111111111/capsules?writeContext=w"
    assert call(double, "POST", path, {}, token=good)[0] == 200
    assert call(double, "POST", path, {}, token=stale) == (401, {"message": "token expired"})
    assert call(double, "POST", path, {})[0] == 401


def test_a_held_request_is_answered_once_its_token_ran_out(double):
    double.set_options(check_tokens=True)
    double.set_token("valid", lifetime=1, times=1)
    short = authenticate(double)[1]["token"]
    lasting = authenticate(double)[1]["token"]
    double.script([
        fault("domain_create_capsule", {"default": True, "hold_until_expired_ms": 10000}),
        fault("domain_create_capsule", {"default": True, "hold_until_expired_ms": 50}),
    ])
    path = "/domains/dm-11111111111/capsules?writeContext=w"
    # Valid when it left, refused once it ran out; a lasting token is held
    # no longer than the rule says and then served.
    assert call(double, "POST", path, {}, token=short) == (401, {"message": "token expired"})
    assert not server.token_is_valid(short)
    assert call(double, "POST", path, {}, token=lasting)[0] == 200


def create(double, domain="dm-11111111111", context="w"):
    status, answer = call(double, "POST", "/domains/%s/capsules?writeContext=%s"
                          % (domain, context), {})
    assert status == 200
    return answer


def open_capsule(double, created, capsule=None, key_id=None, context="r"):
    return call(double, "POST", "/domains/dm-11111111111/capsules/%s/open?readContext=%s"
                % (capsule or created["id"], context),
                {"encryptedDek": created["encryptedDataKey"],
                 "keyID": created["keyEncryptionKeyID"] if key_id is None else key_id})


def test_created_keys_unwrap_at_open_without_state(double):
    created = create(double)
    assert created["id"].startswith("ca-") and len(created["id"]) == 25
    assert all(c in server.BASE58 for c in created["id"][3:])
    key = key_from_object(created["dataKey"])
    assert double.data_keys() == {created["id"]: key}
    double.reset()  # unwrapping needs nothing the double stored
    status, opened = open_capsule(double, created)
    assert status == 200
    assert key_from_object(opened["decryptionKey"]) == key
    other = create(double)
    for capsule, key_id in [(other["id"], None), (None, 2)]:
        status, answer = open_capsule(double, created, capsule, key_id)
        assert status == 400 and answer["field"] == "encryptedDek"


def test_write_context_configuration_is_sent_verbatim(double):
    configuration = {"keyReuseTTL": -5, "requiredHooks": [required_hook("people")]}
    double.set_write_context("ctx", configuration, kek_id=-1)
    for sent in ["ctx", "dm-11111111111::ctx"]:
        created = create(double, context=sent)
        assert created["writeContextConfiguration"] == configuration
        assert created["keyEncryptionKeyID"] == -1
    assert create(double, context="other")["writeContextConfiguration"] == {"requiredHooks": []}
    assert [c["write_context"] for c in double.capsules()] == [
        "ctx", "dm-11111111111::ctx", "other"]


def test_open_serves_read_context_and_sealed_capsule_tags(double):
    double.set_read_context("r", {"keyCacheTTL": 0, "disableReadLogging": None},
                            policy_base64="AGFzbQ==")
    created = create(double)
    tag = {"name": "pii", "value": "v", "type": "string", "source": "s", "hook_version": "1.0.0"}
    report = {"capsuleTags": [tag, tag], "spanTags": {"uniqueTags": [], "elidedTags": []},
              "size": 10, "createToken": created["createToken"]}
    path = "/domains/dm-11111111111/capsules/%s/seal" % created["id"]
    assert call(double, "POST", path, report)[0] == 204
    seal = double.seals()[0]
    assert (seal["capsule"], seal["known"], seal["token_ok"]) == (created["id"], True, True)
    status, opened = open_capsule(double, created)
    assert status == 200
    assert opened["readContextConfiguration"] == {
        "keyCacheTTL": 0, "disableReadLogging": None, "policyAssembly": "AGFzbQ=="}
    assert opened["capsuleTags"] == [tag]
    entry = {"operation": "read", "readInfo": {"returnedRecords": 1}}
    log = "/domains/dm-11111111111/capsules/%s/log" % created["id"]
    assert call(double, "POST", log, {"openToken": opened["openToken"], "entry": entry})[0] == 204
    assert call(double, "POST", log, {"openToken": "forged", "entry": entry})[0] == 204
    first, second = double.access_log()
    assert (first["known_token"], first["read_context"], first["entry"]) == (True, "r", entry)
    assert second["known_token"] is False


def test_refusals_per_capsule(double):
    created = create(double)
    double.refuse(created["id"], 403, times=1)
    assert open_capsule(double, created)[0] == 403
    assert open_capsule(double, created)[0] == 200
    double.refuse(created["id"], 404)
    assert open_capsule(double, created)[1]["resourceType"] == "capsule"


def hook(double, name, contents):
    body = {"records": [{"elements": [{"content": c, "path": "col"} for c in row]}
                        for row in contents]}
    return call(double, "POST", "/domains/dm-11111111111/hooks/data-tagging/%s/invoke?"
                "writeContext=w" % name, body)


def test_hook_spans_count_code_points(double):
    double.set_hook("people", version="2.1.0", words={"Zoë": {"name": "person"}},
                    capsule_tags=[{"name": "has-person"}])
    status, answer = hook(double, "people", [["é Zoë and Zoë", "nobody"]])
    assert status == 200 and answer["version"] == "2.1.0"
    found, empty = answer["records"][0]["elements"]
    assert [(s["start"], s["end"]) for s in found["spanTags"]] == [(2, 5), (10, 13)]
    assert found["spanTags"][0]["tags"] == [{"name": "person", "value": "Zoë", "type": "string",
                                             "source": "people", "hook_version": "2.1.0"}]
    assert [t["name"] for t in found["capsuleTags"]] == ["has-person"]
    assert empty == {"capsuleTags": [], "spanTags": []}


def test_malformed_hook_answers(double):
    double.set_hook("broken", words={"a": {"name": "x"}},
                    malformed=["fewer_records", "fewer_elements", "no_hook_version"])
    answer = hook(double, "broken", [["a", "b"], ["a"]])[1]
    assert len(answer["records"]) == 1
    assert len(answer["records"][0]["elements"]) == 1
    assert "hook_version" not in answer["records"][0]["elements"][0]["spanTags"][0]["tags"][0]


def test_peers(double):
    lookup = "/domains/dm-11111111111/peer-domain?nickname=web+app"
    assert call(double, "GET", lookup) == (200, {"id": "dm-PeerDomain1"})
    double.set_peers({"known": "dm-33333333333"})
    assert call(double, "GET", lookup)[0] == 404
    request = {"nicknames": ["web app"], "importAliasForChild": "c_x",
               "displayNameForChild": "web app", "linkAll": True}
    status, made = call(double, "POST", "/domains/dm-11111111111/peer-domain", request)
    assert status == 200 and made["id"].startswith("dm-") and len(made["id"]) == 14
    assert call(double, "GET", lookup) == (200, {"id": made["id"]})
    status, conflict = call(double, "POST", "/domains/dm-11111111111/peer-domain", request)
    assert status == 409 and conflict["identifier"] == "web app"
    assert double.peers()["created"][0]["request"] == request


def test_fault_on_the_nth_call_then_default(double):
    double.script([fault("domain_create_capsule", {"status": 503, "json": {"message": "busy"}},
                         skip=1),
                   fault("domain_create_capsule", {"default": True, "delay_ms": 1})])
    statuses = [call(double, "POST", "/domains/dm-11111111111/capsules?writeContext=w", {})[0]
                for _ in range(4)]
    # The first call passes the first rule by but is taken by the second.
    assert statuses == [200, 503, 200, 200]
    assert len(double.capsules()) == 3


@pytest.mark.parametrize("form, head", [
    ("major_type_1", [1, 2, {}]),
    ("algorithm_3", [7, 3, {}]),
])
def test_broken_key_objects(double, form, head):
    double.set_write_context("bad", data_key_form=form, data_key_length=16)
    double.set_read_context("r", decryption_key_form=form)
    created = create(double, context="bad")
    for text in [created["dataKey"], open_capsule(double, created)[1]["decryptionKey"]]:
        stored_head, key = server.cbor_decode(base64.b64decode(text))
        assert stored_head == head and len(key) == 16


def test_replies_from_the_default_handler_trickle_or_drop(double):
    double.script([fault("domain_create_capsule",
                         {"default": True, "trickle": {"bytes": 40, "interval_ms": 1}}),
                   fault("domain_create_capsule", {"default": True, "drop": "mid_body"})])
    assert create(double)["id"].startswith("ca-")  # arrived whole, in pieces
    with pytest.raises((ConnectionError, urllib.error.URLError, http.client.HTTPException)):
        create(double)
    assert len(double.capsules()) == 2
