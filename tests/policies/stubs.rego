# Calls built-ins that the host declares but does not implement: each such
# call fails the evaluation with "not implemented". The module still loads,
# and an entrypoint that reaches no stub evaluates normally.
#
# input: {"args": [argument, ...]}
package stubs

uuid_rfc4122 := uuid.rfc4122(input.args[0])

trace_note := trace(input.args[0])

jwt_verify_hs256 := io.jwt.verify_hs256(input.args[0], input.args[1])

find_n := regex.find_n(input.args[0], input.args[1], input.args[2])

template_match := regex.template_match(input.args[0], input.args[1], input.args[2], input.args[3])

# Reaches no stub.
echo := input.args
