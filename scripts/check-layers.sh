#!/usr/bin/env bash
# Fails when a source file includes a header of a part it must not use:
# the host includes no other part, the flow does not reach past the console
# to the host, the sound side does not draw on the console, no part below
# the door but runtime (until its wait and its end take registrations)
# knows the door, and netmail stands on the host alone.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

# forbid FOLDER PARTS...: no file in src/FOLDER includes "PART/..." for any PART.
failed=0
forbid() {
    local folder=$1
    shift
    local part
    for part in "$@"; do
        local hits
        hits=$(grep -Hn "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"$part/" \
            "$here/src/$folder"/*.cpp "$here/src/$folder"/*.h 2>/dev/null || true)
        if [ -n "$hits" ]; then
            echo "$folder must not include $part:"
            echo "${hits//$here\//}"
            failed=1
        fi
    done
}

forbid host console runtime sound flow door netmail
forbid flow host door
forbid sound console door
forbid console door
forbid runtime sound door flow netmail
forbid netmail flow console runtime sound door
exit "$failed"
