#!/usr/bin/env bash
# Runs every test of the engine: the C++ tests through ctest, then the Python
# tests through pytest on CPython 3.10 and the default python3, the Spark
# tests among them (scripts/setup-spark.sh installs Java and pyspark for
# them). Exits non-zero when anything fails.
#
# Prints a short line per stage and the closing summaries of ctest and
# pytest; what the tools print goes to logs in $build/logs (setup.log,
# configure.log, build.log, ctest.log, pytest-*.log), whose tail is shown
# when a stage fails. VIRELANTIX_BUILD_DIR names the build folder (default
# build/test), VIRELANTIX_JOBS the number of build and test jobs (default:
# the processor count).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
source scripts/lib/stages.sh
jobs=$(virelantix_jobs)
build=${VIRELANTIX_BUILD_DIR:-build/test}
logs=$build/logs
mkdir -p "$logs"
rm -f "$logs"/setup*.log "$logs"/configure.log "$logs"/build.log "$logs"/ctest.log "$logs"/pytest-*.log

VIRELANTIX_LOG_DIR=$logs bash scripts/setup.sh
VIRELANTIX_LOG_DIR=$logs bash scripts/setup-spark.sh
[ -x "$HOME/.cargo/bin/cargo" ] && export PATH="$HOME/.cargo/bin:$PATH"

# The tests run on the build type that the pip package ships (Release:
# scikit-build-core's default), where the optimiser sees most and warns
# most, and a warning fails the build, so the shipped build stays clean.
echo "build: $build, $jobs jobs (log: $logs/build.log)"
logged "$logs/configure.log" cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DPython3_EXECUTABLE="$here/.venv/bin/python"
logged "$logs/build.log" cmake --build "$build" -j "$jobs"

# The tests keep compiled policy modules in a folder of the build's own, not
# in the user's cache, so that every run starts from what it wrote itself.
export VIRELANTIX_MODULE_CACHE="$here/$build/policy-modules"
rm -rf "$VIRELANTIX_MODULE_CACHE"

status=0
echo "test: C++ tests, $jobs jobs (log: $logs/ctest.log)"
ctest_rc=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 >"$logs/ctest.log" 2>&1 </dev/null ||
  ctest_rc=$?
# ctest's closing summary ("N% tests passed, M tests failed out of K", the
# total time and the list of failed tests) is printed as ctest wrote it.
summary=$(grep -n '% tests passed' "$logs/ctest.log" | tail -n 1 | cut -d: -f1)
if [ $ctest_rc -ne 0 ]; then
  status=1
  echo "test: the C++ tests failed (exit status $ctest_rc); their output is in $logs/ctest.log" >&2
fi
if [ -n "$summary" ]; then
  tail -n "+$summary" "$logs/ctest.log"
else
  show_tail "$logs/ctest.log"
fi

# The Python tests, on CPython 3.10 and on the machine's default python3,
# each in its own virtual environment. The module is built once, above, for
# the stable ABI of 3.10, so the same file serves both interpreters.
# A candidate counts only if it runs and is 3.10 (a pyenv shim may exist for
# a version that is not selected).
py310=
for candidate in $(ls -d "$HOME"/.pyenv/versions/3.10.*/bin/python 2>/dev/null | sort -rV) \
                 $(command -v python3.10 || true); do
  if "$candidate" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 10))' 2>/dev/null; then
    py310=$candidate
    break
  fi
done
run_pytest() {  # venv label
  local log
  log=$logs/pytest-$(basename "$1").log
  echo "test: $2 (log: $log)"
  set +e
  PYTHONPATH="$here/$build/python/binding" "$1/bin/python" -m pytest -q tests/python >"$log" 2>&1 </dev/null
  local rc=$?
  set -e
  # 5 means no test was collected, which is not a failure by itself.
  if [ $rc -ne 0 ] && [ $rc -ne 5 ]; then
    echo "test: the Python tests failed on $2" >&2
    show_tail "$log"
    status=1
  else
    # pytest's closing line ("N passed in ...").
    tail -n 1 "$log"
  fi
}
if [ -n "$py310" ]; then
  PYTHON="$py310" VIRELANTIX_VENV=.venv-3.10 VIRELANTIX_LOG_DIR=$logs bash scripts/setup.sh
  VIRELANTIX_VENV=.venv-3.10 VIRELANTIX_LOG_DIR=$logs bash scripts/setup-spark.sh
  run_pytest .venv-3.10 "$(.venv-3.10/bin/python -V 2>&1)"
else
  echo "test: CPython 3.10 is not installed here; the Python tests run on the default interpreter only" >&2
fi
default_version=$(.venv/bin/python -V 2>&1)
case "$default_version" in
  "Python 3.11."*) ;;
  *) echo "test: the default interpreter is $default_version, not 3.11" >&2 ;;
esac
run_pytest .venv "$default_version"
exit $status
