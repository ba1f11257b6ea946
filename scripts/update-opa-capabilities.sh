#!/usr/bin/env bash
# Writes what the engine's capabilities file is made from, for the opa
# version pinned in cmake/versions.env, into cmake/opa/:
#   capabilities.json  opa's own capabilities of that version
#                      (`opa capabilities --version <v>`: every built-in with
#                      its declaration, the WebAssembly ABI versions, the
#                      language features)
#   compiled-in.txt    the built-ins that modules compiled by that opa never
#                      import from the host: those its WebAssembly compiler
#                      implements inside the module (read from its source),
#                      eq and assign (planned away), and print and
#                      rego.metadata.* (rewritten by the compiler)
# The build cuts capabilities.json down to the compiled-in built-ins and the
# ones the engine's table offers (virelantix_engine.capabilities.json). Run
# this after changing OPA_VERSION and commit both files; the table test then
# names every built-in the new compiler may import that the table lacks.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
version=${OPA_VERSION:-$(sed -n 's/^OPA_VERSION=//p' cmake/versions.env)}
[ -n "$version" ] || { echo "update-opa-capabilities: no OPA_VERSION in cmake/versions.env" >&2; exit 1; }
opa=$(bash scripts/install-opa.sh | tail -n 1)

if ! command -v go >/dev/null 2>&1; then
  [ -x /usr/local/go/bin/go ] && export PATH="/usr/local/go/bin:$PATH"
fi
command -v go >/dev/null 2>&1 || { echo "update-opa-capabilities: go is not installed" >&2; exit 1; }
module=github.com/open-policy-agent/opa
src=$(go mod download -json "$module@$version" | sed -n 's/^[[:space:]]*"Dir": "\(.*\)",\{0,1\}$/\1/p')
[ -f "$src/internal/compiler/wasm/wasm.go" ] || { echo "update-opa-capabilities: no wasm compiler in $module@$version" >&2; exit 1; }

out=cmake/opa
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$opa" capabilities --version "$version" >"$tmp/capabilities.json"

python3 - "$src" "$version" >"$tmp/compiled-in.txt" <<'PY'
import re, sys
src, version = sys.argv[1], sys.argv[2]
wasm = open(src + "/internal/compiler/wasm/wasm.go").read()
table = wasm[wasm.index("var builtinsFunctions = map[string]string{"):]
table = table[:table.index("\n}\n")]
native_vars = re.findall(r"ast\.(\w+)\.Name", table)
decls = open(src + "/v1/ast/builtins.go").read()
names = dict(re.findall(r'var (\w+) = &Builtin\{\s*Name:\s*"([^"]+)"', decls))
missing = [v for v in native_vars if v not in names]
if missing:
    sys.exit("update-opa-capabilities: no name for " + ", ".join(missing))
compiled_in = {names[v] for v in native_vars}
compiled_in |= {"eq", "assign", "print", "rego.metadata.chain", "rego.metadata.rule"}
print("# Built-ins that modules compiled by opa %s never import from the host." % version)
print("# Written by scripts/update-opa-capabilities.sh; do not edit.")
for n in sorted(compiled_in):
    print(n)
PY

mv -f "$tmp/capabilities.json" "$out/capabilities.json"
mv -f "$tmp/compiled-in.txt" "$out/compiled-in.txt"
echo "update-opa-capabilities: wrote $out/capabilities.json and $out/compiled-in.txt for opa $version" >&2
