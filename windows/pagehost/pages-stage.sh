# shellcheck shell=bash disable=SC2154 # $root, $x86, $x64, $work, $sudo: set by windows/wine/ci-stage.sh
# The page libraries under Wine, sourced by windows/wine/ci-stage.sh while the stand-in driver and
# cardsvc.exe run (it uses that script's $root, $x86, $x64, $work, run, expect, winpath and
# ctl). pagehost.exe opens each device's sheet as the Device Manager does, under Xvfb:
# - the bus pages (64-bit and 32-bit host) are driven against the running service, and what
#   they applied is read back from the card;
# - the serial, parallel and card pages (both hosts) are driven and their effect read back
#   from the registry;
# - the serial port driver's interface mode of a multi-I/O port is set through the advanced
#   dialog and read back from the stand-in driver by the other host;
# - every page and dialog is pictured in English, German, Japanese, Arabic, Hebrew and Thai
#   (build/pages-screenshots/, the source of docs/screenshots/);
# - the text-fit check runs on every page and dialog opened in each language the libraries
#   carry, and on every dialog template of each language; texts that do not fit and
#   characters that their font cannot draw are listed in build/pages-fit.txt and fail the
#   stage (PAGES_FIT_STRICT=0: only listed); without the Thai font the check must fail.
# The devices are those krvsetup.exe wrote for the two cards: the I/O bus devices and the
# multi-I/O cards with their ports, whose COM numbers follow the first card's own ports.

pages_started=$(date +%s)
shots=$root/build/pages-screenshots
fit_report=$root/build/pages-fit.txt
rm -rf "$shots" && mkdir -p "$shots"
: >"$fit_report"

# ImageMagick itself: a machine may carry another program by the name convert.
if ! dpkg -s imagemagick >/dev/null 2>&1 || ! command -v Xvfb >/dev/null; then
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends \
        imagemagick xvfb xauth
fi

# A display of our own for the rest of the stage, stopped with it.
exec {display_fd}<> <(:)
Xvfb -displayfd "$display_fd" -screen 0 1280x1024x24 -nolisten tcp >"$work/xvfb.out" 2>&1 &
xvfb_pid=$!
pages_previous_trap=$(trap -p EXIT | sed -e "s/^trap -- '//" -e "s/' EXIT\$//")
pages_on_exit() { # stops the display, then runs the stage's own exit with the exit status
    local status=$?
    kill "$xvfb_pid" 2>/dev/null
    set +e # the exit status is handed on, not acted on
    (exit "$status")
    eval "$pages_previous_trap"
}
trap pages_on_exit EXIT
display=""
read -r -t 60 display <&"$display_fd" || true
exec {display_fd}>&-
if [ -z "$display" ]; then
    echo "wine stage: Xvfb did not start"
    exit 1
fi
export DISPLAY=":$display"

# The libraries where the installer puts them: each width in its own system folder.
cp "$x64/buspages/buspages64.dll" "$x64/portpages/portpages64.dll" \
    "$WINEPREFIX/drive_c/windows/system32/"
cp "$x86/buspages/buspages32.dll" "$x86/portpages/portpages32.dll" \
    "$WINEPREFIX/drive_c/windows/syswow64/"
# Without a window manager Wine draws the windows' frames and captions itself.
run pages-frames /usr/lib/wine/wine64 reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated \
    /d N /f

bus='RARUZOVA_ENUM\IOBUS\5&00000001&0'
card='PCI\VEN_4B52&DEV_3253&SUBSYS_00014B52&REV_01\4&2A6C0001&0&00E0'
serial0='KRVPCARD_ENUM\KRVPCARD_SERP&4B52&3253&00014B52\00E0&PORT0'
serial1='KRVPCARD_ENUM\KRVPCARD_SERP&4B52&3253&00014B52\00E0&PORT1'
parallel='KRVPCARD_ENUM\KRVPCARD_PARPECP&4B52&3253&00014B52\00E0&PORT2'

# host NAME BITS LOCALE STEP...: pagehost.exe of that width in that user language; exit 3
# (the steps passed, texts misfit) lists the misfits in the report, which fail the stage
# at its end (with PAGES_FIT_STRICT=0 they are only listed).
host() {
    local name=$1 bits=$2 locale=$3 rc=0
    shift 3
    local exe=$x64/windows/pagehost/pagehost.exe wine=/usr/lib/wine/wine64
    [ "$bits" = 32 ] && exe=$x86/windows/pagehost/pagehost.exe wine=wine
    run "$name" env LC_ALL="$locale" "$wine" "$exe" "$@" || rc=$?
    grep -F "misfit: " "$work/$name.out" | sed "s/^/$locale: /" >>"$fit_report" || true
    if [ "$rc" = 3 ]; then
        rc=0
    fi
    if [ "$rc" != 0 ]; then
        echo "wine stage: pagehost $name failed ($rc)"
        cat "$work/$name.out"
        return 1
    fi
}

