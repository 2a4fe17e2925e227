#!/usr/bin/env bash
# Builds zov-net and runs it in the current terminal, in the current directory.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/deps.sh"
install_missing "${build_packages[@]}" libsdl2-2.0-0
cmake -S "$here" -B "$here/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build "$here/build" -j "$(nproc)" --target zov-net >/dev/null
exec "$here/build/zov-net" "$@"
