#!/usr/bin/env bash
# Builds zov-net and runs every test: the unit, golden and end-to-end suites
# in a gcc build and again in a clang build under AddressSanitizer and
# UndefinedBehaviorSanitizer (both with warnings as errors), the audio tests
# under ThreadSanitizer, and a short run of each fuzz target.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/deps.sh"
install_missing "${build_packages[@]}" "${test_packages[@]}"
install_web_caller "$here"
jobs=$(nproc)
# Most tests spend their time waiting on the program they drive (its
# start-up round, its hold at the closing screen, a pseudo-terminal), so a
# machine of few cores runs a few more of them than it has cores.
test_jobs=$((jobs < 4 ? 4 : jobs))
fuzz_seconds=${FUZZ_SECONDS:-30}

# configure DIR CMAKE-OPTIONS...: configures the build in DIR, with warnings
# as errors and line tables for debug information (the builds are only
# tested, never debugged in).
configure() {
    local dir=$1
    shift
    echo "== $dir"
    cmake -S "$here" -B "$here/$dir" -DENABLE_WERROR=ON -DZOV_DEBUG_INFO=lines "$@" >/dev/null
}

# build_and_test DIR BUILD-TARGET LABEL
# Builds the target and runs the tests of the ctest label (all for "").
build_and_test() {
    local dir=$1 target=$2 label=$3
    cmake --build "$here/$dir" -j "$jobs" --target "$target"
    ctest --test-dir "$here/$dir" --output-on-failure -j "$test_jobs" --timeout 300 \
        ${label:+--label-regex "^$label\$"}
}

echo "== format"
# One clang-format over every file; it names each file it would change.
if ! report=$(cd "$here" && git ls-files -z '*.cpp' '*.h' '*.c' |
    xargs -0 clang-format --dry-run --Werror 2>&1); then
    unformatted=$(sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' \
        <<<"$report" | sort -u | xargs)
    echo "not formatted with clang-format: ${unformatted:-$report}"
    exit 1
fi

# The suites with both compilers: gcc as it is, clang under the sanitizers.
# The layering check links the parts from the gcc build's own objects.
configure build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== layers"
"$here/scripts/check-layers.sh" "$here/build-test"
build_and_test build-test all ""
configure build-clang-sanitize -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=Debug -DENABLE_ASAN=ON -DENABLE_UBSAN=ON
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    build_and_test build-clang-sanitize all ""
# The tests of the audio thread and everything it shares with the program.
configure build-tsan -DCMAKE_BUILD_TYPE=Debug -DENABLE_TSAN=ON
TSAN_OPTIONS=halt_on_error=1 build_and_test build-tsan audio_tests audio

echo "== fuzz (${fuzz_seconds}s each)"
CC=clang CXX=clang++ configure build-fuzz -DCMAKE_BUILD_TYPE=Debug -DENABLE_FUZZING=ON
cmake --build "$here/build-fuzz" -j "$jobs" --target zov_fuzzers
# Every target at once, each on a copy of its seed corpus.
pids=()
names=()
logs=$(mktemp -d)
for target in "$here"/build-fuzz/tests/*_fuzzer; do
    [ -x "$target" ] || continue
    name=$(basename "$target")
    corpus="$here/tests/fuzz/corpus/${name%_fuzzer}"
    work="$logs/$name.corpus"
    mkdir -p "$work"
    [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
    (cd "$logs" && exec "$target" -max_total_time="$fuzz_seconds" -print_final_stats=1 "$work" \
        >"$logs/$name.log" 2>&1) &
    pids+=($!)
    names+=("$name")
done
fuzz_failed=0
for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then
        echo "-- ${names[$i]}: $(grep -m1 'stat::number_of_executed_units' "$logs/${names[$i]}.log" || true)"
    else
        echo "-- ${names[$i]} FAILED:"
        tail -n 40 "$logs/${names[$i]}.log"
        fuzz_failed=1
    fi
done
rm -rf "$logs"
[ "$fuzz_failed" -eq 0 ] || exit 1
echo "all tests passed"
