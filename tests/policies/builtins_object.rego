# One entrypoint per built-in function, each calling it with the arguments
# the caller puts in input.args; a missing argument leaves the result
# undefined (an empty result set).
# Functions: object.subset.
#
# input: {"args": [argument, ...]}
package builtins.object

subset := object.subset(input.args[0], input.args[1])
