#!/usr/bin/env bash
# Decision time of a token-verifying read policy (tests/policies/read_jwt:
# io.jwt.decode_verify against an ES256 and RS256 key set, claims checked)
# against opa's own evaluator; see bench/policy/read_policy.sh for the
# settings and what is printed.
exec bash "$(dirname "${BASH_SOURCE[0]}")/../read_policy.sh" read_jwt bench/policy/jwt/inputs.json token-verifying
