# A tag-matching read policy of the kind a service delivers: tag names and
# values against the caller's role, purpose and region. Only operators and
# functions that the compiler implements inside the module are used, so the
# module declares no host built-in.
#
# input: [{"tags": {...}, "readParameters": {...}, "domainIdentity": {}}]
# output: result = [[decision, ...]] ordered by severity; the reader takes the
# first entry that is not "NoMatch".
package virelantix

span := input[0]

tags := span.tags

params := span.readParameters

role := object.get(params, "role", "")

purpose := object.get(params, "purpose", "")

region := object.get(params, "region", "")

privileged_roles := {"admin", "privacy-officer"}

personal_tags := {"email", "phone", "ssn", "name", "address", "birthdate"}

tokenizable_tags := {"email", "ssn"}

severity := ["DenyCapsule", "DenyRecord", "Redact", "Tokenize", "Allow"]

# Export-controlled data may only be read from the region the tag names.
hits contains "DenyCapsule" if {
	allowed_region := tags["export-control"]
	region != allowed_region
}

hits contains "DenyRecord" if {
	tags.classification == "restricted"
	not role in privileged_roles
}

hits contains "DenyRecord" if {
	some name, _ in tags
	startswith(name, "legal-hold")
	purpose != "legal"
}

personal contains name if {
	some name, _ in tags
	name in personal_tags
}

personal contains name if {
	some name, _ in tags
	startswith(name, "pii.")
}

# Analytics may see personal data in tokenized form when every personal tag
# is one that tokenizes; anything else personal is redacted.
tokenized if {
	purpose == "analytics"
	every name in personal {
		trim_prefix(name, "pii.") in tokenizable_tags
	}
}

hits contains "Tokenize" if {
	count(personal) > 0
	tokenized
}

hits contains "Redact" if {
	count(personal) > 0
	not role in privileged_roles
	not tokenized
}

hits contains "Allow" if role in privileged_roles

hits contains "Allow" if tags.classification == "public"

hits contains "Allow" if count(tags) == 0

decisions := [d | some d in severity; d in hits]

result := [array.concat(decisions, ["NoMatch"])]
