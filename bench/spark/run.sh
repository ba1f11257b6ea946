#!/usr/bin/env bash
# Runs bench_spark.py: the Spark protect and read jobs of
# examples/spark_protect.py on local[1], local[2] and local[4] beside a plain
# copy of the same table, with the module built for speed (Release) in
# $VIRELANTIX_BUILD_DIR (default build/bench-spark), in .venv with Java and
# pyspark (scripts/setup-spark.sh). Arguments go to bench_spark.py.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$here"
source scripts/lib/stages.sh
bash scripts/setup.sh
bash scripts/setup-spark.sh
[ -x "$HOME/.cargo/bin/cargo" ] && export PATH="$HOME/.cargo/bin:$PATH"
build=${VIRELANTIX_BUILD_DIR:-build/bench-spark}
logs=$build/logs
echo "build: the Python module in $build (log: $logs/build.log)"
logged "$logs/configure.log" cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVIRELANTIX_TESTS=OFF -DVIRELANTIX_BENCH=OFF -DPython3_EXECUTABLE="$here/.venv/bin/python"
logged "$logs/build.log" cmake --build "$build" -j "$(virelantix_jobs)" --target virelantix_engine
PYTHONPATH="$here/$build/python/binding" .venv/bin/python bench/spark/bench_spark.py "$@" \
  2>"$logs/spark.log"
