# Number literals in every form that Rego allows and JSON does not (no digit
# before the point), beside forms that are already JSON. The module writes a
# literal's text as it appears here, so the host reads ".5" from it.
package numbers

literals := [.0, .5, -.5, .05, .5e3, .5E-2, -.25e+1, 1E+05, 0.0, 100.0, 1e3, 0.5E-2, -0, 12345678901234567890, .0e0]

# The arguments of a built-in call are written the same way.
formatted := sprintf("%f, %3.1f, %.3f", [0.0, 100.0, .0])
