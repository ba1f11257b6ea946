# Reads tag "size" with units.parse_bytes; a value that is no size fails the
# built-in and with it the evaluation. Spans without "size" are allowed.
package virelantix

tags := input[0].tags

decision := "DenyRecord" if {
	units.parse_bytes(tags.size) > 1000
} else := "Allow"

result := [[decision]]
