#!/bin/sh
# Removes what install.sh put in place for the user running it, and the
# folders it made for them if nothing else is in them now.
set -eu
data=${XDG_DATA_HOME:-$HOME/.local/share}

rm -rf "$HOME/.vst3/Vask Grun.vst3" "$HOME/.lv2/Vask Grun.lv2"
rm -f "$HOME/.local/bin/vaskgrun" "$data/applications/vaskgrun.desktop" \
      "$data/icons/hicolor/256x256/apps/vaskgrun.png"

# Empty folders only, from the deepest up; a folder with anything in it stays.
remove_if_empty () {
    for folder in "$@"; do
        rmdir "$folder" 2> /dev/null || true
    done
}
remove_if_empty "$HOME/.vst3" "$HOME/.lv2" "$HOME/.local/bin" "$data/applications" \
                "$data/icons/hicolor/256x256/apps" "$data/icons/hicolor/256x256" \
                "$data/icons/hicolor" "$data/icons" "$data" "$HOME/.local"

echo "Removed Vask Grun."
