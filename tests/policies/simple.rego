# Decides from the span's tags and the caller's read parameters alone and
# calls no built-in function, so its module declares an empty built-in table.
#
# input: [{"tags": {...}, "readParameters": {...}, "domainIdentity": {}}]
package virelantix

span := input[0]

tags := span.tags

params := span.readParameters

decision := "Allow" if {
	params.role == "admin"
} else := "DenyRecord" if {
	tags.secret
} else := "Redact" if {
	tags.pii
	params.purpose != "support"
} else := "Allow" if {
	params.purpose
} else := "NoMatch"

result := [[decision]]

default allowed := false

allowed if decision == "Allow"
