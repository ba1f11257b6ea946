# Two definitions of one complete rule that disagree for some inputs: the
# module reports the conflict through its abort import, so the evaluation
# fails with the module's message. Other inputs evaluate normally.
#
# input: {"a": ..., "b": ...}
package abort

conflict := input.a

conflict := input.b

ok := true
