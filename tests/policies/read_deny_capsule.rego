# Refuses the whole capsule when any stretch is tagged "export-control".
package virelantix

tags := input[0].tags

decision := "DenyCapsule" if {
	tags["export-control"]
} else := "Allow"

result := [[decision]]
