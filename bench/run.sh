#!/usr/bin/env bash
# Runs every benchmark of zov-net and prints one table each. Needs what the
# two set-up commands install (scripts/run.sh, scripts/test.sh) and installs
# nothing itself; valgrind, where present, adds the instruction count.
#   bench/run.sh [bytes|latency|idle|startup|memory|door|flood|sound]...
# "door" runs 32 and then 128 BBS callers at once, each on its own socket,
# and then "flood": one caller who floods for 10 s beside one who types.
# "sound" is the sound path's own benchmark (bench/sound_bench.sh): latency
# from play_tone to the first sample, and the audio callback's cost.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build-bench"
jobs=$(nproc)

if ! pkg-config --exists vterm ncurses sdl2; then
    echo "bench/run.sh needs libvterm-dev, libncurses-dev and libsdl2-dev: run scripts/test.sh once first." >&2
    exit 1
fi
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target zov-net >/dev/null
cmake -S "$here/bench" -B "$build/harness" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build/harness" -j "$jobs" >/dev/null

echo "zov-net benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores ($(uname -m)," \
    "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')), load average" \
    "$(cut -d' ' -f1-3 /proc/loadavg) at the start"
harness=()
sound=no
[ $# -eq 0 ] && sound=yes
for name in "$@"; do
    if [ "$name" = sound ]; then sound=yes; else harness+=("$name"); fi
done
if [ $# -eq 0 ] || [ ${#harness[@]} -gt 0 ]; then
    "$build/harness/zov-bench" "$build/zov-net" "${harness[@]}"
fi
if [ "$sound" = yes ]; then
    echo
    # ALSA's complaints about a machine without a sound card are not figures.
    "$here/bench/sound_bench.sh" 2> >(grep -v '^ALSA lib' >&2)
fi