# ---- The bus pages against the service and the card ----
# The 64-bit host: DO 2 powers up high, CAN 2 terminates.
ctl mem-read 1 0x2034
expect ctl-mem-read "0x00002034: 0x00000000"
host bus64 64 en_US.UTF-8 "$bus" expect 1100 "DI 1" select 1100 9 expect 1100 "DO 2" \
    expect-checked 1103 check 1102 apply page 2 select 1110 1 expect 1110 "CAN 2" \
    check 1112 apply ok
expect bus64 "pagehost: apply ok"
# The 32-bit host: DO 3 too, and CAN 1; what the first sheet applied is read back, and
# CAN 2 keeps its termination when CAN 1's is set.
host bus32 32 en_US.UTF-8 "$bus" select 1100 9 expect-checked 1102 select 1100 10 check 1102 \
    apply page 2 select 1110 1 expect-checked 1112 select 1110 0 check 1112 apply ok
expect bus32 "pagehost: apply ok"
ctl mem-read 1 0x2034
expect ctl-mem-read "0x00002034: 0x00000600"
ctl mem-read 1 0x3018
expect ctl-mem-read "0x00003018: 0x00000003"

# ---- The port pages and the registry ----
ports_key='HKLM\Software\Microsoft\Windows NT\CurrentVersion\Ports'
reg_value() { # KEY VALUE: the data of a value as reg query prints it
    run reg-query /usr/lib/wine/wine64 reg query "$1" /v "$2" || true
    awk -v v="$2" '$1 == v { print $NF }' "$work/reg-query.out"
}
# A "Ports" value of the profile: Windows keeps the section in this registry key; Wine
# writes it to win.ini (a deviation, see windows/pagehost/README.md).
profile_port() {
    local v
    v=$(reg_value "$ports_key" "$1")
    [ -n "$v" ] || v=$(tr -d '\r' <"$WINEPREFIX/drive_c/windows/win.ini" |
        awk -F= -v k="$1" '/^\[/ { s = ($0 == "[Ports]") } s && $1 == k { print $2 }')
    echo "$v"
}
# The page writes the settings as "baud,parity,data,stop" and the flow control, a space
# for none.
host serial64 64 en_US.UTF-8 "$serial0" select 841 16 expect 841 115200 select 843 0 apply ok
[ "$(profile_port COM7:)" = "115200,e,8,1 " ] ||
    { echo "wine stage: the serial page wrote COM7: as '$(profile_port COM7:)'"; exit 1; }
host serial32 32 en_US.UTF-8 "$serial1" select 844 2 expect 844 2 apply ok
[ "$(profile_port COM8:)" = "9600,n,8,2  " ] ||
    { echo "wine stage: the serial page wrote COM8: as '$(profile_port COM8:)'"; exit 1; }
# The interface of COM8 (RS-422 and RS-485, termination and carrier sense in RS-485) from
# the port's driver: RS-485 terminated, set by one host and read back by the other. The COM
# number list shows the claims the setup tool wrote: the port's own number and the others
# in use.
host interface64 64 en_US.UTF-8 "$serial1" press 840 dialog expect 846 COM8 expect 312 RS-422 \
    expect-unchecked 314 select 312 1 check 314 close 1 ok
host interface32 32 en_US.UTF-8 "$serial1" press 840 dialog expect 312 RS-485 \
    expect-checked 314 select 846 6 expect 846 "COM7 (in use)" close 2 cancel
# Legacy detection is the parallel port driver's parameter.
host parallel32 32 en_US.UTF-8 "$parallel" check 1037 apply ok
[ "$(reg_value 'HKLM\SYSTEM\CurrentControlSet\Services\Parport\Parameters' \
    ParEnableLegacyZip)" = 0x1 ] ||
    { echo "wine stage: the parallel page did not enable legacy detection"; exit 1; }
params='HKLM\SYSTEM\CurrentControlSet\Enum\'$serial1'\Device Parameters'
host card64 64 en_US.UTF-8 "$card" select 301 1 expect 301 "COM8 (port2)" uncheck 1039 \
    press 1041 ok
[ "$(reg_value "$params" EnableLargeFifo)" = 0x0 ] ||
    { echo "wine stage: the card page did not turn the large FIFO of COM8 off"; exit 1; }
echo "wine stage: the pages applied what they were driven to, on the card and in the registry"

