#!/usr/bin/env bash
# Installs the pinned policy compiler (opa) into a per-machine cache outside
# the work tree and prints the binary's path on its last line. Idempotent:
# when the binary is already there and reports the pinned version, it only
# prints the path.
#   OPA_VERSION    version to install (default: the pinned one, cmake/versions.env)
#   VIRELANTIX_CACHE  cache root (default: ${XDG_CACHE_HOME:-$HOME/.cache}/virelantix)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
version=${OPA_VERSION:-$(sed -n 's/^OPA_VERSION=//p' "$here/cmake/versions.env")}
[ -n "$version" ] || { echo "install-opa: no OPA_VERSION in cmake/versions.env" >&2; exit 1; }
cache=${VIRELANTIX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/virelantix}
prefix="$cache/opa-$version"
bin="$prefix/bin/opa"

if [ -x "$bin" ] && [ "$("$bin" version 2>/dev/null | head -n 1)" = "Version: ${version#v}" ]; then
  echo "$bin"
  exit 0
fi

if ! command -v go >/dev/null 2>&1; then
  [ -x /usr/local/go/bin/go ] && export PATH="/usr/local/go/bin:$PATH"
fi
command -v go >/dev/null 2>&1 || { echo "install-opa: go is not installed" >&2; exit 1; }

mkdir -p "$prefix"
tmp=$(mktemp -d "$prefix/.gobin.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
echo "install-opa: building opa $version (go install)" >&2
# The binary is built into a temporary folder and renamed into place, so an
# interrupted build never leaves a half-written opa behind.
GOBIN="$tmp" GOFLAGS="${GOFLAGS:-} -trimpath" go install "github.com/open-policy-agent/opa@$version" >&2
mkdir -p "$prefix/bin"
mv -f "$tmp/opa" "$bin"
"$bin" version | head -1 >&2
echo "$bin"
