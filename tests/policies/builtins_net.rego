# One entrypoint per built-in function, each calling it with the arguments
# the caller puts in input.args; a missing argument leaves the result
# undefined (an empty result set).
# Functions: net.cidr_contains_matches, net.cidr_expand, net.cidr_is_valid, net.cidr_merge.
#
# input: {"args": [argument, ...]}
package builtins.net

cidr_contains_matches := net.cidr_contains_matches(input.args[0], input.args[1])

cidr_expand := net.cidr_expand(input.args[0])

cidr_is_valid := net.cidr_is_valid(input.args[0])

cidr_merge := net.cidr_merge(input.args[0])

# A set reaches the host as a set, and a set result comes back as an array.
cidr_merge_set := net.cidr_merge({"10.0.0.128/25", "10.0.0.0/25"})

# A set's elements are their own indexes.
cidr_contains_matches_sets := net.cidr_contains_matches({"1.1.2.0/24", "1.1.1.0/24"}, {"1.1.1.1", "1.1.2.1"})
