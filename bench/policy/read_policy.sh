#!/usr/bin/env bash
# Decision time of a read policy (tests/policies/POLICY.rego and its .wasm)
# through the policy runtime (jwt_bench, which times any read policy's
# "virelantix/result") and through the pinned opa's own Go evaluator (`opa
# bench`, which repeats `opa eval` of the same query inside one process), on
# the same inputs (INPUTS, a JSON array of inputs), and prints both with
# their ratio. The sides take turns for ROUNDS rounds; each figure is the
# median over rounds of the mean time per decision over the inputs.
#   bench/policy/read_policy.sh POLICY INPUTS "what the policy does"
#   SECONDS_PER_SIDE      timed seconds per side and round (default 3)
#   ROUNDS                rounds of both sides (default 3)
#   VIRELANTIX_BUILD_DIR  build folder (default build/bench)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$here"
policy=$1
inputs=$2
what=$3
build=${VIRELANTIX_BUILD_DIR:-build/bench}
seconds=${SECONDS_PER_SIDE:-3}
rounds=${ROUNDS:-3}
opa=$(bash scripts/install-opa.sh | tail -n 1)

[ -x "$HOME/.cargo/bin/cargo" ] && export PATH="$HOME/.cargo/bin:$PATH"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target jwt_bench -j 4 >/dev/null

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
count=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))))' "$inputs")
for i in $(seq 0 $((count - 1))); do
  python3 -c 'import json,sys; json.dump(json.load(open(sys.argv[1]))[int(sys.argv[2])], open(sys.argv[3], "w"))' \
    "$inputs" "$i" "$tmp/input_$i.json"
done

for _ in $(seq "$rounds"); do
  "$build/bench/policy/jwt_bench" "tests/policies/$policy.wasm" "$inputs" "$seconds" >>"$tmp/cpp.jsonl"
  line='{"side":"opa","ns_per_decision":['
  for i in $(seq 0 $((count - 1))); do
    # opa bench picks its own repetition count (about a second per input).
    ns=$("$opa" bench -d "tests/policies/$policy.rego" -i "$tmp/input_$i.json" --format json \
      --benchmem=false --metrics=false --fail=false 'data.virelantix.result' |
      python3 -c 'import json,sys; d=json.load(sys.stdin); print(d["T"] / d["N"])')
    line+="$ns"
    [ "$i" -lt $((count - 1)) ] && line+=','
  done
  echo "$line]}" >>"$tmp/opa.jsonl"
done

python3 - "$tmp/cpp.jsonl" "$tmp/opa.jsonl" "$policy" "$what" <<'PY'
import json, statistics, sys
def rounds(path):
    return [json.loads(l) for l in open(path) if l.strip()]
cpp, opa = rounds(sys.argv[1]), rounds(sys.argv[2])
per_round = lambda rs: [statistics.mean(r["ns_per_decision"]) for r in rs]
c, o = statistics.median(per_round(cpp)), statistics.median(per_round(opa))
print("%s read policy (%s), mean time per decision over %d inputs" %
      (sys.argv[4], sys.argv[3], len(cpp[0]["ns_per_decision"])))
print("  %-28s %10.1f us" % ("policy runtime (C++)", c / 1000))
print("  %-28s %10.1f us" % ("opa bench (Go evaluator)", o / 1000))
print("  %-28s %10.2fx" % ("opa time / runtime time", o / c))
for i in range(len(cpp[0]["ns_per_decision"])):
    ci = statistics.median(r["ns_per_decision"][i] for r in cpp)
    oi = statistics.median(r["ns_per_decision"][i] for r in opa)
    print("    input %d: %8.1f us vs %8.1f us  %s" % (i, ci / 1000, oi / 1000,
                                                    json.dumps(cpp[0]["results"][i])))
PY
