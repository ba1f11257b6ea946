#!/usr/bin/env bash
# Drives scripts/build-wasmtime.sh against a throw-away cache folder with a
# stand-in cargo that takes a few seconds and leaves the files a real build
# leaves, so overlapping first runs can be checked without building the
# runtime. Usage: build_wasmtime_test.sh PATH/TO/build-wasmtime.sh
set -euo pipefail
script=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

mkdir -p "$work/bin"
# The stand-in records each build, refuses to run beside another build on the
# same target folder, and fails when FAKE_CARGO_FAIL is set.
cat >"$work/bin/cargo" <<'CARGO'
#!/usr/bin/env bash
set -eu
log="$CARGO_TARGET_DIR/../cargo-runs"
echo run >>"$log"
if ! mkdir "$CARGO_TARGET_DIR/../cargo-busy" 2>/dev/null; then
  echo overlap >>"$log"
  exit 1
fi
sleep "${FAKE_CARGO_SECONDS:-2}"
rmdir "$CARGO_TARGET_DIR/../cargo-busy"
[ -z "${FAKE_CARGO_FAIL:-}" ] || exit 1
mkdir -p "$CARGO_TARGET_DIR/release/build/wasmtime-c-api-impl-0123/out/include"
echo '/* header */' >"$CARGO_TARGET_DIR/release/build/wasmtime-c-api-impl-0123/out/include/wasmtime.h"
echo archive >"$CARGO_TARGET_DIR/release/libwasmtime.a"
CARGO
chmod +x "$work/bin/cargo"

# run CACHE ARGS...: the script with the stand-in cargo and a cache folder.
run() {
  local cache=$1
  shift
  PATH="$work/bin:$PATH" VIRELANTIX_CACHE="$cache" VIRELANTIX_JOBS=1 bash "$script" "$@"
}

# leftovers CACHE: temporary install folders that stayed behind.
leftovers() { find "$1" -maxdepth 1 -name '.wasmtime-*' | wc -l; }

# 1. Two first runs at once: one build, both answer the same complete folder.
cache="$work/overlap"
mkdir -p "$cache"
run "$cache" >"$work/a.out" 2>"$work/a.err" &
pa=$!
sleep 0.3
run "$cache" >"$work/b.out" 2>"$work/b.err" &
pb=$!
wait $pa || fail "first run failed: $(cat "$work/a.err")"
wait $pb || fail "second run failed: $(cat "$work/b.err")"
prefix=$(tail -n1 "$work/a.out")
[ "$(tail -n1 "$work/b.out")" = "$prefix" ] || fail "the runs answered different folders"
[ "$(grep -c run "$cache/cargo-runs")" = 1 ] || fail "cargo ran $(grep -c run "$cache/cargo-runs") times, want once"
! grep -q overlap "$cache/cargo-runs" || fail "two builds ran at once"
[ -f "$prefix/.complete" ] && [ -f "$prefix/lib/libwasmtime.a" ] && [ -f "$prefix/include/wasmtime.h" ] ||
  fail "the folder is not complete: $(ls -laR "$prefix" 2>&1)"
grep -q "waiting for another build" "$work/b.err" || fail "the second run did not say that it waited"
[ "$(leftovers "$cache")" = 0 ] || fail "temporary folders stayed behind"
run "$cache" --ready || fail "--ready refused a complete folder"

# 2. --ready answers at once while a build holds the lock; a build that cannot
#    get the lock within VIRELANTIX_LOCK_WAIT gives up with a message.
cache="$work/held"
mkdir -p "$cache"
flock "$cache/wasmtime.lock" sleep 30 &
holder=$!
sleep 0.3
start=$(date +%s)
if VIRELANTIX_CACHE="$cache" timeout 10 bash "$script" --ready; then
  fail "--ready said ready with no folder"
fi
[ $(($(date +%s) - start)) -lt 5 ] || fail "--ready waited on the lock"
if VIRELANTIX_LOCK_WAIT=1 run "$cache" >/dev/null 2>"$work/c.err"; then
  fail "a run went ahead while another held the lock"
fi
grep -q "gave up after waiting 1s" "$work/c.err" || fail "no message after the bounded wait: $(cat "$work/c.err")"
[ ! -e "$cache/cargo-runs" ] || fail "cargo ran without the lock"
kill $holder 2>/dev/null || true
wait $holder 2>/dev/null || true

# 3. A failed build leaves no folder and no temporary folder; a folder left
#    incomplete by an interrupted older run is replaced by the next build.
cache="$work/failed"
mkdir -p "$cache"
if FAKE_CARGO_SECONDS=0 FAKE_CARGO_FAIL=1 run "$cache" >/dev/null 2>&1; then
  fail "a failed build reported success"
fi
[ -z "$(find "$cache" -maxdepth 1 -name 'wasmtime-*')" ] || fail "a failed build left a folder"
[ "$(leftovers "$cache")" = 0 ] || fail "a failed build left a temporary folder"
prefix=$(FAKE_CARGO_SECONDS=0 run "$cache" 2>/dev/null | tail -n1)
rm "$prefix/.complete" "$prefix/lib/libwasmtime.a"
echo stale >"$prefix/stale"
prefix2=$(FAKE_CARGO_SECONDS=0 run "$cache" 2>/dev/null | tail -n1)
[ "$prefix2" = "$prefix" ] || fail "the rebuild answered another folder"
[ -f "$prefix/.complete" ] && [ -f "$prefix/lib/libwasmtime.a" ] && [ ! -e "$prefix/stale" ] ||
  fail "the incomplete folder was not replaced"

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "build-wasmtime checks passed"
