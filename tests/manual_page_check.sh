#!/bin/sh
# The manual page as man shows it in an 80-column terminal (groff's line
# length of 78 ens, as man-db sets for that width): no formatter warning,
# and no line wider than the terminal. Examples are never filled, so one
# that is too long would overflow silently.
set -u
page=$1
export LC_ALL=C.UTF-8
warnings=$(groff -t -man -Tutf8 -ww -rLL=78n -P-cbu -z "$page" 2>&1) || {
    echo "groff failed on $page: $warnings"; exit 1; }
if [ -n "$warnings" ]; then
    echo "groff warns on $page:"; echo "$warnings"; exit 1
fi
wide=$(groff -t -man -Tutf8 -rLL=78n -P-cbu "$page" | sed 's/ *$//' | grep -n -E '^.{81,}')
if [ -n "$wide" ]; then
    echo "lines of $page wider than 80 columns:"; echo "$wide"; exit 1
fi
