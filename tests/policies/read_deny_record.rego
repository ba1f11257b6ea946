# Drops every record with a stretch tagged "secret".
package virelantix

tags := input[0].tags

decision := "DenyRecord" if {
	tags.secret
} else := "Allow"

result := [[decision]]
