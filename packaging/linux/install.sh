#!/bin/sh
# Installs Vask Grun for the user running it, from the folder this script is
# in: the VST3 into ~/.vst3 and its factory presets into ~/.vst3/presets, the
# LV2 into ~/.lv2, the Standalone as ~/.local/bin/vaskgrun with a menu entry.
# Running it again replaces an earlier version; uninstall.sh removes
# everything it put there.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
data=${XDG_DATA_HOME:-$HOME/.local/share}

# A bundle is replaced as a whole, so no file of an older version stays.
for bundle in "$HOME/.vst3/Vask Grun.vst3" "$HOME/.lv2/Vask Grun.lv2"; do
    rm -rf "$bundle"
    mkdir -p "$(dirname "$bundle")"
    cp -R "$here/$(basename "$bundle")" "$bundle"
done

# The factory presets, where VST3 hosts look for a user's presets of the plug-in.
presets="$HOME/.vst3/presets/morvelda3/Vask Grun"
mkdir -p "$presets"
cp "$here"/presets/*.vstpreset "$presets/"

mkdir -p "$HOME/.local/bin" "$data/applications" "$data/icons/hicolor/256x256/apps"
cp "$here/vaskgrun" "$HOME/.local/bin/vaskgrun"
chmod 755 "$HOME/.local/bin/vaskgrun"
cp "$here/vaskgrun.png" "$data/icons/hicolor/256x256/apps/vaskgrun.png"
# The menu entry names the program by its full path: ~/.local/bin is not on
# every desktop's search path.
sed "s|^Exec=.*|Exec=\"$HOME/.local/bin/vaskgrun\"|" "$here/vaskgrun.desktop" > "$data/applications/vaskgrun.desktop"

echo "Installed Vask Grun:"
echo "  VST3        $HOME/.vst3/Vask Grun.vst3"
echo "  LV2         $HOME/.lv2/Vask Grun.lv2"
echo "  Presets     $presets"
echo "  Standalone  $HOME/.local/bin/vaskgrun (and in the applications menu)"
echo "Rescan plug-ins in your audio workstation to find it."
