# A regex-heavy read policy: patterns over tag values and read parameters,
# through the host's regex built-ins (regex.split, regex.find_n,
# regex.replace, regex.template_match, regex.globs_match) and the module's
# own regex.match. The regex benchmark (bench/regex) times it against opa's
# own evaluator.
#
# input: [{"tags": {...}, "readParameters": {...}, "domainIdentity": {}}]
# output: result = [[decision]]
package virelantix

span := input[0]

tags := span.tags

params := span.readParameters

note := object.get(tags, "note", "")

# Purposes come as one text, separated by commas or semicolons.
purposes := {trim_space(p) | some p in regex.split(`[,;]`, object.get(params, "purpose", ""))}

# The resource is a data set's URN: urn:virelantix:<kind>:<id>.
resource_ok if {
	regex.template_match(`urn:virelantix:{[a-z]+}:{[0-9a-f-]+}`, object.get(params, "resource", ""), "{", "}")
}

emails contains v if {
	some v in tags
	regex.match(`^[^@\s]+@[^@\s]+\.[a-z]{2,}$`, v)
}

# Card-like numbers in the free-text note.
cards := regex.find_n(`\b[0-9]{4}(?:[ -]?[0-9]{4}){3}\b`, note, -1)

# Any digit left in the note once digits are masked.
masked := regex.replace(note, `[0-9]`, "#")

# The caller's scope, a glob, must reach the personal tags.
scope_covers if regex.globs_match(object.get(params, "scope", ""), `pii\..*`)

decision := "DenyCapsule" if {
	not resource_ok
} else := "Redact" if {
	count(cards) > 0
} else := "Redact" if {
	count(emails) > 0
	not "support" in purposes
} else := "Tokenize" if {
	masked != note
	not scope_covers
} else := "Allow" if {
	scope_covers
} else := "NoMatch"

result := [[decision]]
