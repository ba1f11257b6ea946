# Sourced by the scripts that run in stages (setup.sh, test.sh, demo.sh).
# Each stage prints one short line; everything its commands print goes to a
# log file, and only when a command fails is the log's tail shown.

# The number of parallel build jobs: VIRELANTIX_JOBS, else the processor
# count. Used by the CMake build, ctest and the WebAssembly runtime's cargo
# build.
virelantix_jobs() {
  local jobs=${VIRELANTIX_JOBS:-$(nproc)}
  case "$jobs" in
    '' | *[!0-9]* | 0*)
      echo "VIRELANTIX_JOBS must be a positive whole number, not '$jobs'" >&2
      return 1
      ;;
  esac
  echo "$jobs"
}

# show_tail LOG: the last lines of a log, after a failure.
show_tail() {
  echo "---- last lines of $1 ----"
  tail -n "${VIRELANTIX_LOG_TAIL:-40}" "$1"
  echo "---- (the whole output is in $1) ----"
}

# logged LOG COMMAND...: runs the command with its standard output and error
# appended to LOG. On failure prints the log's tail and returns the command's
# exit status unchanged.
logged() {
  local log=$1 rc=0
  shift
  mkdir -p "$(dirname "$log")"
  "$@" >>"$log" 2>&1 </dev/null || rc=$?
  if [ $rc -ne 0 ]; then
    echo "failed (exit status $rc): $*" >&2
    show_tail "$log"
  fi
  return $rc
}
