#!/usr/bin/env bash
# The Wine stage of CI: the Windows binaries on a fresh Wine prefix, end to end. Installs
# Wine, Xvfb and the fonts (if missing), builds the two Windows presets, makes a new prefix,
# installs the stand-in driver krvioctl.sys with one card and then two through krvsetup.exe,
# drives the cards through krvctl.exe and the serial ports through krvprobe.exe, installs
# and starts cardsvc.exe through its own verbs (checking their console lines), and checks
# that the service finds the cards, answers a client over its pipes and reaches the
# driver. Prints the driver's request rates, the time the service took to list the cards
# and the rate of the running service's requests (docs/wine.md). Then runs the system
# tests built for Windows (windows/wine/tests-stage.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

sudo=""
[ "$(id -u)" = 0 ] || sudo=sudo
# The fonts: Noto for the scripts of the pages' languages, CJK among them; Loma for Thai,
# whose Noto face has no Latin letters, digits or parentheses (the Thai texts carry them).
packages="wine wine64 wine32:i386 xvfb xauth fonts-noto-core fonts-noto-cjk fonts-tlwg-loma-ttf"
# shellcheck disable=SC2086
if ! dpkg -s $packages >/dev/null 2>&1; then
    export DEBIAN_FRONTEND=noninteractive
    $sudo dpkg --add-architecture i386
    $sudo apt-get update
    # shellcheck disable=SC2086
    $sudo apt-get install -y --no-install-recommends $packages
fi

jobs=$(nproc)
for preset in windows-x86 windows-x64; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
done
x86=$root/build/windows-x86
x64=$root/build/windows-x64

# The work folder (the prefix and the programs' output): WINE_STAGE_WORK, which must not
# exist yet so that the prefix is a fresh one, or a new temporary folder.
if [ -n "${WINE_STAGE_WORK:-}" ]; then
    work=$WINE_STAGE_WORK
    mkdir "$work" || { echo "wine stage: WINE_STAGE_WORK=$work must be a new folder" >&2; exit 2; }
else
    work=$(mktemp -d /tmp/wine-stage.XXXXXX)
