# One entrypoint per built-in function, each calling it with the arguments
# the caller puts in input.args; a missing argument leaves the result
# undefined (an empty result set).
# Functions: io.jwt.decode, io.jwt.decode_verify, io.jwt.encode_sign,
# io.jwt.encode_sign_raw, io.jwt.verify_eddsa,
# io.jwt.verify_es256, io.jwt.verify_es384, io.jwt.verify_es512,
# io.jwt.verify_hs256, io.jwt.verify_hs384, io.jwt.verify_hs512,
# io.jwt.verify_ps256, io.jwt.verify_ps384, io.jwt.verify_ps512,
# io.jwt.verify_rs256, io.jwt.verify_rs384, io.jwt.verify_rs512.
#
# input: {"args": [argument, ...]}
package builtins.jwt

decode := io.jwt.decode(input.args[0])

decode_verify := io.jwt.decode_verify(input.args[0], input.args[1])

encode_sign := io.jwt.encode_sign(input.args[0], input.args[1], input.args[2])

encode_sign_raw := io.jwt.encode_sign_raw(input.args[0], input.args[1], input.args[2])

verify_eddsa := io.jwt.verify_eddsa(input.args[0], input.args[1])

verify_es256 := io.jwt.verify_es256(input.args[0], input.args[1])

verify_es384 := io.jwt.verify_es384(input.args[0], input.args[1])

verify_es512 := io.jwt.verify_es512(input.args[0], input.args[1])

verify_hs256 := io.jwt.verify_hs256(input.args[0], input.args[1])

verify_hs384 := io.jwt.verify_hs384(input.args[0], input.args[1])

verify_hs512 := io.jwt.verify_hs512(input.args[0], input.args[1])

verify_ps256 := io.jwt.verify_ps256(input.args[0], input.args[1])

verify_ps384 := io.jwt.verify_ps384(input.args[0], input.args[1])

verify_ps512 := io.jwt.verify_ps512(input.args[0], input.args[1])

verify_rs256 := io.jwt.verify_rs256(input.args[0], input.args[1])

verify_rs384 := io.jwt.verify_rs384(input.args[0], input.args[1])

verify_rs512 := io.jwt.verify_rs512(input.args[0], input.args[1])

# A decision from verified claims, as a read policy would take it: the
# subject of a token that verifies under input.args[1] and names
# input.args[2] as its audience, else "denied".
subject := s if {
	[valid, _, claims] := io.jwt.decode_verify(input.args[0], {"cert": input.args[1], "aud": input.args[2]})
	valid
	s := claims.sub
} else := "denied"
