# One entrypoint per built-in function, each calling it with the arguments
# the caller puts in input.args; a missing argument leaves the result
# undefined (an empty result set).
# Functions: graph.reachable_paths.
#
# input: {"args": [argument, ...]}
package builtins.graph

reachable_paths := graph.reachable_paths(input.args[0], input.args[1])

# Sets of neighbours and of start nodes reach the host as arrays.
reachable_paths_sets := graph.reachable_paths({"a": {"b", "c"}, "b": {"c"}, "c": set()}, {"a"})
