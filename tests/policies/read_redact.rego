# Redacts the stretches tagged "pii"; everything else is allowed.
package virelantix

tags := input[0].tags

decision := "Redact" if {
	tags.pii
} else := "Allow"

result := [["NoMatch", decision]]
