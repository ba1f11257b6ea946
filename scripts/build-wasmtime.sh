#!/usr/bin/env bash
# Builds the WebAssembly runtime's C API (with the JSON Schema validator's
# entry point, cmake/wasmtime-capi) as a static library and installs it, with
# its headers, into a cache folder keyed by version and the crate's sources,
# outside the work tree. A second run with the same key returns at once.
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
target="$cache_root/cargo-target"
jobs=$(virelantix_jobs)
mkdir -p "$target"
echo "building the WebAssembly runtime C API into $prefix (first build only)" >&2
# --locked: the committed Cargo.lock is the pin of every crate below the
# runtime; a build never resolves versions anew nor rewrites the lock file.
CARGO_TARGET_DIR="$target" cargo build --release --locked -j "$jobs" --manifest-path "$crate/Cargo.toml" >&2
out=$(ls -td "$target"/release/build/wasmtime-c-api-impl-*/out/include | head -n1)
rm -rf "$prefix.tmp" && mkdir -p "$prefix.tmp/lib"
cp -r "$out" "$prefix.tmp/include"
cp "$target/release/libwasmtime.a" "$prefix.tmp/lib/"
touch "$prefix.tmp/.complete"
rm -rf "$prefix" && mv "$prefix.tmp" "$prefix"
echo "$prefix"
