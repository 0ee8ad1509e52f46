"""What the Ardour tests tell Ardour about the CPU.

Ardour 7.3's AVX-512 mix routine (x86_avx512f_mix_buffers_no_gain, chosen
on any CPU with AVX-512F) mixes 8 or 4 samples at a time while it steps to
a 64-byte boundary, however few samples it was asked for: mixing 2 samples
at a 32-byte boundary writes 6 more. Its export mixes such short runs into
the end of a channel's buffer and corrupts the heap; it then aborts
("free(): invalid next size", "double free or corruption") in one export
of six with no plug-in at all, and in one of two with the pedal's
libraries in the session, which move where the buffers land. Ardour reads
the CPU's features from ARDOUR_FPU_FLAGS when it is set (libs/pbd/fpu.cc):
the tests give it the CPU's own features less AVX-512F, and Ardour uses
its AVX routines, which have no such fault. See docs/ardour-export-abort.md.
"""

import os
import platform

# Ardour's PBD::FPU::Flags.
FLUSH_TO_ZERO = 0x1
DENORMALS_ARE_ZERO = 0x2
SSE = 0x4
SSE2 = 0x8
AVX = 0x10
FMA = 0x40


def cpu_flags():
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("flags"):
                    return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return set()


def without_avx512(env):
    """`env` with ARDOUR_FPU_FLAGS set to the CPU's features less AVX-512F
    where the CPU has AVX-512F (and nothing changed elsewhere). Set
    VASKGRUN_ARDOUR_AVX512 to keep Ardour's AVX-512 routines."""
    if os.environ.get("VASKGRUN_ARDOUR_AVX512") or platform.machine() not in ("x86_64", "AMD64"):
        return env
    flags = cpu_flags()
    if "avx512f" not in flags:
        return env
    value = 0
    if "sse" in flags:
        value |= SSE | FLUSH_TO_ZERO
    if "sse2" in flags:
        value |= SSE2 | DENORMALS_ARE_ZERO
    if "avx" in flags:
        value |= AVX
    if "fma" in flags:
        value |= FMA
    return dict(env, ARDOUR_FPU_FLAGS=str(value))
