# One entrypoint per built-in function, each calling it with the arguments
# the caller puts in input.args; a missing argument leaves the result
# undefined (an empty result set).
# Functions: regex.find_n, regex.globs_match, regex.replace, regex.split,
# regex.template_match.
#
# input: {"args": [argument, ...]}
package builtins.regex

find_n := regex.find_n(input.args[0], input.args[1], input.args[2])

globs_match := regex.globs_match(input.args[0], input.args[1])

replace := regex.replace(input.args[0], input.args[1], input.args[2])

split := regex.split(input.args[0], input.args[1])

template_match := regex.template_match(input.args[0], input.args[1], input.args[2], input.args[3])
