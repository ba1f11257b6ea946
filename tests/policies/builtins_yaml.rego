# One entrypoint per built-in function, each calling it with the arguments
# the caller puts in input.args; a missing argument leaves the result
# undefined (an empty result set).
# Functions: yaml.is_valid, yaml.marshal, yaml.unmarshal.
#
# input: {"args": [argument, ...]}
package builtins.yaml

is_valid := yaml.is_valid(input.args[0])

marshal := yaml.marshal(input.args[0])

unmarshal := yaml.unmarshal(input.args[0])
