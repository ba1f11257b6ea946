# One entrypoint per built-in function, each calling it with the arguments
# the caller puts in input.args; a missing argument leaves the result
# undefined (an empty result set).
# Functions: base64url.encode_no_pad.
#
# input: {"args": [argument, ...]}
package builtins.base64url

encode_no_pad := base64url.encode_no_pad(input.args[0])
