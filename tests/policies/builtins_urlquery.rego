# One entrypoint per built-in function, each calling it with the arguments
# the caller puts in input.args; a missing argument leaves the result
# undefined (an empty result set).
# Functions: urlquery.decode, urlquery.decode_object, urlquery.encode, urlquery.encode_object.
#
# input: {"args": [argument, ...]}
package builtins.urlquery

encode := urlquery.encode(input.args[0])

decode := urlquery.decode(input.args[0])

encode_object := urlquery.encode_object(input.args[0])

decode_object := urlquery.decode_object(input.args[0])
