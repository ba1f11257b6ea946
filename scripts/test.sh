#!/usr/bin/env bash
# Runs every test of the engine: the C++ tests through ctest, then the Python
# tests through pytest. Exits non-zero when anything fails.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
bash scripts/setup.sh
[ -x "$HOME/.cargo/bin/cargo" ] && export PATH="$HOME/.cargo/bin:$PATH"

build=${VIRELANTIX_BUILD_DIR:-build/test}
jobs=$(nproc)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPython3_EXECUTABLE="$here/.venv/bin/python" >/dev/null
cmake --build "$build" -j "$jobs"

status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 || status=1

if compgen -G "tests/python/test_*.py" >/dev/null; then
  set +e
  .venv/bin/python -m pytest -q tests/python
  rc=$?
  set -e
  # 5 means no test was collected, which is not a failure by itself.
  if [ $rc -ne 0 ] && [ $rc -ne 5 ]; then status=1; fi
fi
exit $status
