#!/usr/bin/env bash
# Builds deadline_bench and runs it with every core busy: one busy loop per
# hardware thread, each ended by `timeout` after the benchmark's own length
# (plus a margin) even if this script is killed, and stopped as soon as the
# benchmark ends.
#   SECONDS_DEADLINE  the deadline under test (default 10)
#   ROUNDS            runs of each runaway module (default 3)
#   VIRELANTIX_BUILD_DIR  build folder (default build/bench)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$here"
build=${VIRELANTIX_BUILD_DIR:-build/bench}
deadline=${SECONDS_DEADLINE:-10}
rounds=${ROUNDS:-3}

[ -x "$HOME/.cargo/bin/cargo" ] && export PATH="$HOME/.cargo/bin:$PATH"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target deadline_bench >/dev/null

limit=$(awk -v d="$deadline" -v r="$rounds" 'BEGIN { printf "%d", d * r * 2 * 1.5 + 30 }')
pids=()
stop_load() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap stop_load EXIT
for _ in $(seq "$(nproc)"); do
  timeout "$limit" sh -c 'while :; do :; done' &
  pids+=($!)
done
"$build/bench/policy/deadline_bench" tests/policies "$deadline" "$rounds"
