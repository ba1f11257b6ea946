# Tokenizes the stretches tagged "email"; everything else is allowed.
package virelantix

tags := input[0].tags

decision := "Tokenize" if {
	tags.email
} else := "Allow"

result := [[decision]]
