#!/usr/bin/env bash
# The include graph between the folders of the system, from the #include "..." lines of
# its sources (tests, benchmarks and fuzzers left out): one line per arrow, "FROM -> TO
# (N includes)", then the arrows that run from a lower layer up to a higher one.
# Usage: tools/include-graph.sh [--files] (--files: each include behind an upward arrow).
set -euo pipefail
cd "$(dirname "$0")/.."

# The folder a path belongs to: the service by subsystem, sim/ and windows/ by their
# subfolders, the rest by its top-level folder.
room() {
    case "$1" in
    cardsvc/*/* | sim/*/* | windows/*/*) echo "$1" | cut -d/ -f1-2 ;;
    */*) echo "${1%%/*}" ;;
    *) echo . ;;
    esac
}

# Layers from low to high; a folder not named here has no place in the order. The card
# models sit below everything that runs them (the platform's kernel driver stand-in runs
# them through sim/segment).
rank() {
    case "$1" in
    sim/models) echo 0 ;;
    sim/segment) echo 1 ;;
    platform) echo 2 ;;
    protocol) echo 3 ;;
    cardsvc/card) echo 4 ;;
    cardsvc/dio | cardsvc/can | cardsvc/ipc) echo 5 ;;
    cardsvc/service) echo 6 ;;
    *) echo "" ;;
    esac
}

files=$(git ls-files 'cardsvc/*' 'protocol/*' 'client/*' 'platform/*' 'sim/*' 'buspages/*' \
    'portpages/*' 'tools/*' 'windows/*' | grep -E '\.(c|cpp|h|rc)$')
edges=$(for f in $files; do
    from=$(room "$f")
    sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$f" |
        while read -r inc; do
            # An include is relative to the including file's folder first, then to the root.
            if [ -f "$(dirname "$f")/$inc" ]; then
                target=$(realpath -m --relative-to=. "$(dirname "$f")/$inc")
            elif [ -f "$inc" ]; then
                target=$inc
            else
                continue
            fi
            to=$(room "$target")
            [ "$from" != "$to" ] && echo "$from $to $f $inc"
        done
done)

echo "$edges" | awk 'NF { n[$1 " -> " $2]++ } END { for (e in n) print e " (" n[e] " includes)" }' |
    sort
echo
echo "Upward arrows:"
echo "$edges" | while read -r from to f inc; do
    [ -n "$from" ] || continue
    rf=$(rank "$from")
    rt=$(rank "$to")
    if [ -n "$rf" ] && [ -n "$rt" ] && [ "$rt" -gt "$rf" ]; then
        echo "$from -> $to $f $inc"
    fi
done | if [ "${1:-}" = --files ]; then
    sort
else
    awk '{ n[$1 " -> " $3]++ } END { for (e in n) print e " (" n[e] " includes)" }' | sort
fi
echo
echo "Circles between folders (both directions):"
echo "$edges" | awk 'NF { e[$1 " " $2] = 1 } END { for (k in e) { split(k, p, " "); if ((p[2] " " p[1]) in e && p[1] < p[2]) print p[1] " <-> " p[2] } }' | sort
