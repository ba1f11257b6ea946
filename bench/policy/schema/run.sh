#!/usr/bin/env bash
# Decision time of a schema-checking read policy (tests/policies/read_schema:
# json.match_schema of each request in the read parameters against one schema
# with patterns and a format) against opa's own evaluator; see
# bench/policy/read_policy.sh for the settings and what is printed.
exec bash "$(dirname "${BASH_SOURCE[0]}")/../read_policy.sh" read_schema bench/policy/schema/inputs.json schema-checking
