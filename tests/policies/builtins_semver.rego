# One entrypoint per built-in function, each calling it with the arguments
# the caller puts in input.args; a missing argument leaves the result
# undefined (an empty result set).
# Functions: semver.compare, semver.is_valid.
#
# input: {"args": [argument, ...]}
package builtins.semver

compare := semver.compare(input.args[0], input.args[1])

is_valid := semver.is_valid(input.args[0])
