"""The portable archive on Debian 11: unpacked, its Standalone and bundles
find every library they link in the Debian 11 root (scripts/bullseye-root),
and a small host built there (tests/packaging/portable) loads the VST3 and
the LV2 there and plays a take through them at a few settings. What they
make must match what the Debian 12 build's bundles make in the same host
built here, within the tolerance the ARM build is held to against this one.
And the pedal's pictures decode there, with the libpng the portable build
carries, to the very pixels the Debian 12 build decodes with the system's.

    archive_plays_on_debian_11.py <.tar.gz> <version> <host built here>
        <Debian 12 VST3 bundle> <Debian 12 LV2 bundle> <host built in the root>
        <bullseye-root script> <PNG file>...
"""

import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
from pathlib import Path
from shlex import quote

import numpy as np

TOLERANCE = 1.0e-4

from expectations import expect, failures


def read_outputs(folder):
    return {path.name: np.fromfile(path, dtype=np.float32) for path in sorted(Path(folder).glob("*.f32"))}


def main():
    archive, version, native_host, native_vst3, native_lv2, root_host, bullseye_root = sys.argv[1:8]
    pictures = sys.argv[8:]
    for path in (archive, native_host, root_host):
        if not Path(path).is_file():
            print(f"FAILED: no {path}: scripts/package makes it")
            return 1

    with tempfile.TemporaryDirectory() as work:
        work = Path(work)
        with tarfile.open(archive) as tar:
            tar.extractall(work)
        folder = work / f"VaskGrun-{version}-linux-x86_64"
        binaries = [folder / "vaskgrun", folder / "Vask Grun.vst3/Contents/x86_64-linux/Vask Grun.so",
                    folder / "Vask Grun.lv2/libVask Grun.so"]
        # The LV2 bundle in a folder of its own: the host searches a folder,
        # and lilv takes every other entry of it for a broken bundle.
        shutil.copytree(folder / "Vask Grun.lv2", work / "lv2" / "Vask Grun.lv2", symlinks=True)
        bundles = {"vst3": folder / "Vask Grun.vst3", "lv2": work / "lv2" / "Vask Grun.lv2"}

        # One run in the root: the libraries each binary finds, then the host
        # (with a HOME of its own: JUCE's LV2 hosting loads ~/.lv2 too).
        there = work / "debian-11"
        there.mkdir()
        pictures = [Path(picture).resolve() for picture in pictures]
        script = ["set -e", "cat /etc/debian_version", "ldd --version | head -n 1"]
        script += [f"echo == {quote(binary.name)}; ldd {quote(str(binary))}" for binary in binaries]
        script += [f"HOME={quote(str(work / 'home'))} {quote(root_host)} {kind} {quote(str(bundle))} {quote(str(there / kind))}"
                   for kind, bundle in bundles.items()]
        script += [" ".join([quote(root_host), "pictures"] + [quote(str(picture)) for picture in pictures])
                   + f" > {quote(str(there / 'pictures.txt'))}"]
        mounted = {str(work), str(Path(root_host).resolve().parent)} | {str(picture.parent) for picture in pictures}
        binds = [argument for path in sorted(mounted) for argument in ("--bind", path)]
        result = subprocess.run(["bash", bullseye_root, "run"] + binds + ["--", "bash", "-c", "\n".join(script)],
                                capture_output=True, text=True)
        print(result.stdout + result.stderr)
        expect(result.returncode == 0, "the archive's binaries load and play in the Debian 11 root")
        expect(result.stdout.startswith("11."), "the root is Debian 11")
        expect("not found" not in result.stdout, "every library the binaries link is found there")
        expect("Duplicate plugin" not in result.stderr, "the root's host loads the archive's LV2, no other copy")

        decoded_here = subprocess.run([native_host, "pictures"] + [str(picture) for picture in pictures],
                                      capture_output=True, text=True, check=True).stdout
        decoded_there = (there / "pictures.txt").read_text() if result.returncode == 0 else ""
        print("pictures, decoded here:\n" + decoded_here)
        expect(len(decoded_here.splitlines()) == len(pictures) and decoded_there == decoded_here,
               "the pictures decode on Debian 11 as on Debian 12")

        for kind, bundle in (("vst3", native_vst3), ("lv2", native_lv2)):
            native = subprocess.run([native_host, kind, bundle, str(work / "debian-12" / kind)],
                                    env={**os.environ, "HOME": str(work / "home")}, capture_output=True, text=True)
            print(native.stdout + native.stderr)
            expect(native.returncode == 0, f"{kind}: the Debian 12 build plays in the host built here")
            expect("Duplicate plugin" not in native.stderr, f"{kind}: the host here loads the Debian 12 build, no other copy")
            reference = read_outputs(work / "debian-12" / kind)
            portable = read_outputs(there / kind)
            expect(len(reference) > 1 and reference.keys() == portable.keys(),
                   f"{kind}: both hosts played every setting ({', '.join(reference)})")

            for name, expected in reference.items():
                played = portable.get(name)
                if played is None or played.shape != expected.shape:
                    expect(False, f"{kind} {name}: the Debian 11 output has the length of the Debian 12 one")
                    continue
                expect(np.all(np.isfinite(played)) and np.max(np.abs(expected)) > 0.05,
                       f"{kind} {name}: the pedal sounds, finite")
                difference = float(np.max(np.abs(played - expected)))
                expect(difference <= TOLERANCE,
                       f"{kind} {name}: Debian 11 matches Debian 12 (largest difference {difference:.2e}, at most {TOLERANCE:.0e})")

            first, second = list(reference.values())[:2]
            expect(float(np.max(np.abs(first - second))) > 0.01, f"{kind}: the settings reach the pedal")

    if failures:
        print(f"\n{len(failures)} check(s) failed")
        return 1
    print("\nthe archive plays on Debian 11 as the Debian 12 build does")
    return 0


if __name__ == "__main__":
    sys.exit(main())
