package sets

# A set built in the module from its input, whose own order is not the
# language's: the input's keys and its values.
keys := object.keys(input)

values := {v | some v in input}
