# One entrypoint per built-in function, each calling it with the arguments
# the caller puts in input.args; a missing argument leaves the result
# undefined (an empty result set).
# Functions: strings.any_prefix_match, strings.any_suffix_match,
# strings.count, strings.render_template, strings.split_n, indexof_n.
#
# input: {"args": [argument, ...]}
package builtins.strings

any_prefix_match := strings.any_prefix_match(input.args[0], input.args[1])

any_suffix_match := strings.any_suffix_match(input.args[0], input.args[1])

count := strings.count(input.args[0], input.args[1])

split_n := strings.split_n(input.args[0], input.args[1], input.args[2])

positions := indexof_n(input.args[0], input.args[1])

render_template := strings.render_template(input.args[0], input.args[1])
