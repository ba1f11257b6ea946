# The read policy of the first example (examples/write_and_read.py) and of
# the binding's tests: a span tagged "restricted" drops its whole record; a
# span tagged "person" is redacted unless the reader's purpose is "support";
# a span tagged "embargo" refuses the whole capsule; everything else is
# allowed. No host built-ins.
#
# input: [{"tags": {...}, "readParameters": {...}, "domainIdentity": {}}]
package virelantix

span := input[0]

tags := span.tags

purpose := object.get(span.readParameters, "purpose", "")

default decision := "Allow"

decision := "DenyCapsule" if tags.embargo != null

decision := "DenyRecord" if {
	not tags.embargo
	tags.restricted != null
}

decision := "Redact" if {
	not tags.embargo
	not tags.restricted
	tags.person != null
	purpose != "support"
}

result := [[decision]]
