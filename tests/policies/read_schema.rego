# A read policy that checks requests against a JSON Schema: each request in
# readParameters.requests must name a known purpose, a requester address of
# a fixed form, a ticket of the form "ABC-1234" and, if any, a region code
# (json.match_schema, patterns and a format included). All requests valid:
# [["Allow"]], or [["Redact"]] with tag "pii" unless every purpose is
# "support"; no request, or any request invalid: [["DenyRecord"]]. Every
# request is checked against the same schema within one evaluation.
package virelantix

request_schema := {
	"type": "object",
	"required": ["purpose", "requester", "ticket"],
	"properties": {
		"purpose": {"enum": ["support", "billing", "audit", "analytics"]},
		"requester": {"type": "string", "pattern": "^[a-z][a-z0-9._-]*@[a-z0-9-]+(\\.[a-z0-9-]+)+$", "maxLength": 254},
		"ticket": {"type": "string", "pattern": "^[A-Z]{2,5}-[0-9]{1,6}$"},
		"region": {"type": "string", "pattern": "^[a-z]{2}(-[a-z]+-[0-9])?$"},
		"opened": {"type": "string", "format": "date-time"},
	},
	"additionalProperties": false,
}

requests := object.get(input[0].readParameters, "requests", [])

checked := [json.match_schema(r, request_schema)[0] | some r in requests]

all_valid if {
	count(requests) > 0
	every ok in checked { ok }
}

only_support if {
	every r in requests { r.purpose == "support" }
}

decision := "DenyRecord" if {
	not all_valid
} else := "Redact" if {
	input[0].tags.pii
	not only_support
} else := "Allow"

result := [[decision]]
