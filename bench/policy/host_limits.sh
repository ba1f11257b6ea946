#!/usr/bin/env bash
# Builds host_limits_bench and runs it: each built-in case must fail with the
# deadline's or the memory limit's text within the deadline + 10%, growing
# the process by at most the ceiling + 64 MiB. Prints the machine's load
# first, since the times depend on it.
#   DEADLINE_MS           the deadline of the timed cases (default 1000)
#   VIRELANTIX_BUILD_DIR  build folder (default build/bench)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$here"
build=${VIRELANTIX_BUILD_DIR:-build/bench}

[ -x "$HOME/.cargo/bin/cargo" ] && export PATH="$HOME/.cargo/bin:$PATH"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target host_limits_bench >/dev/null
uptime
"$build/bench/policy/host_limits_bench" tests/policies "${DEADLINE_MS:-1000}"
