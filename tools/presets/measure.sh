#!/usr/bin/env bash
# Plays the renderer's demo riff (synthesised, not training material) through
# each factory preset and prints a Markdown table: RMS and peak level (dBFS,
# left channel), crest factor (dB) and spectral centroid (Hz). The presets'
# Level values are set so that the RMS levels come out alike.
#
#   tools/presets/measure.sh [build folder]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/../.."
render="${1:-build}/tools/render/vaskgrun-render"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$render" --out-dir "$work/demo" > /dev/null
sed -n 's/^ *{ "\([^"]*\)", \([-0-9.]*\)f, \([-0-9.]*\)f, \([-0-9.]*\)f, \([0-9]\) },*$/\1|\2|\3|\4|\5/p' source/FactoryPresets.h > "$work/presets"

while IFS='|' read -r name sustain tone level mode; do
    "$render" "$work/demo/dry.wav" --float -o "$work/$name.wav" \
              --sustain "$sustain" --tone "$tone" --level "$level" --mode "$mode" > /dev/null
done < "$work/presets"

/usr/bin/python3 - "$work" << 'PYTHON'
import sys
import numpy as np
from scipy.io import wavfile

work = sys.argv[1]

def row(label, path):
    rate, x = wavfile.read(path)
    x = x.astype(np.float64)
    x = x[:, 0] if x.ndim > 1 else x
    rms = 20 * np.log10(np.sqrt(np.mean(x ** 2)))
    peak = 20 * np.log10(np.max(np.abs(x)))
    spectrum = np.abs(np.fft.rfft(x))
    centroid = (spectrum * np.fft.rfftfreq(len(x), 1 / rate)).sum() / spectrum.sum()
    print(f"| {label} | {rms:.1f} | {peak:.1f} | {peak - rms:.1f} | {centroid:.0f} |")

print("| Preset | RMS (dBFS) | peak (dBFS) | crest (dB) | centroid (Hz) |")
print("|---|---|---|---|---|")
row("dry riff", f"{work}/demo/dry.wav")
for line in open(f"{work}/presets"):
    name = line.split("|")[0]
    row(name, f"{work}/{name}.wav")
PYTHON
