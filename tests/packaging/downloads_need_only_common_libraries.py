"""The shared libraries each Linux binary in the downloads asks for, read from
the files as a packager reads them (readelf -d, objdump -T): every NEEDED
soname must be one that Ubuntu 22.04 and Debian 11 both ship, plus what the
table allows that binary (the Debian 12 package links Debian 12's C++
runtime and image libraries, as Debian's policy wants), and the archive's
binaries must ask for no symbol newer than glibc 2.31 and none of the C++
runtime (they carry it). Every binary in the downloads must be in the table.

    downloads_need_only_common_libraries.py <dist folder> <version>
"""

import re
import subprocess
import sys
import tarfile
import tempfile
from pathlib import Path

# In Ubuntu 22.04 and Debian 11 alike: the C library's family, FreeType
# (JUCE's fonts), zlib (JUCE's compressed streams), ALSA (the Standalone's
# audio). X11 and its extensions are opened by JUCE when a window opens,
# never linked.
COMMON = {"libc.so.6", "libm.so.6", "libdl.so.2", "libpthread.so.0", "librt.so.1",
          "ld-linux-x86-64.so.2", "libfreetype.so.6", "libz.so.1"}
ALSA = {"libasound.so.2"}
# The C++ runtime: in the Debian 12 package only, where apt provides it.
CXX_RUNTIME = {"libstdc++.so.6", "libgcc_s.so.1"}
# Debian 12's libpng and libjpeg, which the package's binaries decode their
# pictures with (the archive's carry their own).
DEBIAN_IMAGES = {"libpng16.so.16", "libjpeg.so.62"}

ARCHIVE = "archive"
DEB = "deb"

# download, binary (path inside it), what it may link beyond COMMON, the
# newest glibc it may ask for (None: any, as the package's Depends say).
TABLE = [
    (ARCHIVE, "Vask Grun.vst3/Contents/x86_64-linux/Vask Grun.so", set(), "2.31"),
    (ARCHIVE, "Vask Grun.lv2/libVask Grun.so", set(), "2.31"),
    (ARCHIVE, "vaskgrun", ALSA, "2.31"),
    (DEB, "usr/lib/vst3/Vask Grun.vst3/Contents/x86_64-linux/Vask Grun.so", CXX_RUNTIME | DEBIAN_IMAGES, None),
    (DEB, "usr/lib/lv2/Vask Grun.lv2/libVask Grun.so", CXX_RUNTIME | DEBIAN_IMAGES, None),
    (DEB, "usr/bin/vaskgrun", CXX_RUNTIME | DEBIAN_IMAGES | ALSA, None),
    # The renderer reads FLAC files, with Debian 12's FLAC 1.4.
    (DEB, "usr/bin/vaskgrun-render", CXX_RUNTIME | DEBIAN_IMAGES | {"libFLAC.so.12"}, None),
]

from expectations import expect, failures


def needed(binary):
    dynamic = subprocess.run(["readelf", "-d", str(binary)], check=True, capture_output=True, text=True).stdout
    return sorted(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic))


def symbol_versions(binary, prefix):
    symbols = subprocess.run(["objdump", "-T", str(binary)], check=True, capture_output=True, text=True).stdout
    return sorted(set(re.findall(r"\b" + prefix + r"_([0-9.]+)\b", symbols)), key=version_key)


def version_key(version):
    return tuple(int(part) for part in version.split("."))


def is_elf(path):
    with open(path, "rb") as file:
        return file.read(4) == b"\x7fELF"


def main():
    dist, version = Path(sys.argv[1]), sys.argv[2]
    archive = dist / f"VaskGrun-{version}-linux-x86_64.tar.gz"
    deb = dist / f"vask-grun_{version}_amd64.deb"

    for path in (archive, deb):
        if not path.is_file():
            print(f"FAILED: no {path}: scripts/package makes it")
            return 1

    with tempfile.TemporaryDirectory() as folder:
        unpacked = {ARCHIVE: Path(folder) / ARCHIVE, DEB: Path(folder) / DEB}
        with tarfile.open(archive) as tar:
            tar.extractall(unpacked[ARCHIVE])
        unpacked[ARCHIVE] = unpacked[ARCHIVE] / f"VaskGrun-{version}-linux-x86_64"
        subprocess.run(["dpkg-deb", "-x", str(deb), str(unpacked[DEB])], check=True)

        for download, relative, allowed, newest_glibc in TABLE:
            binary = unpacked[download] / relative
            if not binary.is_file():
                expect(False, f"{download}: {relative} is there")
                continue

            libraries = needed(binary)
            glibc = symbol_versions(binary, "GLIBC")
            runtime = symbol_versions(binary, "GLIBCXX") + symbol_versions(binary, "CXXABI")
            print(f"{download}: {relative}")
            print(f"        NEEDED {' '.join(libraries)}")
            print(f"        highest GLIBC_{glibc[-1] if glibc else '-'}")

            unexpected = sorted(set(libraries) - COMMON - allowed)
            expect(not unexpected, f"{download}: {relative} links only what every system has"
                   + (f" (not: {' '.join(unexpected)})" if unexpected else ""))
            if newest_glibc:
                expect(bool(glibc) and version_key(glibc[-1]) <= version_key(newest_glibc),
                       f"{download}: {relative} needs glibc {newest_glibc} at most")
            if not allowed & CXX_RUNTIME:
                expect(not runtime, f"{download}: {relative} asks for no C++ runtime symbols"
                       + (f" (asks for {runtime[-1]})" if runtime else ""))

        listed = {(download, relative) for download, relative, _, _ in TABLE}
        for download, folder in unpacked.items():
            for path in sorted(folder.rglob("*")):
                if path.is_file() and not path.is_symlink() and is_elf(path):
                    relative = str(path.relative_to(folder))
                    expect((download, relative) in listed, f"{download}: {relative} is in the table")

    if failures:
        print(f"\n{len(failures)} check(s) failed")
        return 1
    print("\nevery binary links only what the systems it is for have")
    return 0


if __name__ == "__main__":
    sys.exit(main())
