#!/usr/bin/env bash
# Compiles the policy compiler's own WebAssembly test cases (test/wasm/assets
# of the pinned opa module) with its test-case generator into a per-machine
# cache outside the work tree, keyed by the opa version, and prints the folder
# on its last line. Idempotent: a second run only prints the folder.
#
# The folder holds one JSON file per asset file: {"cases": [{"note", "query",
# "modules", "data", "input", "want_result" | "want_defined" | "want_error",
# "wasm": base64 module, ...}]}. tests/opa_cases runs them.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
version=${OPA_VERSION:-$(sed -n 's/^OPA_VERSION=//p' "$here/cmake/versions.env")}
[ -n "$version" ] || { echo "build-opa-cases: no OPA_VERSION in cmake/versions.env" >&2; exit 1; }
cache=${VIRELANTIX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/virelantix}
out="$cache/opa-cases-$version"

if [ -f "$out/.complete" ]; then
  echo "$out"
  exit 0
fi

if ! command -v go >/dev/null 2>&1; then
  [ -x /usr/local/go/bin/go ] && export PATH="/usr/local/go/bin:$PATH"
fi
command -v go >/dev/null 2>&1 || { echo "build-opa-cases: go is not installed" >&2; exit 1; }

module=github.com/open-policy-agent/opa
src=$(go mod download -json "$module@$version" | sed -n 's/^[[:space:]]*"Dir": "\(.*\)",\{0,1\}$/\1/p')
[ -d "$src/v1/test/wasm/assets" ] || { echo "build-opa-cases: no test/wasm/assets in $module@$version" >&2; exit 1; }

mkdir -p "$cache"
tmp=$(mktemp -d "$cache/.opa-cases.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
echo "build-opa-cases: building the test-case generator of opa $version" >&2
GOBIN="$tmp/bin" go install "$module/v1/test/wasm/cmd/wasm-rego-testgen@$version" >&2
echo "build-opa-cases: compiling the cases" >&2
"$tmp/bin/wasm-rego-testgen" --input-dir "$src/v1/test/wasm/assets" \
  --runner "$src/v1/test/wasm/assets/test.js" --output "$tmp/cases.tar.gz" >&2
mkdir -p "$tmp/cases"
tar -xzf "$tmp/cases.tar.gz" -C "$tmp/cases" --wildcards '*.json'
touch "$tmp/cases/.complete"
# Renamed into place whole, so a reader never sees a half-written folder.
rm -rf "$out"
mv "$tmp/cases" "$out"
echo "$out"
