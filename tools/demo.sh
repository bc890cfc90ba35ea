#!/usr/bin/env bash
# The first run: the virtual card on the default machine root, the service installed and
# started on it, and the card at work through cardctl. The system is left running.
#   tools/demo.sh            (after: cmake --preset linux && cmake --build --preset linux)
# BUILD names another build folder (default build/linux).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$src/build/linux}
cardsim=$build/sim/cardsim
cardsvc=$build/cardsvc/cardsvc
cardctl=$build/tools/cardctl
for program in "$cardsim" "$cardsvc" "$cardctl"; do
    if [ ! -x "$program" ]; then
        echo "demo: $program is not built; build first:" >&2
        echo "  cmake --preset linux && cmake --build --preset linux" >&2
        exit 1
    fi
done

step() { printf '\n== %s\n' "$*"; }

step "the virtual card"
if "$cardsim" ctl list >/dev/null 2>&1; then
    echo "cardsim already serves this machine root"
else
    "$cardsim" --card "$src/sim/cards/default.json" --detach
fi

step "the service: install and start"
"$cardsvc" install
"$cardsvc" start

# The service lists the card once its start-up and discovery are done.
cards=0
for _ in $(seq 1 300); do
    status=$("$cardctl" --json status 2>/dev/null || true)
    case $status in *'"cards":0'* | '') ;; *'"started":true'*) cards=1; break ;; esac
    sleep 0.1
done
if [ "$cards" != 1 ]; then
    echo "demo: the service did not list the card within 30 s:" >&2
    "$cardctl" status >&2 || true
    exit 1
fi
"$cardctl" status

step "cardctl cards"
"$cardctl" cards

step "an output, set and read back from the card"
for value in 1 0 1; do
    "$cardctl" dio set DO1 "$value"
    echo "set DO1 $value -> read back: $("$cardctl" dio get DO1)"
done

step "a CAN frame from CAN1 to CAN2 at 500 kbit/s"
"$cardctl" can bitrate CAN1 500k
"$cardctl" can bitrate CAN2 500k
dump_out=$(mktemp)
dump_err=$(mktemp)
trap 'rm -f "$dump_out" "$dump_err"' EXIT
"$cardctl" can dump CAN2 -n 1 -T 10000 >"$dump_out" 2>"$dump_err" &
dump=$!
for _ in $(seq 1 300); do
    grep -q listening "$dump_err" && break
    kill -0 "$dump" 2>/dev/null || break
    sleep 0.1
done
echo "cardctl can send CAN1 123#DEADBEEF"
"$cardctl" can send CAN1 123#DEADBEEF
if wait "$dump" && [ -s "$dump_out" ]; then
    echo "CAN2 received:"
    cat "$dump_out"
else
    echo "demo: CAN2 received nothing:" >&2
    cat "$dump_err" >&2
    exit 1
fi

root=$("$cardctl" --json status | sed -n 's/.*"root":"\([^"]*\)".*/\1/p')
step "the system keeps running on the machine root $root"
echo "Try: $cardctl --help"
echo "Stop it with: WINSIM_ROOT=$root $cardsvc stop && WINSIM_ROOT=$root $cardsim ctl stop"
