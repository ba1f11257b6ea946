#!/usr/bin/env bash
# Installs everything the engine needs to build and test on a fresh Debian
# machine, idempotently: a second run only checks and returns.
#   - Debian packages (compiler tool chain, libraries, test frameworks,
#     clang-format, and cargo when no Rust tool chain is present)
#   - a Python virtual environment in .venv with the test packages
#   - the WebAssembly runtime's C API, built once per machine into a cache
#   - the locale de_DE.UTF-8, whose decimal separator is a comma, for the
#     tests that number texts are read the same under any process locale
# It prints a short line per step it takes; what the tools print goes to
# $VIRELANTIX_LOG_DIR/setup.log (default build/logs; setup-<venv>.log for
# another VIRELANTIX_VENV), whose tail is shown
# when a step fails.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
source scripts/lib/stages.sh
log_dir=${VIRELANTIX_LOG_DIR:-build/logs}
mkdir -p "$log_dir"
log=$log_dir/setup${VIRELANTIX_VENV:+-$(basename "$VIRELANTIX_VENV")}.log
: >"$log"
echo "setup: checking the tool chain, ${VIRELANTIX_VENV:-.venv} and the WebAssembly runtime (log: $log)"

packages=(
  build-essential cmake ninja-build pkg-config git
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev rapidjson-dev libcbor-dev
  libyaml-dev libicu-dev libexpected-dev libhowardhinnant-date-dev tzdata libre2-dev libzstd-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3-dev python3-venv
  clang libclang-rt-14-dev clang-format
  locales
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Rust tool chain for the WebAssembly runtime build: Debian's cargo, unless a
# cargo is already on the PATH or in ~/.cargo.
if ! command -v cargo >/dev/null 2>&1; then
  [ -x "$HOME/.cargo/bin/cargo" ] && export PATH="$HOME/.cargo/bin:$PATH"
fi
command -v cargo >/dev/null 2>&1 || missing+=(cargo)
sudo_cmd=""
[ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  logged "$log" $sudo_cmd apt-get update -qq
  logged "$log" $sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# A locale with a decimal comma (Debian's locales package holds its
# source; localedef adds it to the machine's locale archive).
has_comma_locale() { locale -a 2>/dev/null | grep -ix 'de_DE\.utf-\?8' >/dev/null; }
if ! has_comma_locale; then
  echo "setup: generating the locale de_DE.UTF-8"
  $sudo_cmd localedef -i de_DE -c -f UTF-8 -A /usr/share/locale/locale.alias de_DE.UTF-8 >>"$log" 2>&1 || true
  has_comma_locale ||
    echo "setup: de_DE.UTF-8 could not be generated; the tests that need a decimal-comma locale will be skipped" >&2
fi

# Python environment for the tests and the extension build: .venv with the
# machine's python3, or VIRELANTIX_VENV with the interpreter PYTHON (the test
# command makes one per Python version it runs the tests on).
python=${PYTHON:-python3}
venv=${VIRELANTIX_VENV:-.venv}
if [ ! -x "$venv/bin/python" ]; then
  echo "setup: making the virtual environment $venv"
  logged "$log" "$python" -m venv "$venv"
fi
req_stamp=$venv/.requirements-$(sha256sum tests/requirements.txt | cut -c1-16)
if [ ! -f "$req_stamp" ]; then
  echo "setup: installing the test packages into $venv"
  logged "$log" "$venv/bin/python" -m pip install -q --upgrade pip
  logged "$log" "$venv/bin/python" -m pip install -q -r tests/requirements.txt
  rm -f "$venv"/.requirements-* && touch "$req_stamp"
fi

bash scripts/build-wasmtime.sh --ready ||
  echo "setup: building the WebAssembly runtime with $(virelantix_jobs) jobs (once per machine; several minutes)"
logged "$log" bash scripts/build-wasmtime.sh
bash scripts/install-opa.sh >>"$log" 2>&1 ||
  echo "setup: opa could not be installed; the policy fixtures cannot be rebuilt (see $log)" >&2
bash scripts/build-opa-cases.sh >>"$log" 2>&1 ||
  echo "setup: the opa test cases could not be built; their suite will be skipped (see $log)" >&2
