#!/usr/bin/env python3
"""Writes the token-reading read policy (tests/policies/read_jwt.rego) with a
new key set, and the benchmark's inputs signed with it (inputs.json here).
Needs Python's cryptography package (Debian: python3-cryptography). Keys are
new on every run: rebuild the policy (scripts/build-policies.sh) and commit
both files together."""

import base64
import json
import pathlib
import time

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa, utils

root = pathlib.Path(__file__).resolve().parents[3]


def b64(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def num(n: int, size: int = 0) -> str:
    return b64(n.to_bytes(max(size, (n.bit_length() + 7) // 8), "big"))


ec_key = ec.generate_private_key(ec.SECP256R1())
rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
ec_pub, rsa_pub = ec_key.public_key().public_numbers(), rsa_key.public_key().public_numbers()
jwks = {"keys": [
    {"kty": "EC", "crv": "P-256", "kid": "reader-ec", "alg": "ES256", "use": "sig",
     "x": num(ec_pub.x, 32), "y": num(ec_pub.y, 32)},
    {"kty": "RSA", "kid": "reader-rsa", "alg": "RS256", "use": "sig",
     "n": num(rsa_pub.n), "e": num(rsa_pub.e)},
]}


def token(alg: str, kid: str, claims: dict) -> str:
    header = {"alg": alg, "kid": kid, "typ": "JWT"}
    signing_input = (b64(json.dumps(header, separators=(",", ":")).encode()) + "." +
                     b64(json.dumps(claims, separators=(",", ":")).encode())).encode()
    if alg == "ES256":
        r, s = utils.decode_dss_signature(ec_key.sign(signing_input, ec.ECDSA(hashes.SHA256())))
        signature = r.to_bytes(32, "big") + s.to_bytes(32, "big")
    else:
        signature = rsa_key.sign(signing_input, padding.PKCS1v15(), hashes.SHA256())
    return signing_input.decode() + "." + b64(signature)


base = {"iss": "https://issuer.example.com", "aud": "virelantix-reader", "exp": 4102444800}
admin = token("ES256", "reader-ec", {**base, "sub": "ann", "role": "admin"})
analyst = token("RS256", "reader-rsa", {**base, "sub": "bob", "role": "analyst"})
expired = token("ES256", "reader-ec", {**base, "sub": "cy", "role": "admin", "exp": 1000000000})
forged = analyst[:-4] + ("AAAA" if not analyst.endswith("AAAA") else "BBBB")


def read_input(tags: dict, params: dict) -> list:
    return [{"tags": tags, "readParameters": params, "domainIdentity": {}}]


inputs = [
    read_input({"pii": "email"}, {"token": admin}),       # Allow
    read_input({"pii": "email"}, {"token": analyst}),     # Redact
    read_input({"region": "eu"}, {"token": analyst}),     # Allow
    read_input({"pii": "email"}, {"token": expired}),     # DenyRecord
    read_input({"pii": "email"}, {"token": forged}),      # DenyRecord
    read_input({"pii": "email"}, {}),                     # DenyRecord
]
(pathlib.Path(__file__).parent / "inputs.json").write_text(json.dumps(inputs, indent=1) + "\n")

policy = (pathlib.Path(__file__).parent / "read_jwt.rego.in").read_text()
policy = policy.replace("@JWKS@", json.dumps(jwks, separators=(",", ":")))
(root / "tests" / "policies" / "read_jwt.rego").write_text(policy)
print("wrote inputs.json and tests/policies/read_jwt.rego at", time.strftime("%Y-%m-%d"))
