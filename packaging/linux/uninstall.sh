#!/bin/sh
# Removes what install.sh put in place for the user running it, and the
# folders it made for them if nothing else is in them now.
set -eu
data=${XDG_DATA_HOME:-$HOME/.local/share}

rm -rf "$HOME/.vst3/Vask Grun.vst3" "$HOME/.lv2/Vask Grun.lv2"
# The factory presets by name: presets a user saved there stay.
for preset in "$(dirname "$0")"/presets/*.vstpreset; do
    rm -f "$HOME/.vst3/presets/morvelda3/Vask Grun/$(basename "$preset")"
done
rm -f "$HOME/.local/bin/vaskgrun" "$data/applications/vaskgrun.desktop" \
      "$data/icons/hicolor/256x256/apps/vaskgrun.png"

# Empty folders only, from the deepest up; a folder with anything in it stays.
remove_if_empty () {
    for folder in "$@"; do
        rmdir "$folder" 2> /dev/null || true
    done
}
remove_if_empty "$HOME/.vst3/presets/morvelda3/Vask Grun" "$HOME/.vst3/presets/morvelda3" "$HOME/.vst3/presets" \
                "$HOME/.vst3" "$HOME/.lv2" "$HOME/.local/bin" "$data/applications" \
                "$data/icons/hicolor/256x256/apps" "$data/icons/hicolor/256x256" \
                "$data/icons/hicolor" "$data/icons" "$data" "$HOME/.local"

echo "Removed Vask Grun."
