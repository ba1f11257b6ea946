# One entrypoint per built-in function, each calling it with the arguments
# the caller puts in input.args; a missing argument leaves the result
# undefined (an empty result set).
# Functions: units.parse, units.parse_bytes.
#
# input: {"args": [argument, ...]}
package builtins.units

parse := units.parse(input.args[0])

parse_bytes := units.parse_bytes(input.args[0])
