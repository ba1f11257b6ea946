# Declares "cast_array", a deprecated built-in that only a module written for
# the old language version may call (compiled with --v0-compatible) and that
# is outside the host's table, so loading the module fails with "unknown
# builtin" even though every other name it declares is known.
package unknown

casted := cast_array(input.args[0])

digest := crypto.sha256(input.args[0])
