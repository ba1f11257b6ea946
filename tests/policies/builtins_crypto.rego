# One entrypoint per built-in function, each calling it with the arguments
# the caller puts in input.args; a missing argument leaves the result
# undefined (an empty result set).
# Functions: crypto.hmac.equal, crypto.hmac.md5, crypto.hmac.sha1, crypto.hmac.sha256, crypto.hmac.sha512, crypto.md5, crypto.sha1, crypto.sha256.
#
# input: {"args": [argument, ...]}
package builtins.crypto

md5 := crypto.md5(input.args[0])

sha1 := crypto.sha1(input.args[0])

sha256 := crypto.sha256(input.args[0])

hmac_equal := crypto.hmac.equal(input.args[0], input.args[1])

hmac_md5 := crypto.hmac.md5(input.args[0], input.args[1])

hmac_sha1 := crypto.hmac.sha1(input.args[0], input.args[1])

hmac_sha256 := crypto.hmac.sha256(input.args[0], input.args[1])

hmac_sha512 := crypto.hmac.sha512(input.args[0], input.args[1])
