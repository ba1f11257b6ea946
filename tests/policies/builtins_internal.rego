# Built with --wasm-include-print, so that each print statement becomes a call
# of the host built-in internal.print (without it, opa build drops them).
# Functions: internal.print.
#
# input: {"args": [argument, ...]}
package builtins.internal

print_args := input.args if {
	print("args:", input.args, {x | some x in input.args})
}