fi
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
started=$(date +%s)
program="$WINEPREFIX/drive_c/Program Files (x86)/KARVO/IoExpansionCard"
finish() {
    status=$?
    wineserver -k >/dev/null 2>&1 || true
    if [ "$status" != 0 ]; then
        echo "wine stage: FAILED; the prefix and the programs' output are kept in $work"
        for f in "$work"/*.out; do
            [ -e "$f" ] && { echo "--- $f"; tr -d '\r' <"$f"; }
        done
        log="$program/pcie_io_card_log.txt"
        [ -e "$log" ] && { echo "--- the service's log (last 60 lines)"; tail -60 "$log"; }
    else
        rm -rf "$work"
    fi
    echo "wine stage: $(($(date +%s) - started)) s"
    exit "$status"
}
trap finish EXIT

# Milliseconds since a time of `date +%s%N`.
since() { echo $((($(date +%s%N) - $1) / 1000000)); }

# A Windows path of a file of this machine, on Wine's drive Z:.
winpath() { printf 'Z:%s' "$(printf '%s' "$1" | tr / '\\')"; }

# Runs a Windows program with its output in $work/NAME.out (a file, never a pipe: Wine's
# console then behaves as a redirected one), without carriage returns.
run() {
    local name=$1
    shift
    local rc=0
    "$@" >"$work/$name.raw" 2>&1 </dev/null || rc=$?
    tr -d '\r' <"$work/$name.raw" >"$work/$name.out"
    rm -f "$work/$name.raw"
    return "$rc"
}

# Each line must be in the output, exactly.
expect() {
    local name=$1
    shift
    for line in "$@"; do
        if ! grep -Fxq -- "$line" "$work/$name.out"; then
            echo "wine stage: $name did not print: '$line'"
            return 1
        fi
    done
    echo "wine stage: $name ok"
}

# The prefix, with the one persistent server that every later program shares: the boot's
# server must end before the persistent one starts, and one trivial program then starts
# the session's system services.
t=$(date +%s%N)
run boot wineboot -i
wineserver -w
wineserver -p
run first wine cmd /c exit
echo "wine stage: prefix in $(since "$t") ms"

# The driver from a 64-bit process, so that the 64-bit device host loads it.
run setup /usr/lib/wine/wine64 "$x64/windows/krvioctl/krvsetup.exe" install \
    "$(winpath "$root/sim/cards/default.json")"
expect setup "krvsetup: card 1 channel 1 is COM3 (\\Device\\KRVSerial0)" \
    "krvsetup: card 1 channel 4 is COM6 (\\Device\\KRVSerial3)" \
    "krvsetup: card 1 bus device RARUZOVA_ENUM\\IOBUS\\5&00000001&0" \
    "krvsetup: card 1 multi-I/O port 0 is COM7 (\\Device\\KRVPSerial0)" \
    "krvsetup: card 1 multi-I/O port 2 is LPT1 (\\Device\\KRVPParallel0)" \
    "krvsetup: program folder C:\\Program Files (x86)\\KARVO\\IoExpansionCard" \
    "krvsetup: driver started"
run probe-driver wine "$x86/windows/setup/krvprobe.exe" driver 2
expect probe-driver "krvprobe: driver cards 1 version krvioctl 1.0.0"
grep -F "requests per second" "$work/probe-driver.out"
# A second card, as after fitting one more: the driver restarts with both, and the
# new card's ports take the numbers after those of the first card and its multi-I/O card.
card=$(winpath "$root/sim/cards/default.json")
run setup2 /usr/lib/wine/wine64 "$x64/windows/krvioctl/krvsetup.exe" install "$card" "$card"
expect setup2 "krvsetup: driver stopped" \
    "krvsetup: card 1 channel 1 is COM3 (\\Device\\KRVSerial0)" \
    "krvsetup: card 2 channel 1 is COM9 (\\Device\\KRVSerial4)" \
    "krvsetup: card 2 channel 4 is COM12 (\\Device\\KRVSerial7)" \
    "krvsetup: card 2 multi-I/O port 1 is COM14 (\\Device\\KRVPSerial3)" \
    "krvsetup: card 2 multi-I/O port 2 is LPT2 (\\Device\\KRVPParallel1)" "krvsetup: driver started"
# A port renamed by its user (as the port's property page does it) keeps its name at the
# next installation, and the driver gives it that DOS name.
run rename /usr/lib/wine/wine64 reg add \
    'HKLM\SYSTEM\CurrentControlSet\Enum\RARUZOVA_ENUM\RARUZOVA_COM\5&00000001&0&PORT0002\Device Parameters' \
    /v PortName /d COM20 /f
run setup3 /usr/lib/wine/wine64 "$x64/windows/krvioctl/krvsetup.exe" install "$card" "$card"
expect setup3 "krvsetup: card 1 channel 2 is COM20 (\\Device\\KRVSerial1)" \
    "krvsetup: card 2 channel 1 is COM9 (\\Device\\KRVSerial4)" "krvsetup: driver started"
# The control interface over the driver's private request: the cards as the driver built
# them, inputs driven from outside, and a fault that fails a request.
ctl() { run "ctl-$1" /usr/lib/wine/wine64 "$x64/windows/krvctl/krvctl.exe" "$@"; }
ctl list
expect ctl-list "card 2: Card2, 7 channels, chain 63 words, 0 events queued, 0 accesses unanswered, lock recovered 0 times" \
    "  channel 6 spi    mem 0x3000..0x3300"
ctl set-inputs 1 5 0x05 0x0F
ctl mem-read 1 0x2000
expect ctl-mem-read "0x00002000: 0x00000005"
ctl fail-nth 1 1167
run probe-failed wine "$x86/windows/setup/krvprobe.exe" driver 0 || true
expect probe-failed "krvprobe: the driver does not answer: error 1167"
ctl counters
expect ctl-counters "PCIEIO_GetCardCount      1 (1 failed)"
ctl clear-faults
# The serial ports by their DOS names, one user at a time, their interface mode kept.
run probe-ports wine "$x86/windows/setup/krvprobe.exe" ports
expect probe-ports "krvprobe: 8 ports, 0 failed"
grep -q '^krvprobe: COM20 (\\Device\\KRVSerial1) ' "$work/probe-ports.out"

# The service, installed from its program folder through its own verbs. Under Wine each
# verb first waits about 10 s for the service dispatcher to fail (1063).
cp "$x86/cardsvc/cardsvc.exe" "$program/"
svc() { (cd "$program" && run "$1" wine cardsvc.exe "$1"); }
svc install
expect install "install io expansion service" "#INFO  : install service ok "
svc start
expect start "#INFO  : service start success"
# A client of the pipes sees the card the service discovered through the driver.
run probe-service wine "$x86/windows/setup/krvprobe.exe" service 60000 2
if ! grep -Eq '^krvprobe: service cards 2 driver version krvioctl 1\.0\.0 after [0-9.]+ s$' \
    "$work/probe-service.out"; then
    echo "wine stage: the service did not list the two cards"
    exit 1
fi
cat "$work/probe-service.out"
# Every reply of a CAN send within the client's own wait, each a round trip of the service's
# requests to the device host.
run probe-can wine "$x86/windows/setup/krvprobe.exe" can-send 100
cat "$work/probe-can.out"
# The service's own traffic reaches the driver: discovery's reads and the card threads'
# event polls, at a rate taken between here and after the next verb.
ctl counters
mv "$work/ctl-counters.out" "$work/ctl-counters-1.out"
t=$(date +%s%N)
svc status
expect status "#INFO  : status is SERVICE_RUNNING"
ctl counters
total() { awk '$1 == "total" { print $2 }' "$1"; }
polls=$(awk '$1 == "PCIEIO_PopEventHeader" { print $2 }' "$work/ctl-counters.out")
reads=$(awk '$1 == "PCIEIO_MemoryRead" { print $2 }' "$work/ctl-counters.out")
if [ "${polls:-0}" -eq 0 ] || [ "${reads:-0}" -eq 0 ]; then
    echo "wine stage: the service's requests did not reach the driver"
    exit 1
fi
echo "wine stage: the running service makes $((($(total "$work/ctl-counters.out") - \
    $(total "$work/ctl-counters-1.out")) * 1000 / $(since "$t"))) driver requests per second"
source "$root/windows/pagehost/pages-stage.sh" # the page libraries, while the service runs
# The install path, read by the 32-bit service where the 64-bit setup wrote it.
svc startap
expect startap "Create process succeed!"
svc stop
expect stop "#INFO  : stop service ok "
svc remove
expect remove "#INFO  : service already stop" "#INFO  : remove service ok "
# The control tool stops the driver as the daemon's stops the virtual card: the control
# device is gone when it returns.
ctl stop
run probe-gone wine "$x86/windows/setup/krvprobe.exe" driver 0 || true
expect probe-gone "krvprobe: the driver does not open: error 2"
run unsetup /usr/lib/wine/wine64 "$x64/windows/krvioctl/krvsetup.exe" remove
expect unsetup "krvsetup: driver service removed"
# The system tests built for Windows, on the machine without the card's software: each
# test installs what it needs and removes it again.
source "$root/windows/wine/tests-stage.sh"
