# One entrypoint per built-in function, each calling it with the arguments
# the caller puts in input.args; a missing argument leaves the result
# undefined (an empty result set).
# Functions: trace.
#
# input: {"args": [argument, ...]}
package builtins.trace

note := trace(input.args[0])
