#!/usr/bin/env bash
# Rebuilds the compiled policy fixtures in tests/policies from their sources:
#   <name>.rego -> <name>.wasm   with the pinned opa (`opa build -t wasm
#                                --capabilities <the engine's capabilities
#                                file>`, policy.wasm taken out of the
#                                bundle); the fixtures that call what the
#                                engine does not offer on purpose (stubs,
#                                unknown_builtin) are built without it
#   <name>_abi_1_1.wasm          simple, tagmatch and heavy relabelled ABI 1.1
#                                (patch_abi.py), for the context-call path
#   wat/*.wat   -> wat/*.wasm    with wat2wasm (Debian package wabt)
# and checks (with node and tests/policies/tables.js) that the family fixtures
# together declare every implemented built-in as a host import; the list of
# implemented built-ins comes from the engine's table, through the program
# tests/tools/implemented_builtins, built in $VIRELANTIX_BUILD_DIR (default
# build/tools). Output is byte-for-byte reproducible for one opa version. Run
# it after editing a source; commit sources and modules together.
set -euo pipefail
shopt -s nullglob
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
dir=tests/policies
opa=$(bash scripts/install-opa.sh | tail -n 1)

# The implemented built-ins, from the engine's table (checked at the end).
[ -x "$HOME/.cargo/bin/cargo" ] && export PATH="$HOME/.cargo/bin:$PATH"
build=${VIRELANTIX_BUILD_DIR:-build/tools}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVIRELANTIX_BENCH=OFF -DVIRELANTIX_PYTHON=OFF >&2
fi
cmake --build "$build" --target implemented_builtins capabilities >&2
implemented=$("$build/tests/tools/implemented_builtins")
capabilities="$build/virelantix_engine.capabilities.json"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# fixture name, then its entrypoints. The built-in family fixtures
# (builtins_*.rego) are not listed: every rule of theirs is an entrypoint.
fixtures=(
  "simple virelantix/result virelantix/allowed"
  "tagmatch virelantix/result"
  "shapes virelantix/result"
  "heavy virelantix/result"
  "stubs stubs/parse_query stubs/is_valid stubs/encode_sign_raw stubs/template_match stubs/send stubs/echo"
  "unknown_builtin unknown/casted unknown/digest"
  "abort abort/conflict abort/ok"
  "demo virelantix/result"
  "regex_heavy virelantix/result"
  "sets sets/keys sets/values"
)
# The session's read policies: one entrypoint each.
for f in "$dir"/read_*.rego; do
  fixtures+=("$(basename "$f" .rego) virelantix/result")
done
for f in "$dir"/builtins_*.rego; do
  name=$(basename "$f" .rego)
  pkg=$(sed -n 's/^package \([a-z0-9_.]*\)$/\1/p' "$f" | tr . /)
  rules=$(sed -n 's/^\([a-z_][a-z0-9_]*\) :=.*/\1/p' "$f" | sort -u)
  line="$name"
  for r in $rules; do line+=" $pkg/$r"; done
  fixtures+=("$line")
done

# Fixtures that call built-ins the engine does not offer, on purpose: built
# without the capabilities file, which would refuse them.
uncapped_fixtures=" stubs unknown_builtin "
# Fixtures written for the old language version (deprecated built-ins).
v0_fixtures=" unknown_builtin "
# Fixtures whose print statements stay in the module (as internal.print calls).
print_fixtures=" builtins_internal "

compile() {
  local name=$1; shift
  local args=()
  [[ $uncapped_fixtures == *" $name "* ]] || args+=(--capabilities "$capabilities")
  [[ $v0_fixtures == *" $name "* ]] && args+=(--v0-compatible)
  [[ $print_fixtures == *" $name "* ]] && args+=(--wasm-include-print)
  for e in "$@"; do args+=(-e "$e"); done
  "$opa" build -t wasm "${args[@]}" -o "$tmp/$name.tar.gz" "$dir/$name.rego"
  tar -xzPf "$tmp/$name.tar.gz" -O /policy.wasm >"$tmp/$name.wasm"
  mv -f "$tmp/$name.wasm" "$dir/$name.wasm"
}

for line in "${fixtures[@]}"; do
  # shellcheck disable=SC2086
  compile $line
  echo "built $dir/${line%% *}.wasm" >&2
done

# The read policies relabelled ABI 1.1: same code, evaluated through the
# context calls around "eval" instead of "opa_eval".
for name in simple tagmatch heavy; do
  python3 "$dir/patch_abi.py" "$dir/$name.wasm" "$dir/${name}_abi_1_1.wasm" 1
done

if command -v wat2wasm >/dev/null 2>&1; then
  python3 "$dir/wat/make_wat.py" "$dir/wat"
  for w in "$dir"/wat/*.wat; do
    # Every feature, so that a module may declare what the engine must refuse
    # (several memories, for one).
    wat2wasm --enable-all "$w" -o "$tmp/out.wasm"
    mv -f "$tmp/out.wasm" "${w%.wat}.wasm"
  done
  echo "built $dir/wat/*.wasm" >&2
else
  echo "build-policies: wat2wasm not found (Debian package wabt); WAT modules left as they are" >&2
fi

# Every implemented built-in must appear in some family fixture's table of
# host built-ins; a name the compiler implements inside the module would not
# reach the host and would go untested.
node "$dir/tables.js" "$dir"/*.wasm >"$tmp/tables.jsonl"
declared=$(grep '"file":"[^"]*builtins_' "$tmp/tables.jsonl" |
  python3 -c 'import json,sys; print("\n".join(sorted({b for l in sys.stdin for b in json.loads(l)["builtins"]})))')
# internal.test_case is inserted only by `opa test`, never by `opa build`.
never_built=" internal.test_case "
missing=0
for b in $implemented; do
  [[ $never_built == *" $b "* ]] && continue
  grep -qx "$b" <<<"$declared" || { echo "build-policies: $b is not a host import of any family fixture" >&2; missing=1; }
done
cat "$tmp/tables.jsonl"
exit $missing
