"""The project's version, as every artefact states it, read from the built
files themselves: the Linux VST3's factory (as a host asks it), the LV2
description, the Windows module's version resource, both command-line
tools, and the downloads in dist/: their names, the Debian package's
control file, the installer's version resource, the archive's README and
the checksums file.

    one_version.py <version> <Linux VST3 bundle> <LV2 bundle> <vaskgrun-render>
                   <vaskgrun-network> <Windows VST3 bundle> <dist folder>
"""

import ctypes
import hashlib
import os
import re
import struct
import subprocess
import sys
import tarfile

from expectations import expect, failures


def vst3_class_version(bundle):
    """The version in the factory's PClassInfo2 of the first class, as a host reads it."""
    module = ctypes.CDLL(os.path.join(bundle, "Contents", "x86_64-linux", os.path.basename(bundle)[:-5] + ".so"))
    module.ModuleEntry.restype = ctypes.c_bool
    module.ModuleEntry.argtypes = [ctypes.c_void_p]
    module.ModuleExit.restype = ctypes.c_bool
    module.GetPluginFactory.restype = ctypes.c_void_p
    assert module.ModuleEntry(module._handle)
    factory = module.GetPluginFactory()

    def method(instance, index, result, *arguments):
        vtable = ctypes.cast(ctypes.cast(instance, ctypes.POINTER(ctypes.c_void_p))[0], ctypes.POINTER(ctypes.c_void_p))
        return ctypes.CFUNCTYPE(result, ctypes.c_void_p, *arguments)(vtable[index])

    # IPluginFactory2's identifier, in the byte order of the SDK's non-COM platforms.
    iid = struct.pack(">IIII", 0x0007B650, 0xF24B4C0B, 0xA464EDB9, 0xF00B2ABB)
    factory2 = ctypes.c_void_p()
    query = method(factory, 0, ctypes.c_int32, ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p))
    assert query(factory, iid, ctypes.byref(factory2)) == 0, "the factory speaks IPluginFactory2"

    info = ctypes.create_string_buffer(16 + 4 + 32 + 64 + 4 + 128 + 64 + 64 + 64)
    get_class_info2 = method(factory2, 7, ctypes.c_int32, ctypes.c_int32, ctypes.c_void_p)
    assert get_class_info2(factory2, 0, info) == 0
    version_offset = 16 + 4 + 32 + 64 + 4 + 128 + 64
    version = info.raw[version_offset:version_offset + 64].split(b"\0")[0].decode()

    release = method(factory2, 2, ctypes.c_uint32)
    release(factory2)
    release(factory)
    module.ModuleExit()
    return version


def pe_version_resource(path):
    """The fixed file version (four numbers) and the ProductVersion and
    FileVersion strings of a Windows executable's version resource."""
    data = open(path, "rb").read()
    resource = data.find("VS_VERSION_INFO\0".encode("utf-16-le"))
    assert resource >= 0, path + " has no version resource"
    fixed = data.find(struct.pack("<I", 0xFEEF04BD), resource)
    assert fixed >= 0, path + " has no fixed file information"
    ms, ls = struct.unpack_from("<II", data, fixed + 8)
    numbers = (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)

    strings = {}
    for key in ("ProductVersion", "FileVersion"):
        at = data.find((key + "\0").encode("utf-16-le"), fixed)
        assert at >= 0, path + " has no " + key
        start = at + 2 * (len(key) + 1)
        start += (4 - start % 4) % 4  # values start on a 32-bit boundary
        end = start
        while data[end:end + 2] != b"\0\0":
            end += 2
        strings[key] = data[start:end].decode("utf-16-le")
    return numbers, strings


def main():
    version, vst3, lv2, render, network, windows_vst3, dist = sys.argv[1:8]
    major, minor, patch = (int(part) for part in version.split("."))

    expect(vst3_class_version(vst3) == version, "the Linux VST3's factory reports version " + version)

    description = open(os.path.join(lv2, "dsp.ttl")).read()
    lv2_minor = re.search(r"lv2:minorVersion (\d+) ;", description)
    lv2_micro = re.search(r"lv2:microVersion (\d+) ;", description)
    expect(lv2_minor is not None and int(lv2_minor.group(1)) == 2 * (100 * major + minor)
           and lv2_micro is not None and int(lv2_micro.group(1)) == 2 * patch,
           "the LV2 description's minor and micro versions encode " + version)
    expect(re.search(r'doap:release \[[^]]*doap:revision "%s"' % re.escape(version), description) is not None,
           "the LV2 description's doap:release is revision " + version)

    for tool in (render, network):
        said = subprocess.run([tool, "--version"], capture_output=True, text=True).stdout.strip()
        expect(said == os.path.basename(tool) + " " + version, "%s --version says \"%s\"" % (os.path.basename(tool), said))

    module = os.path.join(windows_vst3, "Contents", "x86_64-win", os.path.basename(windows_vst3))
    numbers, strings = pe_version_resource(module)
    expect(numbers == (major, minor, patch, 0) and strings["ProductVersion"] == version and strings["FileVersion"] == version,
           "the Windows module's version resource says %s (%s, %s)" % (".".join(map(str, numbers)), strings["ProductVersion"], strings["FileVersion"]))

    names = {
        "installer": "VaskGrun-%s-windows-x64-setup.exe" % version,
        "zip": "VaskGrun-%s-windows-x64-vst3.zip" % version,
        "deb": "vask-grun_%s_amd64.deb" % version,
        "archive": "VaskGrun-%s-linux-x86_64.tar.gz" % version,
    }
    present = sorted(os.listdir(dist)) if os.path.isdir(dist) else []
    expect(present == sorted(list(names.values()) + ["SHA256SUMS"]),
           "dist/ holds the four downloads named after %s and SHA256SUMS (found: %s)" % (version, ", ".join(present) or "nothing"))
    if failures:
        return 1

    path = lambda name: os.path.join(dist, names[name])
    control = subprocess.run(["dpkg-deb", "--field", path("deb"), "Version"], capture_output=True, text=True).stdout.strip()
    expect(control == version, "the Debian package's control file says version " + control)

    numbers, strings = pe_version_resource(path("installer"))
    expect(numbers == (major, minor, patch, 0) and strings["ProductVersion"] == version,
           "the installer's version resource says %s (%s)" % (".".join(map(str, numbers)), strings["ProductVersion"]))

    with tarfile.open(path("archive")) as archive:
        readme = archive.extractfile("VaskGrun-%s-linux-x86_64/README.txt" % version).read().decode()
    expect(readme.startswith("Vask Grun %s for Linux" % version), "the archive's README names version " + version)

    sums = {}
    for line in open(os.path.join(dist, "SHA256SUMS")):
        digest, name = line.split(None, 1)
        sums[name.strip().lstrip("*")] = digest
    expect(sums.keys() == set(names.values()) and all(
               hashlib.sha256(open(os.path.join(dist, name), "rb").read()).hexdigest() == digest for name, digest in sums.items()),
           "SHA256SUMS lists the four downloads with their true sums")

    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
