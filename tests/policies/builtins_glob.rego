# One entrypoint per built-in function, each calling it with the arguments
# the caller puts in input.args; a missing argument leaves the result
# undefined (an empty result set).
# Functions: glob.quote_meta.
#
# input: {"args": [argument, ...]}
package builtins.glob

quote_meta := glob.quote_meta(input.args[0])
