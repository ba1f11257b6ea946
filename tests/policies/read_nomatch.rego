# Matches nothing: every span is decided NoMatch, which reads like Allow.
package virelantix

result := [["NoMatch"]]
