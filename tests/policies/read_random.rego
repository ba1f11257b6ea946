# Draws a random number (rand.intn) for every span and always allows: a
# decision of this policy must never be cached.
package virelantix

decision := "Allow" if {
	rand.intn("sample", 100) >= 0
} else := "NoMatch"

result := [[decision]]
