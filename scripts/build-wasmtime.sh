#!/usr/bin/env bash
# Builds the WebAssembly runtime's C API (with the JSON Schema validator's
# entry point, cmake/wasmtime-capi) as a static library and installs it, with
# its headers, into a cache folder keyed by version and the crate's sources,
# outside the work tree. A second run with the same key returns at once; runs
# that overlap build once, under a lock, and the others wait for that build.
# Prints the cache folder on its last line. With --ready it only answers,
# by its exit status, whether that folder is complete. Cargo runs
# VIRELANTIX_JOBS jobs (default: the processor count).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$here/scripts/lib/stages.sh"
crate="$here/cmake/wasmtime-capi"
key=$( (cat "$crate/Cargo.toml" "$crate"/src/*.rs; [ -f "$crate/Cargo.lock" ] && cat "$crate/Cargo.lock") | sha256sum | cut -c1-16)
cache_root="${VIRELANTIX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/virelantix}"
# The version pinned in Cargo.toml names the folder; the key covers the rest.
version=$(sed -n 's/^wasmtime-c-api = .*version = "=\([^"]*\)".*/\1/p' "$crate/Cargo.toml")
[ -n "$version" ] || { echo "build-wasmtime: no pinned wasmtime-c-api version in $crate/Cargo.toml" >&2; exit 1; }
prefix="$cache_root/wasmtime-$version-$key"
if [ "${1:-}" = --ready ]; then
  [ -f "$prefix/.complete" ] && exit 0
  exit 1
fi
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi
command -v cargo >/dev/null || { echo "cargo is required to build the WebAssembly runtime" >&2; exit 1; }
command -v flock >/dev/null || { echo "flock (util-linux) is required to build the WebAssembly runtime" >&2; exit 1; }
mkdir -p "$cache_root"
# One build at a time per cache folder: all keys share the cargo target folder,
# and two first runs (CI beside a developer, two checkouts) must not replace a
# folder under each other. A run that waited finds the folder complete and
# returns it. The wait is bounded (VIRELANTIX_LOCK_WAIT seconds, default one
# hour, longer than a cold build). --ready above never takes the lock.
lock_wait=${VIRELANTIX_LOCK_WAIT:-3600}
exec 9>>"$cache_root/wasmtime.lock"
if ! flock -n 9; then
  echo "build-wasmtime: waiting for another build of the WebAssembly runtime (lock $cache_root/wasmtime.lock)" >&2
  flock -w "$lock_wait" 9 || { echo "build-wasmtime: gave up after waiting ${lock_wait}s for $cache_root/wasmtime.lock" >&2; exit 1; }
fi
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi
target="$cache_root/cargo-target"
jobs=$(virelantix_jobs)
mkdir -p "$target"
echo "building the WebAssembly runtime C API into $prefix (first build only)" >&2
# --locked: the committed Cargo.lock is the pin of every crate below the
# runtime; a build never resolves versions anew nor rewrites the lock file.
CARGO_TARGET_DIR="$target" cargo build --release --locked -j "$jobs" --manifest-path "$crate/Cargo.toml" >&2 9>&-
out=$(ls -td "$target"/release/build/wasmtime-c-api-impl-*/out/include | head -n1)
# Installed into a fresh folder beside the prefix (same file system) and
# renamed into place in one step, .complete included, so a reader sees either
# no folder or a complete one.
tmp=$(mktemp -d "$cache_root/.wasmtime-$version-$key.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/lib"
cp -r "$out" "$tmp/include"
cp "$target/release/libwasmtime.a" "$tmp/lib/"
touch "$tmp/.complete"
chmod 755 "$tmp"
# A folder left incomplete by an older, interrupted run is replaced.
rm -rf "$prefix"
mv -T "$tmp" "$prefix"
echo "$prefix"
