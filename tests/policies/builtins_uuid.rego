# One entrypoint per built-in function, each calling it with the arguments
# the caller puts in input.args; a missing argument leaves the result
# undefined (an empty result set), and so does uuid.parse of a text that is
# no UUID (the host answers "undefined").
# Functions: uuid.parse, uuid.rfc4122.
#
# input: {"args": [argument, ...]}
package builtins.uuid

parse := uuid.parse(input.args[0])

# Defined whether or not the text parses.
parsed := {"uuid": uuid.parse(input.args[0])} if {
	uuid.parse(input.args[0])
} else := {}

rfc4122 := uuid.rfc4122(input.args[0])

# Two draws with the same key: equal within one evaluation.
rfc4122_twice := [uuid.rfc4122(input.args[0]), uuid.rfc4122(input.args[0])]