# ---- Pictures and the text-fit check in every language ----
# LANGID  locale of the user, for each language the port pages carry.
languages="1033:en_US 1031:de_DE 1041:ja_JP 1025:ar_SA 29:sv_SE 1028:zh_TW 1029:cs_CZ
1030:da_DK 1032:el_GR 1035:fi_FI 1036:fr_FR 1037:he_IL 1038:hu_HU 1040:it_IT 1042:ko_KR
1043:nl_NL 1044:nb_NO 1045:pl_PL 1046:pt_BR 1049:ru_RU 1051:sk_SK 1054:th_TH 1055:tr_TR
2052:zh_CN 2057:en_GB 2068:nn_NO 2070:pt_PT 3082:es_ES 3084:fr_CA 4105:en_CA"
pictured="1033 1031 1041 1025 1037 1054"
for entry in $languages; do
    id=${entry%%:*} locale=${entry#*:}.UTF-8 tag=${entry#*:}
    pictured_now=0
    case " $pictured " in *" $id "*) pictured_now=1 ;; esac
    shot() { # the step that pictures the sheet or dialog into FILE, in pictured languages
        [ "$pictured_now" = 1 ] && echo shot "$(winpath "$work/$tag-$1.bmp")"
    }
    # shellcheck disable=SC2046
    if [ "$pictured_now" = 1 ]; then # the bus pages carry English only: pictured there
        host "fit-bus-$tag" 64 "$locale" "$bus" $(shot dio) fit page 2 $(shot can) fit
    fi
    # shellcheck disable=SC2046
    host "fit-serial-$tag" 64 "$locale" "$serial0" $(shot serial) fit press 840 \
        dialog $(shot advanced) fit close 2
    # shellcheck disable=SC2046
    host "fit-parallel-$tag" 64 "$locale" "$parallel" $(shot parallel) fit
    # shellcheck disable=SC2046
    host "fit-card-$tag" 64 "$locale" "$card" $(shot card) fit
    if ! grep -q "user interface language $id\$" "$work/fit-card-$tag.out"; then
        # Wine has no user interface language of its own for a neutral id (Swedish): the
        # pages then show its country's, which the resources give from the neutral one.
        grep "user interface language" "$work/fit-card-$tag.out"
    fi
done
# The glyph check itself: with the Thai font hidden from Wine, the Thai page's digits and
# parentheses have no glyph in the font Wine then takes, and the check must say so.
cat >"$work/no-thai-font.conf" <<'END'
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <include ignore_missing="yes">/etc/fonts/fonts.conf</include>
  <selectfont><rejectfont><glob>/usr/share/fonts/truetype/tlwg/*</glob></rejectfont></selectfont>
</fontconfig>
END
rc=0
run fit-no-thai-font env FONTCONFIG_FILE="$work/no-thai-font.conf" LC_ALL=th_TH.UTF-8 \
    /usr/lib/wine/wine64 "$x64/windows/pagehost/pagehost.exe" "$parallel" fit || rc=$?
if [ "$rc" != 3 ] || ! grep -q "misfit: .*no glyph in .* U+0028" "$work/fit-no-thai-font.out"; then
    echo "wine stage: the glyph check passed Thai without its font ($rc)"
    cat "$work/fit-no-thai-font.out"
    exit 1
fi
echo "wine stage: the glyph check fails Thai without its font"
for bits in 64 32; do
    exe=$x64/windows/pagehost/pagehost.exe wine=/usr/lib/wine/wine64
    [ "$bits" = 32 ] && exe=$x86/windows/pagehost/pagehost.exe wine=wine
    for lib in portpages buspages; do
        rc=0
        run "templates-$lib$bits" "$wine" "$exe" templates "$lib$bits.dll" || rc=$?
        grep -F "misfit: " "$work/templates-$lib$bits.out" | sed "s/^/templates: /" \
            >>"$fit_report" || true
        grep "^templates: .*dialogs not created" "$work/templates-$lib$bits.out"
        [ "$rc" = 0 ] || [ "$rc" = 3 ] || { cat "$work/templates-$lib$bits.out"; exit 1; }
    done
done
for bmp in "$work"/*.bmp; do
    convert "$bmp" -strip "PNG8:$shots/$(basename "${bmp%.bmp}").png"
done
misfits=$(grep -c . "$fit_report" || true)
echo "wine stage: pages pictured in $shots ($(find "$shots" -name '*.png' | wc -l) pictures)"
echo "wine stage: text-fit check: $misfits misfits (listed in $fit_report)"
if [ "$misfits" != 0 ]; then
    sed 's/^\([^:]*\): misfit: \("[^"]*"\) control \([0-9-]*\).*/\1 \2 \3/' "$fit_report" |
        sort | uniq -c | sort -rn | head -40
fi
if [ "${PAGES_FIT_STRICT:-1}" != 0 ] && [ "$misfits" != 0 ]; then
    echo "wine stage: texts do not fit their controls (PAGES_FIT_STRICT=0 only lists them)"
    exit 1
fi
kill "$xvfb_pid" 2>/dev/null || true
wait "$xvfb_pid" 2>/dev/null || true
# shellcheck disable=SC2064
trap "$pages_previous_trap" EXIT
echo "wine stage: pages in $(($(date +%s) - pages_started)) s"
