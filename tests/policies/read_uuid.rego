# Draws a random UUID (uuid.rfc4122) for every span and always allows: a
# decision of this policy must never be cached.
package virelantix

decision := "Allow" if {
	count(uuid.rfc4122("span")) == 36
} else := "NoMatch"

result := [[decision]]
