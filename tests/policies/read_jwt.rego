# A read policy that decides from a signed token in the read parameters:
# readParameters.token must verify under the issuer's key set below (ES256
# and RS256 keys, picked by "kid"), come from the issuer, be meant for the
# reader and not be expired at the evaluation's clock. Then the claim "role"
# decides: "admin" reads everything, any other role reads with tag "pii"
# redacted. A missing, forged or expired token gives DenyRecord. The key set
# stands in the policy so that every evaluator reads the same one; a real
# policy would take it from data.
#
# Written by bench/policy/jwt/make_tokens.py from read_jwt.rego.in.
package virelantix

issuer_keys := `{"keys":[{"kty":"EC","crv":"P-256","kid":"reader-ec","alg":"ES256","use":"sig","x":"NKdG0Fza4yrIb9rTWd2YvC9ntYhnU7w53DPDq-uDVWU","y":"pKVRmrAH4Fs56fOzuixjDz4evPpJ5vpJb2XAp15HSX4"},{"kty":"RSA","kid":"reader-rsa","alg":"RS256","use":"sig","n":"05GDfy8h-WDig5U9dSBOPJAfpqw37z9qK-DG761xaFKETf-pNlYzwAmDIfO-Y_U09VwDN_HKxQFmRQdK-9Z09PW7Fl7ytXBVaPvU8uHTs80WT46uGzZvy9t3fzOxDXVscuwoboovlX6wkKzSqPrALRCBrLaPHwiBPbtjT2mc8Gzbu51e_aK2qPPYej6LI6FiVCZ-IhiGPSD8mV70eDVn7iHWa_jCtQp0SZmJ90tK9BPr9Es-BUa9UhASqxnlOAdYFwoPNXIOuEMfdy24BftpObFBSXEYrMA-Fg46gT-qeSP5HunuQDfAc8FRIX9skN_dghVsVJVoZmf36TgJEDu-OQ","e":"AQAB"}]}`

# [valid, header, claims], computed once per evaluation (a complete rule
# that is always defined is evaluated once, however often it is read).
verified := io.jwt.decode_verify(input[0].readParameters.token, {
	"cert": issuer_keys,
	"iss": "https://issuer.example.com",
	"aud": "virelantix-reader",
})

claims := verified[2] if verified[0]

decision := "Allow" if {
	claims.role == "admin"
} else := "Redact" if {
	claims.sub
	input[0].tags.pii
} else := "Allow" if {
	claims.sub
} else := "DenyRecord"

result := [[decision]]
