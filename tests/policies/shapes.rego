# Returns a result of the shape the caller names in readParameters.shape, so a
# reader can be driven through every well- and ill-formed policy output.
# No built-in function is called.
#
# input: [{"tags": {...}, "readParameters": {"shape": NAME}, "domainIdentity": {}}]
package virelantix

span := input[0]

shapes := {
	"allow": [["Allow"]],
	"first-after-nomatch": [["NoMatch", "Redact", "Allow"]],
	"only-nomatch": [["NoMatch"]],
	"empty-inner": [[]],
	"empty": [],
	"two-lists": [["Allow"], ["Redact"]],
	"two-lists-unknown": [["Allow"], ["allow"]],
	"unknown-after-allow": [["Allow", "Permit"]],
	"unknown-after-nomatch": [["NoMatch", "Permit"]],
	"lower-case": [["allow"]],
	"number": 7,
	"text": "Allow",
	"nested-number": [[1]],
}

# An unlisted shape leaves result undefined, which the module reports as an
# empty result set ([]).
result := shapes[span.readParameters.shape]

# A second member beside "result" that readers must ignore.
extra := "ignored"
