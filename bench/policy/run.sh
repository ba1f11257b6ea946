#!/usr/bin/env bash
# Builds and runs the policy evaluation benchmark on both sides, the C++
# runtime (policy_bench) and the Node SDK (node/bench.js), on the same
# modules (tests/policies) and inputs (inputs.json), and prints the table.
# The two sides take turns for ROUNDS rounds and each row shows the median
# rate of each side, so that load from elsewhere on the machine falls on both.
#   SECONDS_PER_CASE  timed seconds per policy, path and input form (default 2)
#   ROUNDS            rounds of both sides (default 3)
#   VIRELANTIX_BUILD_DIR  build folder (default build/bench)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$here"
build=${VIRELANTIX_BUILD_DIR:-build/bench}
seconds=${SECONDS_PER_CASE:-2}
rounds=${ROUNDS:-3}

[ -x "$HOME/.cargo/bin/cargo" ] && export PATH="$HOME/.cargo/bin:$PATH"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target policy_bench -j "$(nproc)" >/dev/null

node_dir=bench/policy/node
if [ ! -d "$node_dir/node_modules/@open-policy-agent/opa-wasm" ]; then
  (cd "$node_dir" && npm ci --no-audit --no-fund --silent)
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for _ in $(seq "$rounds"); do
  "$build/bench/policy/policy_bench" tests/policies bench/policy/inputs.json "$seconds" >>"$out/cpp.jsonl"
  node "$node_dir/bench.js" tests/policies bench/policy/inputs.json "$seconds" >>"$out/node.jsonl"
done
node "$node_dir/report.js" "$out/cpp.jsonl" "$out/node.jsonl"
