# One entrypoint per built-in function, each calling it with the arguments
# the caller puts in input.args; a missing argument leaves the result
# undefined (an empty result set).
# Functions: numbers.range_step.
#
# input: {"args": [argument, ...]}
package builtins.numbers

range_step := numbers.range_step(input.args[0], input.args[1], input.args[2])
