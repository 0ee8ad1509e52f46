#!/usr/bin/env bash
# The portable Linux archive, unpacked and installed as a user would, into a
# temporary home that already holds a plug-in and a program of the user's
# own: install.sh puts the bundles, the factory presets and the Standalone in
# place, the host test loads the bundles from ~/.vst3 and ~/.lv2 and the
# presets from ~/.vst3/presets/morvelda3/Vask Grun, installing again over them
# works, and uninstall.sh leaves the home as it was. The glibc version the
# archive's README and the project README name is the highest the binaries
# need.
#
#   archive_installs_and_uninstalls.sh <.tar.gz> <version> <host test program> <project README.md>
set -euo pipefail
archive=$1 version=$2 host_tests=$3 project_readme=$4

fail () {
    echo "FAILED: $*" >&2
    exit 1
}

[ -f "$archive" ] || fail "no $archive: scripts/package makes it"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
home="$work/home"
mkdir -p "$home/.vst3/Other.vst3" "$home/.local/bin"
echo "someone else's plug-in" > "$home/.vst3/Other.vst3/file"
echo "#!/bin/sh" > "$home/.local/bin/own-tool"
snapshot () { (cd "$home" && find . | sort); }
before=$(snapshot)

tar -xzf "$archive" -C "$work"
folder="$work/VaskGrun-$version-linux-x86_64"
[ -x "$folder/install.sh" ] && [ -x "$folder/uninstall.sh" ] || fail "the archive has no install.sh and uninstall.sh in VaskGrun-$version-linux-x86_64/"

echo "== glibc"
needed=$(find "$folder" -type f \( -name "*.so" -o -name vaskgrun \) -print0 | xargs -0 objdump -T |
             grep -o "GLIBC_[0-9.]*" | sed "s/GLIBC_//" | sort -u -V | tail -1)
echo "the binaries need glibc $needed"
says () { tr -s "[:space:]" " " < "$1" | grep -q -F "$2"; } # across line breaks
says "$folder/README.txt" "glibc $needed or newer" || fail "the archive's README.txt does not say glibc $needed"
says "$project_readme" "glibc $needed or newer" || fail "README.md does not say glibc $needed"

echo "== install.sh"
(unset XDG_DATA_HOME; HOME=$home "$folder/install.sh") || fail "install.sh failed"
vst3="$home/.vst3/Vask Grun.vst3"
lv2="$home/.lv2/Vask Grun.lv2"
presets="$home/.vst3/presets/morvelda3/Vask Grun"
for path in "$vst3/Contents/x86_64-linux/Vask Grun.so" "$lv2/libVask Grun.so" "$home/.local/bin/vaskgrun" "$presets/Classic Fuzz.vstpreset" \
            "$home/.local/share/applications/vaskgrun.desktop" "$home/.local/share/icons/hicolor/256x256/apps/vaskgrun.png"; do
    [ -e "$path" ] || fail "install.sh did not put $path in place"
done
[ -x "$home/.local/bin/vaskgrun" ] || fail "the Standalone is not executable"
grep -q -F "Exec=\"$home/.local/bin/vaskgrun\"" "$home/.local/share/applications/vaskgrun.desktop" ||
    fail "the menu entry does not start the installed Standalone"
if ldd "$home/.local/bin/vaskgrun" | grep -q "not found"; then
    fail "the Standalone links a library that is not found"
fi

echo "== the host test, with the installed bundles"
HOME=$home VASKGRUN_TEST_VST3_BUNDLE="$vst3" VASKGRUN_TEST_LV2_BUNDLE="$lv2" VASKGRUN_TEST_VST3_PRESETS="$presets" \
    "$host_tests" --gtest_filter='Vst3Host.*:Lv2Host.*:-*InAWindow*' --gtest_brief=1 ||
    fail "the host test failed on the installed bundles"

echo "== install.sh over an installed copy"
touch "$vst3/Contents/left-from-an-older-version"
(unset XDG_DATA_HOME; HOME=$home "$folder/install.sh" > /dev/null) || fail "installing again failed"
[ ! -e "$vst3/Contents/left-from-an-older-version" ] || fail "installing again kept a file of the older bundle"
[ -e "$vst3/Contents/x86_64-linux/Vask Grun.so" ] || fail "installing again lost the VST3"

echo "== uninstall.sh"
# A preset the user saved beside the factory ones stays, with its folders.
echo "mine" > "$presets/My Own.vstpreset"
(unset XDG_DATA_HOME; HOME=$home "$folder/uninstall.sh") || fail "uninstall.sh failed"
[ "$(ls "$presets")" = "My Own.vstpreset" ] || fail "uninstall.sh left these presets: $(ls "$presets")"
# Without it, running uninstall.sh once more also takes the empty folders.
rm "$presets/My Own.vstpreset"
(unset XDG_DATA_HOME; HOME=$home "$folder/uninstall.sh") || fail "uninstall.sh failed a second time"
after=$(snapshot)
[ "$before" = "$after" ] || fail "the home is not as it was: $(diff <(echo "$before") <(echo "$after") || true)"
echo "the archive installs, works, installs again and uninstalls cleanly"
