"""The capabilities file that lies beside the module, for policy authors:
`opa build -t wasm --capabilities virelantix_engine.capabilities.json`
refuses at build time a policy that calls a built-in the engine does not
offer, and builds one that calls only what it offers."""

import glob
import json
import os
import pathlib
import shutil
import subprocess

import pytest

import virelantix_engine as ve

CAPABILITIES = pathlib.Path(ve.__file__).with_name("virelantix_engine.capabilities.json")


def opa_binary():
    cache = os.environ.get("VIRELANTIX_CACHE") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "virelantix")
    found = sorted(glob.glob(os.path.join(cache, "opa-*", "bin", "opa")))
    return found[-1] if found else shutil.which("opa")


def test_the_file_lies_beside_the_module_and_lists_what_is_offered():
    caps = json.loads(CAPABILITIES.read_text())
    names = {b["name"] for b in caps["builtins"]}
    # Compiled into modules, offered by the host, refused, not implemented.
    assert {"regex.match", "count", "regex.split", "uuid.rfc4122",
            "io.jwt.encode_sign", "io.jwt.encode_sign_raw"} <= names
    assert not names & {"http.send", "net.lookup_ip_addr", "providers.aws.sign_req",
                        "graphql.parse", "rego.parse_module"}
    assert caps["wasm_abi_versions"]
    for b in caps["builtins"]:
        assert b["decl"]["type"] == "function", b["name"]


@pytest.mark.parametrize("body,refused", [
    ('regex.split(",", input.s)[0] == "a"', None),
    ('uuid.parse(input.s).version == 4', None),
    ('io.jwt.encode_sign({"alg": "HS256"}, {}, {"kty": "oct", "k": input.s}) != ""', None),
    ('http.send({"method": "get", "url": input.s}).status_code == 200', "http.send"),
    ('graphql.is_valid(input.s, input.s)', "graphql.is_valid"),
])
def test_opa_build_refuses_what_the_engine_does_not_offer(tmp_path, body, refused):
    opa = opa_binary()
    if opa is None:
        pytest.skip("opa is not installed (scripts/install-opa.sh)")
    policy = tmp_path / "p.rego"
    policy.write_text("package p\n\nallow if {\n\t%s\n}\n" % body)
    run = subprocess.run(
        [opa, "build", "-t", "wasm", "-e", "p/allow", "--capabilities", str(CAPABILITIES),
         "-o", str(tmp_path / "bundle.tar.gz"), str(policy)],
        capture_output=True, text=True, timeout=120)
    if refused is None:
        assert run.returncode == 0, run.stderr
    else:
        assert run.returncode != 0
        assert "undefined function " + refused in run.stdout + run.stderr, run.stderr
