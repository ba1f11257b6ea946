#!/usr/bin/env bash
# The regex-heavy read policy (tests/policies/regex_heavy.rego) decided by
# the engine's runtime (regex_bench, on the compiled module) and by opa's own
# evaluator on the same source (`opa bench`, once per input), both timed in
# the same run: ROUNDS rounds of the two sides in turn, so that load from
# elsewhere on the machine falls on both; the table shows each side's median
# rate over the inputs (each input weighing the same) and checks that both
# decide every input alike.
#   SECONDS_PER_CASE      timed seconds of the engine per round (default 2)
#   ROUNDS                rounds of both sides (default 3)
#   VIRELANTIX_BUILD_DIR  build folder (default build/bench)
#   JOBS                  parallel build jobs (default: one per processor)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$here"
build=${VIRELANTIX_BUILD_DIR:-build/bench}
seconds=${SECONDS_PER_CASE:-2}
rounds=${ROUNDS:-3}
policy=tests/policies/regex_heavy.rego
inputs=bench/regex/inputs.json

[ -x "$HOME/.cargo/bin/cargo" ] && export PATH="$HOME/.cargo/bin:$PATH"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target regex_bench -j "${JOBS:-$(nproc)}" >/dev/null
opa=$(bash scripts/install-opa.sh | tail -n 1)

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
count=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))))' "$inputs")
for i in $(seq 0 $((count - 1))); do
  python3 -c 'import json,sys; json.dump(json.load(open(sys.argv[1]))[int(sys.argv[2])], sys.stdout)' \
    "$inputs" "$i" >"$out/input_$i.json"
  "$opa" eval -d "$policy" -i "$out/input_$i.json" -f json 'data.virelantix.result' >"$out/eval_$i.json"
done
for round in $(seq "$rounds"); do
  "$build/bench/regex/regex_bench" tests/policies/regex_heavy.wasm "$inputs" "$seconds" >>"$out/engine.jsonl"
  for i in $(seq 0 $((count - 1))); do
    "$opa" bench -d "$policy" -i "$out/input_$i.json" -f json --metrics=false --benchmem=false \
      'data.virelantix.result' >"$out/opa_${round}_$i.json"
  done
done

python3 - "$out" "$count" "$rounds" <<'PY'
import json, statistics, sys
out, count, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
engine = [json.loads(l) for l in open(out + "/engine.jsonl")]
for i in range(count):
    want = json.load(open("%s/eval_%d.json" % (out, i)))["result"][0]["expressions"][0]["value"]
    got = engine[0]["results"][i][0]["result"]
    if got != want:
        sys.exit("input %d: the engine decides %s, opa %s" % (i, json.dumps(got), json.dumps(want)))
engine_rate = statistics.median(e["evals_per_sec"] for e in engine)
opa_rates = []
for r in range(1, rounds + 1):
    ns = [json.load(open("%s/opa_%d_%d.json" % (out, r, i))) for i in range(count)]
    mean_ns = statistics.mean(b["T"] / b["N"] for b in ns)
    opa_rates.append(1e9 / mean_ns)
opa_rate = statistics.median(opa_rates)
print("regex-heavy read policy, %d inputs, same decisions on both sides" % count)
print("%-28s %14s %14s" % ("", "decisions/s", "us/decision"))
print("%-28s %14.0f %14.1f" % ("engine (wasm, host regex)", engine_rate, 1e6 / engine_rate))
print("%-28s %14.0f %14.1f" % ("opa bench (Go evaluator)", opa_rate, 1e6 / opa_rate))
print("engine / opa: %.2fx" % (engine_rate / opa_rate))
PY
