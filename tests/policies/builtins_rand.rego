# One entrypoint per built-in function, each calling it with the arguments
# the caller puts in input.args; a missing argument leaves the result
# undefined (an empty result set).
# Functions: rand.intn.
#
# input: {"args": [argument, ...]}
package builtins.rand

intn := rand.intn(input.args[0], input.args[1])

# Two draws with the same arguments in one evaluation give the same number.
intn_twice := [rand.intn(input.args[0], input.args[1]), rand.intn(input.args[0], input.args[1])]
