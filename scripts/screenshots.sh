#!/usr/bin/env bash
# Makes the README's pictures again from the real program: the title screen,
# the echo-area list, form page 1 filled in and the completed screen, and
# form page 1 on an 80x24 and on a 100x30 terminal, each taken from a
# terminal emulator (libvterm) running zov-net on a pseudo-terminal, written
# as ANSI art and drawn with the PC font by ansilove into
# doc/screenshots/*.png.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/deps.sh"
install_missing "${build_packages[@]}" libvterm-dev ansilove
build="$here/build-bench"
jobs=$(nproc)

cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target zov-net >/dev/null
cmake -S "$here/bench" -B "$build/harness" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build/harness" -j "$jobs" --target zov-screens >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/harness/zov-screens" "$build/zov-net" "$work" >/dev/null

mkdir -p "$here/doc/screenshots"
for art in "$work"/*.ans; do
    name=$(basename "$art" .ans)
    # A picture of a whole terminal of another size (named ...-COLUMNSxROWS)
    # is that many columns wide, with iCE colours for its own background.
    size=()
    if [[ $name =~ -([0-9]+)x[0-9]+$ ]]; then size=(-c "${BASH_REMATCH[1]}" -i); fi
    ansilove -q -f 80x25 -b 9 "${size[@]}" -o "$here/doc/screenshots/$name.png" "$art" >/dev/null
    echo "doc/screenshots/$name.png"
done
