#!/usr/bin/env bash
# Writes the certificate, request and key fixtures of the token and key
# built-ins, and what the pinned opa answers for them (expected/*.json),
# which the built-ins' tests compare against. Keys are new on every run, so
# rerun the whole script and commit everything it writes together.
#
# Needs the openssl command-line tool and the pinned opa (scripts/install-opa.sh).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
opa=$(bash "$root/scripts/install-opa.sh" | tail -n 1)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

days=36500  # a century: chains verify at any clock of the tests' lifetime

# Keys: RSA in PKCS #1 and PKCS #8, EC in SEC 1 and PKCS #8, Ed25519.
openssl genrsa -traditional -out rsa_pkcs1.pem 2048 2>/dev/null
openssl pkcs8 -topk8 -nocrypt -in rsa_pkcs1.pem -out rsa_pkcs8.pem
openssl ecparam -name prime256v1 -genkey -noout -out ec_sec1.pem
openssl pkcs8 -topk8 -nocrypt -in ec_sec1.pem -out ec_pkcs8.pem
openssl ecparam -name secp384r1 -genkey -noout -out ec384.pem
openssl genpkey -algorithm ed25519 -out ed25519.pem

# A chain: RSA root, P-384 intermediate, P-256 leaf with many extensions.
openssl req -x509 -new -key rsa_pkcs1.pem -sha256 -days $days -out root.pem \
  -subj "/C=US/O=Fixture Trust/OU=Roots/CN=Fixture Root CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
openssl req -new -key ec384.pem -out inter.csr -subj "/O=Fixture Trust/CN=Fixture Intermediate CA"
cat >inter.ext <<'X'
basicConstraints=critical,CA:TRUE,pathlen:0
keyUsage=critical,keyCertSign,cRLSign,digitalSignature
nameConstraints=critical,permitted;DNS:example.com,permitted;IP:10.0.0.0/255.0.0.0,permitted;IP:fe80:0:0:0:0:0:0:0/ffff:0:0:0:0:0:0:0,permitted;URI:example.com,permitted;email:example.com,excluded;email:bad.example.com
certificatePolicies=1.2.3.4.5,2.23.140.1.2.1
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
X
openssl x509 -req -in inter.csr -CA root.pem -CAkey rsa_pkcs1.pem -set_serial 4096 -days $days \
  -sha256 -extfile inter.ext -out inter.pem 2>/dev/null
openssl req -new -key ec_sec1.pem -out leaf.csr \
  -subj "/C=DE/ST=Berlin/L=Mitte/O=Fixture GmbH/CN=leaf.example.com/serialNumber=12345/postalCode=10115"
cat >leaf.ext <<'X'
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyAgreement
extendedKeyUsage=serverAuth,clientAuth,1.3.6.1.4.1.99999.1
subjectAltName=DNS:leaf.example.com,DNS:*.leaf.example.com,IP:10.1.2.3,IP:fe80::1:2,email:ops@example.com,URI:spiffe://example.com/ns/prod/sa/web,URI:https://example.com:8443/a%20b/c?x=1&y=2#frag
authorityInfoAccess=OCSP;URI:http://ocsp.example.com,caIssuers;URI:http://ca.example.com/inter.der
crlDistributionPoints=URI:http://crl.example.com/inter.crl
certificatePolicies=2.23.140.1.2.1
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
X
openssl x509 -req -in leaf.csr -CA inter.pem -CAkey ec384.pem -set_serial 0x0123456789abcdef0123 \
  -days $days -sha384 -extfile leaf.ext -out leaf.pem 2>/dev/null

# A self-signed Ed25519 certificate, and a request with a SAN and a
# challenge password.
openssl req -x509 -new -key ed25519.pem -days $days -out ed25519_cert.pem \
  -subj "/CN=Fixture Ed25519" -addext "subjectAltName=DNS:ed.example.com,URI:https://user:pw@ed.example.com/x!y?,URI:urn:example:opaque,URI:HTTP://ed.example.com/%7ea/%2F"
cat >req.cnf <<'X'
[req]
distinguished_name = dn
attributes = attrs
req_extensions = exts
prompt = no
[dn]
CN = request.example.com
O = Fixture Requests
[attrs]
challengePassword = s3cret-challenge
[exts]
subjectAltName = DNS:request.example.com,IP:192.0.2.7
keyUsage = critical,digitalSignature
X
openssl req -new -key rsa_pkcs1.pem -config req.cnf -out request.pem

for f in rsa_pkcs1 rsa_pkcs8 ec_sec1 ec_pkcs8 ed25519 root inter leaf ed25519_cert request; do
  cp "$f.pem" "$here/$f.pem"
done

# What the pinned opa answers.
cat >q.rego <<'X'
package q

certs := crypto.x509.parse_certificates(concat("", [input.leaf, input.inter, input.root, input.ed]))
chain := crypto.x509.parse_and_verify_certificates(concat("", [input.root, input.inter, input.leaf]))
chain_with_options := crypto.x509.parse_and_verify_certificates_with_options(
	concat("", [input.root, input.inter, input.leaf]),
	{"DNSName": "leaf.example.com", "KeyUsages": ["KeyUsageClientAuth"], "CurrentTime": 1800000000000000000},
)
request := crypto.x509.parse_certificate_request(input.request)
keypair := crypto.x509.parse_keypair(input.leaf, input.ec_sec1)
jwk_rsa := crypto.x509.parse_rsa_private_key(input.rsa_pkcs1)
jwk_ec := crypto.x509.parse_rsa_private_key(input.ec_pkcs8)
jwk_ed := crypto.x509.parse_rsa_private_key(input.ed25519)
private_keys := crypto.parse_private_keys(concat("", [input.rsa_pkcs8, input.ec_sec1, input.ed25519]))
X
python3 - "$here" >input.json <<'X'
import json, sys
d = sys.argv[1]
names = {"leaf": "leaf", "inter": "inter", "root": "root", "ed": "ed25519_cert",
         "request": "request", "ec_sec1": "ec_sec1", "ec_pkcs8": "ec_pkcs8",
         "rsa_pkcs1": "rsa_pkcs1", "rsa_pkcs8": "rsa_pkcs8", "ed25519": "ed25519"}
print(json.dumps({k: open(f"{d}/{v}.pem").read() for k, v in names.items()}))
X
mkdir -p "$here/expected"
for rule in certs chain chain_with_options request keypair jwk_rsa jwk_ec jwk_ed private_keys; do
  "$opa" eval -d q.rego -i input.json "data.q.$rule" --format json |
    python3 -c 'import json,sys; print(json.dumps(json.load(sys.stdin)["result"][0]["expressions"][0]["value"], indent=1, sort_keys=True))' \
      >"$here/expected/$rule.json"
done
echo "wrote $here" >&2
