"""Renders the same guitar through the build machine's renderer and through
the ARM one (under its emulator), at a few pedal settings, and fails if they
differ by more than the kernels' own tolerance allows.

  compare_renders.py --native RENDERER [--tolerance T] --emulated EMULATOR... RENDERER

The two differ only in the network's kernel (AVX2 or AVX-512 against NEON:
the same arithmetic, with another order of the last sums) and in the
compilers' choices elsewhere. Prints the largest difference for each setting.
"""

import argparse
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
from scipy.io import wavfile

SKIPPED = 77

# High and middle drive on the first voicing, and the last voicing: the
# network's whole range of saturation and each kind of tone filter.
SETTINGS = [
    ["--sustain", "0.9", "--mode", "0"],
    ["--sustain", "0.5", "--mode", "2", "--tone", "8"],
]


def render(command, source, target, setting):
    subprocess.run(command + [str(source), "-o", str(target), "--float"] + setting,
                   check=True, stdout=subprocess.DEVNULL)
    rate, samples = wavfile.read(target)
    return rate, samples.astype(np.float64)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--native", type=Path, required=True)
    parser.add_argument("--tolerance", type=float, default=1.0e-4)
    parser.add_argument("--emulated", nargs=argparse.REMAINDER, required=True)
    args = parser.parse_args()

    if not args.native.exists():
        print(f"skipped: no build machine renderer at {args.native}")
        return SKIPPED

    with tempfile.TemporaryDirectory() as folder:
        folder = Path(folder)
        # The built-in demo riff (seven seconds of plucked guitar), written
        # once by the build machine's renderer as the input for both.
        subprocess.run([str(args.native), "--out-dir", str(folder / "demo")],
                       check=True, stdout=subprocess.DEVNULL)
        dry = folder / "demo" / "dry.wav"
        worst = 0.0

        for index, setting in enumerate(SETTINGS):
            native_rate, native = render([str(args.native)], dry, folder / f"native-{index}.wav", setting)
            emulated_rate, emulated = render(args.emulated, dry, folder / f"emulated-{index}.wav", setting)

            if native_rate != emulated_rate or native.shape != emulated.shape:
                print(f"{' '.join(setting)}: {native_rate} Hz {native.shape} against {emulated_rate} Hz {emulated.shape}")
                return 1

            difference = float(np.max(np.abs(native - emulated)))
            peak = float(np.max(np.abs(native)))
            print(f"{' '.join(setting)}: largest difference {difference:.3g} (peak {peak:.3g}, {native.shape[0]} samples)")
            worst = max(worst, difference)

    print(f"largest difference of all: {worst:.3g} (tolerance {args.tolerance:g})")
    return 0 if worst <= args.tolerance else 1


if __name__ == "__main__":
    sys.exit(main())
