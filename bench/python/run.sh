#!/usr/bin/env bash
# Runs bench.py: the module's write and read of 100,000 cells beside a
# pure-Python pipeline doing the same work, in its own virtual environment
# (.venv-bench) with the peer's packages. With --arrow first, runs
# arrow_bench.py instead: the Arrow methods against the lists road and
# pyarrow's (encrypted) Parquet; with --typed, typed_bench.py: a typed table
# with nulls through files, times and sizes against (encrypted) Parquet;
# with --stream, stream_bench.py: a table larger than memory written to a
# file from a stream and read back through read_arrow_stream, beside the
# in-memory road (--gib N to run it smaller).
set -euo pipefail
script=bench.py
case "${1:-}" in
  --arrow) script=arrow_bench.py; shift ;;
  --typed) script=typed_bench.py; shift ;;
  --stream) script=stream_bench.py; shift ;;
esac
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$here"
VIRELANTIX_VENV=.venv-bench bash scripts/setup.sh
.venv-bench/bin/python -m pip install -q -r bench/python/requirements.txt >&2
[ -x "$HOME/.cargo/bin/cargo" ] && export PATH="$HOME/.cargo/bin:$PATH"
build=${VIRELANTIX_BUILD_DIR:-build/bench-python}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIRELANTIX_TESTS=OFF \
  -DVIRELANTIX_BENCH=OFF -DPython3_EXECUTABLE="$here/.venv-bench/bin/python" >/dev/null
cmake --build "$build" -j "${VIRELANTIX_JOBS:-$(nproc)}" --target virelantix_engine >&2
PYTHONPATH="$here/$build/python/binding" .venv-bench/bin/python "bench/python/$script" "$@"
