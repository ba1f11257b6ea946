# One entrypoint per built-in function, each calling it with the arguments
# the caller puts in input.args; a missing argument leaves the result
# undefined (an empty result set).
# Functions: time.parse_duration_ns.
#
# input: {"args": [argument, ...]}
package builtins.duration

parse_duration_ns := time.parse_duration_ns(input.args[0])
