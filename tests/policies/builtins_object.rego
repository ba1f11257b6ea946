# One entrypoint per built-in function, each calling it with the arguments
# the caller puts in input.args; a missing argument leaves the result
# undefined (an empty result set).
# Functions: object.subset.
#
# input: {"args": [argument, ...]}
package builtins.object

subset := object.subset(input.args[0], input.args[1])

# Sets reach the host as sets.
subset_sets := object.subset({"a": {3, 1, 2}}, {"a": {2, 3}})

subset_set_in_array := object.subset([3, 1, 2], {2, 1})
