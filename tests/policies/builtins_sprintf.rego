# One entrypoint per built-in function, each calling it with the arguments
# the caller puts in input.args; a missing argument leaves the result
# undefined (an empty result set).
# Functions: sprintf.
#
# input: {"args": [argument, ...]}
package builtins.sprintf

format := sprintf(input.args[0], input.args[1])
