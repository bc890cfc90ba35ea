#!/usr/bin/env bash
# Checks that the Windows libraries export the names (and portpages the ordinals) that
# the device installer looks up.
set -euo pipefail
x86=$1
x64=$2
fail=0

exports() { x86_64-w64-mingw32-objdump -p "$1" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk '/^[ \t]*\[ *[0-9]+\]/{print $NF}'; }
ordinal_of() {
    # prints "ordinal name" pairs from the export address table and name table
    x86_64-w64-mingw32-objdump -p "$1" | awk '
        /\[Ordinal\/Name Pointer\] Table/ {names=1; next}
        names && /^[ \t]*$/ {names=0}
        names { gsub(/[\[\]]/, ""); print $1 + base, $2 }
        /Ordinal Base/ { base=$NF }'
}

expect() {
    local dll=$1 want=$2
    local got
    got=$(exports "$dll" | tr '\n' ' ' | sed 's/ $//')
    if [ "$got" != "$want" ]; then
        echo "exports of $dll: '$got', expected '$want'"
        fail=1
    fi
}

for dll in "$x86/portpages/portpages32.dll" "$x64/portpages/portpages64.dll"; do
    expect "$dll" "LibMain MultiIOCardPropPageProvider ParallelPortPropPageProvider SerialPortPropPageProvider"
    got=$(ordinal_of "$dll" | tr '\n' ',')
    if [ "$got" != "1 LibMain,2 MultiIOCardPropPageProvider,3 ParallelPortPropPageProvider,4 SerialPortPropPageProvider," ]; then
        echo "ordinals of $dll: $got"
        fail=1
    fi
done
for dll in "$x86/buspages/buspages32.dll" "$x64/buspages/buspages64.dll"; do
    expect "$dll" "BusPropSheet LibMain"
done
[ -f "$x86/cardsvc/cardsvc.exe" ] || { echo "no cardsvc.exe"; fail=1; }
if [ "$fail" = 0 ]; then echo "exports: ok"; fi
exit "$fail"
