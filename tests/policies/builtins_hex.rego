# One entrypoint per built-in function, each calling it with the arguments
# the caller puts in input.args; a missing argument leaves the result
# undefined (an empty result set).
# Functions: hex.decode, hex.encode.
#
# input: {"args": [argument, ...]}
package builtins.hex

encode := hex.encode(input.args[0])

decode := hex.decode(input.args[0])
