#!/usr/bin/env bash
# Builds zov-net and runs every test: the unit, golden and end-to-end suites
# in a normal build and again under AddressSanitizer and
# UndefinedBehaviorSanitizer, the tone path under ThreadSanitizer, and a short
# run of each fuzz target.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/deps.sh"
install_missing "${build_packages[@]}" "${test_packages[@]}"
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-30}

# configure_and_test DIR TEST-FILTER CMAKE-OPTIONS...
configure_and_test() {
    local dir=$1 filter=$2
    shift 2
    echo "== $dir"
    cmake -S "$here" -B "$here/$dir" -DENABLE_WERROR=ON "$@" >/dev/null
    cmake --build "$here/$dir" -j "$jobs"
    ctest --test-dir "$here/$dir" --output-on-failure -j "$jobs" --timeout 300 -R "$filter"
}

configure_and_test build-test . -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    configure_and_test build-sanitize . -DCMAKE_BUILD_TYPE=Debug -DENABLE_ASAN=ON -DENABLE_UBSAN=ON
# The audio thread and everything it shares with the program.
TSAN_OPTIONS=halt_on_error=1 \
    configure_and_test build-tsan 'Tone|Melody|Sound|Audio' -DCMAKE_BUILD_TYPE=Debug -DENABLE_TSAN=ON

echo "== fuzz (${fuzz_seconds}s each)"
CC=clang CXX=clang++ cmake -S "$here" -B "$here/build-fuzz" -DCMAKE_BUILD_TYPE=Debug \
    -DENABLE_FUZZING=ON >/dev/null
cmake --build "$here/build-fuzz" -j "$jobs"
for target in "$here"/build-fuzz/tests/*_fuzzer; do
    [ -x "$target" ] || continue
    name=$(basename "$target")
    corpus="$here/tests/fuzz/corpus/${name%_fuzzer}"
    work=$(mktemp -d)
    [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
    echo "-- $name"
    "$target" -max_total_time="$fuzz_seconds" -print_final_stats=1 "$work" 2>&1 | tail -n 4
    rm -rf "$work"
done
echo "all tests passed"
