# A read policy that leans on host built-ins, for the evaluation benchmark:
# every evaluation makes sixteen built-in calls (digests, HMAC, hex, base64url,
# formatting, semantic versions, timestamps, byte sizes, URL encoding) before
# it matches the tags.
#
# input: [{"tags": {...}, "readParameters": {...}, "domainIdentity": {}}]
package virelantix

span := input[0]

tags := span.tags

params := span.readParameters

role := object.get(params, "role", "")

label := sprintf("%s:%s:%d", [role, object.get(tags, "owner", "-"), count(tags)])

fingerprint := crypto.sha256(label)

signature := crypto.hmac.sha256(fingerprint, object.get(params, "purpose", "none"))

token := base64url.encode_no_pad(hex.decode(hex.encode(substring(signature, 0, 12))))

short_id := hex.encode(substring(crypto.md5(label), 0, 4))

client_current := semver.compare(object.get(params, "clientVersion", "0.0.0"), "2.1.0") >= 0

client_known := semver.is_valid(object.get(params, "clientVersion", "0.0.0"))

expires_ns := time.parse_rfc3339_ns(object.get(tags, "expires", "2099-01-01T00:00:00Z"))

expired := expires_ns < time.now_ns()

limit := units.parse_bytes(object.get(params, "maxSize", "10MB"))

size := units.parse_bytes(object.get(tags, "size", "1KB"))

source := urlquery.encode(object.get(tags, "source", ""))

weekday := time.weekday(expires_ns)

severity := ["DenyCapsule", "DenyRecord", "Redact", "Tokenize", "Allow"]

hits contains "DenyCapsule" if expired

hits contains "DenyRecord" if size > limit

hits contains "DenyRecord" if not client_known

hits contains "Redact" if {
	not client_current
	tags.pii
}

hits contains "Tokenize" if {
	tags.email
	token != short_id
}

hits contains "Allow" if {
	weekday != ""
	source != "blocked"
	role == "admin"
}

decisions := [d | some d in severity; d in hits]

result := [array.concat(decisions, ["NoMatch"])]
