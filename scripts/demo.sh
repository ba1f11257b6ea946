#!/usr/bin/env bash
# The engine's main job, end to end on this machine: installs what is needed,
# builds the engine, starts the local service double and runs a write and a
# read through it.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
bash scripts/setup.sh
[ -x "$HOME/.cargo/bin/cargo" ] && export PATH="$HOME/.cargo/bin:$PATH"
build=${VIRELANTIX_BUILD_DIR:-build/demo}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIRELANTIX_TESTS=OFF -DVIRELANTIX_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
echo "The engine is not complete yet: the Python module, which runs a write and a read"
echo "through the local service double, arrives with the session layer and the binding."
