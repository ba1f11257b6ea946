#!/usr/bin/env bash
# Installs what the Spark tests (tests/python/test_spark.py) and bench/spark
# need, idempotently; scripts/test.sh runs it for each virtual environment it
# tests in:
#   - a Java runtime, 17 or later, from Debian (openjdk-17-jre-headless, or the
#     distribution's default headless runtime where 17 is not offered), unless
#     one is already on the PATH or in JAVA_HOME
#   - pyspark and py4j (tests/requirements-spark.txt) into the virtual
#     environment ${VIRELANTIX_VENV:-.venv}, which scripts/setup.sh makes.
#     pip keeps the pyspark wheel it builds in its cache (~/.cache/pip), so a
#     second environment on the same machine installs it without a download.
# When Java cannot be installed it says so and returns 0: the Spark tests then
# skip, naming the reason. A failed pyspark install fails the script.
# What the tools print goes to $VIRELANTIX_LOG_DIR/setup-spark[-<venv>].log.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
source scripts/lib/stages.sh
log_dir=${VIRELANTIX_LOG_DIR:-build/logs}
mkdir -p "$log_dir"
venv=${VIRELANTIX_VENV:-.venv}
log=$log_dir/setup-spark${VIRELANTIX_VENV:+-$(basename "$VIRELANTIX_VENV")}.log
: >"$log"

# The major version of the Java runtime the tests would start, or nothing.
java_major() {
  local java=java
  [ -n "${JAVA_HOME:-}" ] && [ -x "$JAVA_HOME/bin/java" ] && java=$JAVA_HOME/bin/java
  command -v "$java" >/dev/null 2>&1 || return 0
  # 'openjdk version "17.0.15" 2025-04-15' (or "1.8.0_392" before 9).
  "$java" -version 2>&1 | sed -n 's/.* version "\([0-9]*\)[."].*/\1/p' | head -n 1
}

major=$(java_major)
if [ -z "$major" ] || [ "$major" -lt 17 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  echo "setup: installing a Java runtime for the Spark tests (log: $log)"
  installed=
  if logged "$log" $sudo_cmd apt-get update -qq; then
    for p in openjdk-17-jre-headless default-jre-headless; do
      if apt-cache show "$p" >/dev/null 2>&1 &&
        logged "$log" $sudo_cmd env DEBIAN_FRONTEND=noninteractive \
          apt-get install -y -qq --no-install-recommends "$p"; then
        installed=$p
        break
      fi
    done
  fi
  major=$(java_major)
  if [ -z "$installed" ] || [ -z "$major" ] || [ "$major" -lt 17 ]; then
    echo "setup: no Java runtime 17 or later could be installed; the Spark tests will be skipped (see $log)" >&2
  fi
fi

req_stamp=$venv/.spark-requirements-$(sha256sum tests/requirements-spark.txt | cut -c1-16)
if [ ! -f "$req_stamp" ]; then
  echo "setup: installing pyspark into $venv (log: $log)"
  logged "$log" "$venv/bin/python" -m pip install -q -r tests/requirements-spark.txt
  rm -f "$venv"/.spark-requirements-* && touch "$req_stamp"
fi
