# One entrypoint per built-in function, each calling it with the arguments
# the caller puts in input.args; a missing argument leaves the result
# undefined (an empty result set).
# Functions: uri.is_valid, uri.parse.
#
# input: {"args": [argument, ...]}
package builtins.uri

is_valid := uri.is_valid(input.args[0])

parse := uri.parse(input.args[0])
