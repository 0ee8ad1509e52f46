#!/usr/bin/env bash
# The Windows installer under Wine, without a display, in a Wine prefix of
# its own (made fresh each run):
#   1. an earlier version (made here from the same installer script, with a
#      file the new version does not have) installs silently;
#   2. the installer under test installs silently over it: the older file is
#      gone, one uninstall entry with our name, version, publisher, size and
#      uninstall string, the factory presets (those of FactoryPresets.h) in
#      %PROGRAMDATA%\VST3 Presets\morvelda3\Vask Grun;
#   3. the Windows test host loads the VST3 from
#      C:\Program Files\Common Files\VST3 and passes its checks there;
#   4. installing again over it works;
#   5. the silent uninstaller leaves no file of ours (presets and their
#      folders included) and no uninstall key.
#
#   installer_under_wine.sh <installer.exe> <version> <test host .exe> <installer.nsi> <LICENSE> <wine prefix> <FactoryPresets.h>
set -euo pipefail
installer=$1 version=$2 test_host=$3 script=$4 licence=$5 prefix=$6 preset_table=$7

fail () {
    echo "FAILED: $*" >&2
    exit 1
}

[ -f "$installer" ] || fail "no $installer: scripts/package makes it"

export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
work=$(mktemp -d)
cleanup () {
    wineserver -k 2> /dev/null || true
    rm -rf "$work" "$prefix"
}
trap cleanup EXIT
rm -rf "$prefix"

key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\VaskGrun'
vst3_folder="$prefix/drive_c/Program Files/Common Files/VST3"
bundle="$vst3_folder/Vask Grun.vst3"
install_folder="$prefix/drive_c/Program Files/Vask Grun"
presets_parent="$prefix/drive_c/ProgramData/VST3 Presets"
presets_folder="$presets_parent/morvelda3/Vask Grun"
expected_presets=$(sed -n 's/^ *{ "\([^"]*\)", .*/\1.vstpreset/p' "$preset_table" | sort)
[ -n "$expected_presets" ] || fail "no presets read from $preset_table"

run () {
    wine "$@" || return $?
    wineserver -w # an uninstaller hands over to a copy of itself and returns at once
}

registry_value () {
    wine reg query "$key" /v "$1" 2> /dev/null | tr -d '\r' | awk -v name="$1" '$1 == name { $1 = ""; $2 = ""; sub(/^ +/, ""); print }'
}

uninstall_entries () {
    wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2> /dev/null | tr -d '\r' |
        grep -c "DisplayName.*REG_SZ.*Vask Grun$" || true
}

echo "== 1. an earlier version"
mkdir -p "$work/Vask Grun.vst3/Contents/x86_64-win"
echo "old" > "$work/Vask Grun.vst3/Contents/x86_64-win/Vask Grun.vst3"
echo "only in the old version" > "$work/Vask Grun.vst3/Contents/x86_64-win/old-only.txt"
makensis -V1 -DVERSION=0.9.0 -DBUNDLE="$work/Vask Grun.vst3" -DLICENSE_FILE="$licence" \
         -DNOTICES_FILE="$licence" -DOUTFILE="$work/VaskGrun-0.9.0-windows-x64-setup.exe" "$script"
run "$work/VaskGrun-0.9.0-windows-x64-setup.exe" /S || fail "the earlier version did not install"
[ "$(registry_value DisplayVersion)" = "0.9.0" ] || fail "the earlier version registered no uninstall entry"

echo "== 2. this version over it"
run "$installer" /S || fail "the installer failed"
[ -f "$bundle/Contents/x86_64-win/Vask Grun.vst3" ] || fail "no module in $bundle"
[ ! -e "$bundle/Contents/x86_64-win/old-only.txt" ] || fail "a file of the earlier version stayed"
[ "$(registry_value DisplayName)" = "Vask Grun" ] || fail "DisplayName is '$(registry_value DisplayName)'"
[ "$(registry_value DisplayVersion)" = "$version" ] || fail "DisplayVersion is '$(registry_value DisplayVersion)', not $version"
[ "$(registry_value Publisher)" = "morvelda3" ] || fail "Publisher is '$(registry_value Publisher)'"
size=$(registry_value EstimatedSize)
[ -n "$size" ] && [ $((size)) -gt 1000 ] || fail "EstimatedSize is '$size' (KiB), not the module's size"
uninstaller=$(registry_value UninstallString)
[ "$uninstaller" = '"C:\Program Files\Vask Grun\Uninstall.exe"' ] || fail "UninstallString is '$uninstaller'"
[ -f "$install_folder/Uninstall.exe" ] && [ -f "$install_folder/LICENSE.txt" ] || fail "no uninstaller and licence in $install_folder"
[ "$(uninstall_entries)" = 1 ] || fail "$(uninstall_entries) uninstall entries named Vask Grun, not one"
installed_presets=$(ls "$presets_folder" 2> /dev/null | sort)
[ "$installed_presets" = "$expected_presets" ] || fail "presets in $presets_folder: '$installed_presets', expected '$expected_presets'"
for preset in "$presets_folder"/*.vstpreset; do
    [ "$(head -c 4 "$preset")" = "VST3" ] || fail "$preset is no VST 3 preset file"
done
echo "factory presets: $(echo $installed_presets)"
echo "uninstall entry:"
wine reg query "$key" | tr -d '\r' | sed '/^$/d'

echo "== 3. the test host loads it from the VST3 folder"
wine "$test_host" 'C:\Program Files\Common Files\VST3\Vask Grun.vst3' > "$work/host.log" 2>&1 || { cat "$work/host.log"; fail "the test host failed on the installed module"; }
grep -q "all checks passed" "$work/host.log" || { cat "$work/host.log"; fail "the test host did not pass"; }
echo "the test host: $(tail -1 "$work/host.log")"

echo "== 4. installing again"
run "$installer" /S || fail "installing again failed"
[ -f "$bundle/Contents/x86_64-win/Vask Grun.vst3" ] && [ "$(registry_value DisplayVersion)" = "$version" ] &&
    [ "$(uninstall_entries)" = 1 ] || fail "installing again did not leave one working installation"

echo "== 5. silent uninstall"
run 'C:\Program Files\Vask Grun\Uninstall.exe' /S || fail "the uninstaller failed"
[ ! -e "$bundle" ] || fail "$bundle is left"
[ ! -e "$install_folder" ] || fail "$install_folder is left: $(ls "$install_folder")"
[ ! -e "$presets_parent" ] || fail "$presets_parent is left: $(find "$presets_parent")"
if wine reg query "$key" > /dev/null 2>&1; then
    fail "the uninstall key is left"
fi
left=$(find "$prefix/drive_c" -iname "*vask*grun*" 2> /dev/null)
[ -z "$left" ] || fail "left after uninstalling: $left"
echo "the installer installs, upgrades, reinstalls and uninstalls cleanly"
