#!/usr/bin/env bash
# Fails when a part of the program reaches a part the layering does not let
# it use, in two ways. The includes: every source file is run through the
# compiler's preprocessor, and each header in its dependency list (the
# transitive includes) must be of its own part or one of the public headers
# its part may see. The calls: every object of each part is linked alone
# with only the parts it may use, so that a call across a forbidden edge is
# an undefined reference. The table of what each part sees and uses is
# cmake/parts.cmake.
#
# Usage: check-layers.sh [BUILD-DIR]
# The links are made in BUILD-DIR, a configured build of zov-net, from the
# objects it builds anyway (the test command passes its gcc build); without
# it, in a build of the parts alone in build-layers/.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
compiler=${CXX:-c++}
failed=0

# The list named in cmake/parts.cmake: "set(NAME value...)", over lines.
cmake_list() {
    tr '\n' ' ' <"$here/cmake/parts.cmake" |
        grep -o "set($1 [^)]*)" | sed -e "s/^set($1//" -e 's/)$//' | xargs || true
}

parts=$(cmake_list ZOV_PARTS)

# check_includes PART FILE ALLOWED...: each header of src that FILE
# includes, directly or through another header, is in PART's folder or
# among ALLOWED.
check_includes() {
    local part=$1 file=$2
    shift 2
    local header
    for header in $("$compiler" -std=c++20 -MM -MG -I"$here/src" "$file" |
        tr ' \\' '\n\n' | grep "^$here/src/.*\.h$" | sed "s|^$here/src/||" | sort -u); do
        case $header in
        "$part"/*) continue ;;
        esac
        local ok=0 allowed
        for allowed in "$@"; do
            [ "$header" = "$allowed" ] && ok=1 && break
        done
        if [ "$ok" -eq 0 ]; then
            echo "${file#"$here"/} ($part) includes $header, which $part may not see"
            failed=1
        fi
    done
}

for part in $parts; do
    # shellcheck disable=SC2046
    allowed=$(cmake_list "ZOV_SEES_$part")
    for file in "$here/src/$part"/*.cpp "$here/src/$part"/*.h; do
        [ -e "$file" ] || continue
        # shellcheck disable=SC2086
        check_includes "$part" "$file" $allowed
    done
done
[ "$failed" -eq 0 ] || exit 1

# The calls: each part linked alone.
if [ $# -gt 0 ]; then
    build=$(cd "$1" && pwd)
else
    build="$here/build-layers"
    cmake -S "$here" -B "$build" -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
fi
if ! cmake --build "$build" -j "$(nproc)" --target zov_layer_links >"$build/layer-links.log" 2>&1; then
    echo "a part calls a part it may not use (or does not build alone):"
    grep -E "undefined reference|error" "$build/layer-links.log" | head -n 40
    exit 1
fi
