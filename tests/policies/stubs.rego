# Calls built-ins that the host declares but does not offer: each such call
# fails the evaluation with the built-in's own error. The module still loads,
# and an entrypoint that reaches none of them evaluates normally.
#
# input: {"args": [argument, ...]}
package stubs

parse_query := graphql.parse_query(input.args[0])

is_valid := graphql.is_valid(input.args[0], input.args[1])

encode_sign_raw := io.jwt.encode_sign_raw(input.args[0], input.args[1], input.args[2])

# Offered; with four arguments, the most a built-in takes.
template_match := regex.template_match(input.args[0], input.args[1], input.args[2], input.args[3])

# Reaches no stub.
echo := input.args

# Refused by design.
send := http.send(input.args[0])
