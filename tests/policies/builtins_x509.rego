# One entrypoint per built-in function, each calling it with the arguments
# the caller puts in input.args; a missing argument leaves the result
# undefined (an empty result set).
# Functions: crypto.parse_private_keys, crypto.x509.parse_and_verify_certificates,
# crypto.x509.parse_and_verify_certificates_with_options,
# crypto.x509.parse_certificate_request, crypto.x509.parse_certificates,
# crypto.x509.parse_keypair, crypto.x509.parse_rsa_private_key.
#
# input: {"args": [argument, ...]}
package builtins.x509

parse_certificates := crypto.x509.parse_certificates(input.args[0])

parse_and_verify_certificates := crypto.x509.parse_and_verify_certificates(input.args[0])

parse_and_verify_certificates_with_options := crypto.x509.parse_and_verify_certificates_with_options(input.args[0], input.args[1])

parse_certificate_request := crypto.x509.parse_certificate_request(input.args[0])

parse_keypair := crypto.x509.parse_keypair(input.args[0], input.args[1])

parse_rsa_private_key := crypto.x509.parse_rsa_private_key(input.args[0])

parse_private_keys := crypto.parse_private_keys(input.args[0])

# The common names of the certificates, as a policy would read them.
common_names := [c.Subject.CommonName | some c in crypto.x509.parse_certificates(input.args[0])]

# The number of digits of the first certificate's RSA modulus: the module
# carries integers of any size as they come from the host.
modulus_digits := count(json.marshal(crypto.x509.parse_certificates(input.args[0])[0].PublicKey.N))
