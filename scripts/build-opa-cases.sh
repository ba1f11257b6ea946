#!/usr/bin/env bash
# Compiles the policy compiler's test cases into a per-machine cache outside
# the work tree, keyed by the opa version, and prints the two folders on its
# last two lines. Idempotent: a second run only prints the folders.
#
#   opa-cases-<version>          its own WebAssembly test cases (test/wasm/
#                                assets), compiled by its test-case generator
#   opa-topdown-cases-<version>  its evaluation test corpus (v1/test/cases/
#                                testdata, Rego v0 and v1), compiled by
#                                tests/tools/topdown_cases; rebuilt when that
#                                generator changes
#
# Each folder holds JSON files of {"cases": [{"note", "query", "modules",
# "data", "input", "want_result" | "want_defined" | "want_error",
# "wasm": base64 module, ...}]}. tests/opa_cases runs them.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
version=${OPA_VERSION:-$(sed -n 's/^OPA_VERSION=//p' "$here/cmake/versions.env")}
[ -n "$version" ] || { echo "build-opa-cases: no OPA_VERSION in cmake/versions.env" >&2; exit 1; }
cache=${VIRELANTIX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/virelantix}
out="$cache/opa-cases-$version"
topdown="$cache/opa-topdown-cases-$version"
generator="$here/tests/tools/topdown_cases"
grep -q "github.com/open-policy-agent/opa $version\$" "$generator/go.mod" ||
  { echo "build-opa-cases: $generator/go.mod does not require opa $version" >&2; exit 1; }
generator_key=$(cat "$generator/main.go" "$generator/go.mod" "$generator/go.sum" | sha256sum | cut -c1-16)

if [ -f "$out/.complete" ] && [ "$(cat "$topdown/.complete" 2>/dev/null)" = "$generator_key" ]; then
  echo "$out"
  echo "$topdown"
  exit 0
fi

if ! command -v go >/dev/null 2>&1; then
  [ -x /usr/local/go/bin/go ] && export PATH="/usr/local/go/bin:$PATH"
fi
command -v go >/dev/null 2>&1 || { echo "build-opa-cases: go is not installed" >&2; exit 1; }

module=github.com/open-policy-agent/opa
src=$(go mod download -json "$module@$version" | sed -n 's/^[[:space:]]*"Dir": "\(.*\)",\{0,1\}$/\1/p')
[ -d "$src/v1/test/wasm/assets" ] || { echo "build-opa-cases: no test/wasm/assets in $module@$version" >&2; exit 1; }
[ -d "$src/v1/test/cases/testdata" ] || { echo "build-opa-cases: no test/cases/testdata in $module@$version" >&2; exit 1; }

mkdir -p "$cache"
tmp=$(mktemp -d "$cache/.opa-cases.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

if [ ! -f "$out/.complete" ]; then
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
fi

if [ "$(cat "$topdown/.complete" 2>/dev/null)" != "$generator_key" ]; then
  echo "build-opa-cases: compiling the evaluation test corpus of opa $version" >&2
  # The generator's go.mod pins the same opa version as cmake/versions.env.
  (cd "$generator" && GOFLAGS="${GOFLAGS:-} -mod=readonly" go build -o "$tmp/topdown_cases" .) >&2
  "$tmp/topdown_cases" -src "$src" -out "$tmp/topdown" >&2
  echo "$generator_key" > "$tmp/topdown/.complete"
  rm -rf "$topdown"
  mv "$tmp/topdown" "$topdown"
fi
echo "$out"
echo "$topdown"
