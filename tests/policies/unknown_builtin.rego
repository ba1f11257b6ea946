# Declares "time.format", a built-in the compiler knows but the host's table
# does not, so loading the module fails with "unknown builtin" even though
# every other name it declares is known.
package unknown

formatted := time.format(input.args[0])

digest := crypto.sha256(input.args[0])
