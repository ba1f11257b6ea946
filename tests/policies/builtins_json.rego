# One entrypoint per built-in function, each calling it with the arguments
# the caller puts in input.args; a missing argument leaves the result
# undefined (an empty result set).
# Functions: json.marshal_with_options, json.match_schema, json.verify_schema.
#
# input: {"args": [argument, ...]}
package builtins.json

marshal_with_options := json.marshal_with_options(input.args[0], input.args[1])

match_schema := json.match_schema(input.args[0], input.args[1])

verify_schema := json.verify_schema(input.args[0])

# Numbers reach the host as the Rego source spells them.
marshal_literals := json.marshal_with_options([1.50, 1e3, 2], {})
