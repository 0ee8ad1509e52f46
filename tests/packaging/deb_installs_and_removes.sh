#!/usr/bin/env bash
# The Debian package as Debian and a user see it. lintian reports no error.
# dpkg installs it into a scratch root with a database of its own (so neither
# the machine nor any other test sees it): the host test loads the VST3 from
# <root>/usr/lib/vst3, the LV2 from <root>/usr/lib/lv2 and the factory presets
# from <root>/usr/share/vst3/presets/morvelda3/Vask Grun, lilv finds the LV2
# there with its version, vaskgrun-render runs and tells its version, and its
# man page reads. dpkg --purge then leaves nothing behind.
#
#   deb_installs_and_removes.sh <.deb> <version> <host test program> <python> <lv2 version check> <LV2 URI>
set -euo pipefail
deb=$1 version=$2 host_tests=$3 python=$4 lv2_check=$5 uri=$6

fail () {
    echo "FAILED: $*" >&2
    exit 1
}

[ -f "$deb" ] || fail "no $deb: scripts/package makes it"

echo "== lintian"
lintian --fail-on error --tag-display-limit 0 --info "$deb" || fail "lintian reports errors"

root=$(mktemp -d)
home=$(mktemp -d)
trap 'rm -rf "$root" "$home"' EXIT
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
# The package's dependencies are on the machine itself, not in the scratch
# root; a machine that leaves out man pages or documentation (path-exclude in
# dpkg.cfg.d, as container images do) must still install all of ours here.
dpkg_root=(dpkg --root="$root" --force-depends --path-include="/*")

echo "== dpkg -i"
"${dpkg_root[@]}" -i "$deb"
installed=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Version}' vask-grun)
[ "$installed" = "$version" ] || fail "dpkg knows version '$installed', not $version"

vst3="$root/usr/lib/vst3/Vask Grun.vst3"
lv2="$root/usr/lib/lv2/Vask Grun.lv2"
for path in "$vst3/Contents/x86_64-linux/Vask Grun.so" "$lv2/libVask Grun.so" "$lv2/manifest.ttl" \
            "$root/usr/bin/vaskgrun" "$root/usr/bin/vaskgrun-render" \
            "$root/usr/share/applications/vaskgrun.desktop" "$root/usr/share/icons/hicolor/256x256/apps/vaskgrun.png" \
            "$root/usr/share/doc/vask-grun/copyright" "$root/usr/share/vst3/presets/morvelda3/Vask Grun/Classic Fuzz.vstpreset"; do
    [ -e "$path" ] || fail "the package did not install $path"
done

# Every library the binaries link is found on this machine: the computed
# dependencies cover them.
for binary in "$root/usr/bin/vaskgrun" "$root/usr/bin/vaskgrun-render" "$vst3/Contents/x86_64-linux/Vask Grun.so" "$lv2/libVask Grun.so"; do
    if ldd "$binary" | grep -q "not found"; then
        fail "$binary links a library that is not found: $(ldd "$binary" | grep "not found")"
    fi
done

echo "== the host test, with the installed bundles"
HOME=$home VASKGRUN_TEST_VST3_BUNDLE="$vst3" VASKGRUN_TEST_LV2_BUNDLE="$lv2" \
    VASKGRUN_TEST_VST3_PRESETS="$root/usr/share/vst3/presets/morvelda3/Vask Grun" "$host_tests" --gtest_filter='Vst3Host.*:Lv2Host.*:-*InAWindow*' --gtest_brief=1 ||
    fail "the host test failed on the installed bundles"

echo "== lilv"
status=0
"$python" "$lv2_check" "$lv2" "$uri" "$version" || status=$?
[ $status -eq 0 ] || fail "lilv did not find the LV2 plug-in in $root/usr/lib/lv2 with version $version (exit $status)"

echo "== vaskgrun-render --version"
said=$("$root/usr/bin/vaskgrun-render" --version)
[ "$said" = "vaskgrun-render $version" ] || fail "vaskgrun-render --version said '$said'"

echo "== man vaskgrun-render"
# (the page's lines are justified and wrapped: its words are compared)
page=$(MANPATH="$root/usr/share/man" MANWIDTH=80 man -P cat vaskgrun-render 2> /dev/null | tr -s "[:space:]" " ")
[ -n "$page" ] || fail "man vaskgrun-render found no page"
for expected in "vaskgrun-render - run audio files through the Vask Grun guitar fuzz pedal" "--sustain" "vaskgrun-render $version"; do
    grep -q -F -e "$expected" <<< "$page" || fail "the man page does not say '$expected'"
done
MANPATH="$root/usr/share/man" man -w vaskgrun > /dev/null || fail "man vaskgrun found no page"

echo "== dpkg --purge"
"${dpkg_root[@]}" --purge vask-grun
left=$(cd "$root" && find . -mindepth 1 -not -path "./var" -not -path "./var/lib" -not -path "./var/lib/dpkg" -not -path "./var/lib/dpkg/*")
[ -z "$left" ] || fail "left after removal: $left"
echo "the package installs, works and removes cleanly"
