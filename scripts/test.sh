#!/usr/bin/env bash
# Runs every test of the engine: the C++ tests through ctest, then the Python
# tests through pytest on CPython 3.10 and the default python3. Exits
# non-zero when anything fails.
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

# The tests keep compiled policy modules in a folder of the build's own, not
# in the user's cache, so that every run starts from what it wrote itself.
export VIRELANTIX_MODULE_CACHE="$here/$build/policy-modules"
rm -rf "$VIRELANTIX_MODULE_CACHE"

status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 || status=1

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
  set +e
  PYTHONPATH="$here/$build/python/binding" "$1/bin/python" -m pytest -q tests/python
  local rc=$?
  set -e
  # 5 means no test was collected, which is not a failure by itself.
  if [ $rc -ne 0 ] && [ $rc -ne 5 ]; then
    echo "test: the Python tests failed on $2" >&2
    status=1
  fi
}
if [ -n "$py310" ]; then
  PYTHON="$py310" VIRELANTIX_VENV=.venv-3.10 bash scripts/setup.sh
  echo "test: Python tests on $(.venv-3.10/bin/python -V 2>&1)"
  run_pytest .venv-3.10 "$(.venv-3.10/bin/python -V 2>&1)"
else
  echo "test: CPython 3.10 is not installed here; the Python tests run on the default interpreter only" >&2
fi
default_version=$(.venv/bin/python -V 2>&1)
case "$default_version" in
  "Python 3.11."*) ;;
  *) echo "test: the default interpreter is $default_version, not 3.11" >&2 ;;
esac
echo "test: Python tests on $default_version"
run_pytest .venv "$default_version"
exit $status
