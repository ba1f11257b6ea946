# Time-bounded access: allowed while the evaluation time (time.now_ns) is
# before readParameters.until (nanoseconds since the epoch, as text), redacted
# afterwards; without "until", allowed. A decision of this policy depends on
# when it is taken.
package virelantix

params := input[0].readParameters

decision := "Redact" if {
	time.now_ns() >= to_number(params.until)
} else := "Allow"

result := [[decision]]
