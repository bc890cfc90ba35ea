#!/usr/bin/env bash
# The README's commands as a user types them: the by-hand start and the cardctl examples,
# taken from the README itself and run in order on a fresh machine root from the source
# folder; then the system is stopped. Usage: readme_commands.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
root=$(mktemp -d)
cleanup() {
    WINSIM_ROOT=$root "$build/cardsvc/cardsvc" stop >/dev/null 2>&1 || true
    WINSIM_ROOT=$root "$build/sim/cardsim" ctl stop >/dev/null 2>&1 || true
    rm -rf "$root"
}
trap cleanup EXIT
# The indented command lines of the by-hand paragraph and of the cardctl section.
commands=$(awk '
    /^The same by hand/ { take = 1; next }
    /^### cardctl/ { take = 2; next }
    /^#/ && take == 2 { take = 0 }
    /^Every `cardsvc` verb/ && take == 1 { take = 0 }
    take && /^    / { print substr($0, 5) }
' "$src/README.md")
[ -n "$commands" ] || { echo "no commands found in the README" >&2; exit 1; }
# The README writes build/linux; the test runs the build it was given.
commands=${commands//build\/linux/$build}
commands=${commands//'$PWD/build/machine'/$root}
cd "$src"
echo "$commands"
out=$(WINSIM_ROOT=$root bash -euo pipefail -c "$commands" 2>&1) || { echo "$out"; exit 1; }
echo "$out"
# What the README says the examples show: the output read back, the frame received.
for expected in "DO1 1" "  CAN2  123   [4]  DE AD BE EF"; do
    grep -qxF -- "$expected" <<<"$out" || { echo "missing: $expected" >&2; exit 1; }
done
