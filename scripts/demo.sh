#!/usr/bin/env bash
# The engine's main job, end to end on this machine: installs what is needed,
# builds the Python module, starts the local service double, writes a small
# tagged table and reads it back under a policy (examples/write_and_read.py),
# prints the access-log entry that the double received, and stops the double.
# Setup and build print a short line each; their tools' output goes to logs in
# $build/logs, whose tail is shown when a stage fails. VIRELANTIX_BUILD_DIR
# names the build folder (default build/demo), VIRELANTIX_JOBS the number of
# build jobs (default: the processor count).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
source scripts/lib/stages.sh
jobs=$(virelantix_jobs)
build=${VIRELANTIX_BUILD_DIR:-build/demo}
logs=$build/logs
mkdir -p "$logs"
rm -f "$logs"/setup*.log "$logs"/configure.log "$logs"/build.log
VIRELANTIX_LOG_DIR=$logs bash scripts/setup.sh
[ -x "$HOME/.cargo/bin/cargo" ] && export PATH="$HOME/.cargo/bin:$PATH"
echo "build: the Python module in $build, $jobs jobs (log: $logs/build.log)"
logged "$logs/configure.log" cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIRELANTIX_TESTS=OFF \
  -DVIRELANTIX_BENCH=OFF -DPython3_EXECUTABLE="$here/.venv/bin/python"
logged "$logs/build.log" cmake --build "$build" -j "$jobs" --target virelantix_engine
echo
python=.venv/bin/python

# The double ends when its standard input closes; it is also stopped by its
# process id when this script leaves.
coproc DOUBLE { exec "$python" tests/service_double/server.py --port 0 --setup examples/demo-service.json; }
double_pid=$DOUBLE_PID
trap 'kill "$double_pid" 2>/dev/null || true; wait "$double_pid" 2>/dev/null || true' EXIT
read -r port <&"${DOUBLE[0]}"
echo "Service double listening on 127.0.0.1:$port"
echo

PYTHONPATH="$here/$build/python/binding" \
VIRELANTIX_API_KEY=test-api-key VIRELANTIX_API_URL="http://127.0.0.1:$port" \
NO_PROXY="127.0.0.1${NO_PROXY:+,$NO_PROXY}" no_proxy="127.0.0.1${no_proxy:+,$no_proxy}" \
  "$python" examples/write_and_read.py

echo
echo "Access-log entry received by the service double:"
"$python" - "$port" <<'PY'
import json, sys, urllib.request
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
url = "http://127.0.0.1:%s/__double__/access-log" % sys.argv[1]
with opener.open(url) as answer:
    entries = json.load(answer)
for e in entries:
    print("  capsule %s, read context %s:" % (e["capsule"], e["read_context"]))
    print("  " + json.dumps(e["entry"], indent=2, sort_keys=True).replace("\n", "\n  "))
PY
kill "$double_pid"
wait "$double_pid" 2>/dev/null || true
trap - EXIT
echo
echo "Service double stopped."
