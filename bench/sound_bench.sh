#!/usr/bin/env bash
# Builds and runs the sound benchmark (bench/sound_bench.cpp) against a
# release build of the program's library. Installs nothing.
#   bench/sound_bench.sh [latency|callback|program]
# SDL_AUDIODRIVER chooses the output for the program part as it does for
# the program (unset: the desktop's sound server, if any).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build-bench"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target zov >/dev/null
g++ -std=c++20 -O2 -g -Wall -Wextra -Wpedantic -Wshadow -Wmissing-declarations \
    -I"$here/src" $(pkg-config --cflags sdl2) \
    "$here/bench/sound_bench.cpp" "$build/libzov.a" $(pkg-config --libs tinfo) -ldl -lpthread \
    -o "$build/sound-bench"
exec "$build/sound-bench" "$@"
