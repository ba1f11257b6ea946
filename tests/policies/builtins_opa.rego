# One entrypoint per built-in function, each calling it with the arguments
# the caller puts in input.args; a missing argument leaves the result
# undefined (an empty result set).
# Functions: opa.runtime.
#
# input: {"args": [argument, ...]}
package builtins.opa

runtime := opa.runtime()
