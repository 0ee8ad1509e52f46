#!/usr/bin/python3
"""Loads the LV2 bundle in jalv (which reads bundles with lilv, as Ardour and
Carla do) and checks the factory presets: jalv lists each one under its
label, and applying one sets every control port to the preset's value. The
presets are those of source/FactoryPresets.h, the table the build writes
them from. The test starts and stops its own JACK server (dummy backend).

    jalv_lists_and_applies_the_factory_presets.py <.lv2 bundle> <plug-in URI> <FactoryPresets.h>

Exits with 0 on success, 1 on failure, 77 when jalv is not installed.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from jalv_shows_parameter_values import SKIP, Services, stop

TIMEOUT_SECONDS = 60
CONTROL = re.compile(r"^(?:> )*(\w+) = (\S+)$", re.MULTILINE)
LISTED = re.compile(r"^(?:> )*(\S+/presets/\S+) \((.*)\)$", re.MULTILINE)


def factory_presets(header):
    """The table's presets: label and the port values they set."""
    with open(header) as source:
        rows = re.findall(r'\{ "([^"]+)", ([-0-9.]+)f, ([-0-9.]+)f, ([-0-9.]+)f, ([0-9]) \}', source.read())
    return [(label, {"ONOFF": 1.0, "SUSTAIN": float(sustain), "TONE": float(tone), "LEVEL": float(level), "MODE": float(mode)})
            for label, sustain, tone, level, mode in rows]


class Jalv:
    """jalv's console host, fed commands, its output read as it comes."""

    def __init__(self, services, bundle_folder, uri):
        env = dict(services.env, LV2_PATH=bundle_folder)
        self.process = subprocess.Popen(["stdbuf", "-oL", "jalv", "-n", "vaskgrun-jalv-presets", uri], env=env,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        os.set_blocking(self.process.stdout.fileno(), False)
        self.output = ""

    def ask(self, command, pattern, count):
        """Sends a command and returns the matches of pattern in what jalv
        prints after it, once there are count of them (or at the time limit)."""
        start = len(self.output)
        self.process.stdin.write(command.encode() + b"\n")
        self.process.stdin.flush()
        deadline = time.monotonic() + TIMEOUT_SECONDS
        found = []

        while time.monotonic() < deadline and self.process.poll() is None and len(found) < count:
            time.sleep(0.05)
            try:
                self.output += (self.process.stdout.read() or b"").decode(errors="replace")
            except BlockingIOError:
                pass
            found = pattern.findall(self.output[start:])

        return found

    def close(self):
        stop(self.process)


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2

    bundle, uri, header = sys.argv[1:]
    if shutil.which("jalv") is None:
        print("skipped: jalv is not installed (scripts/setup installs it)")
        return SKIP

    presets = factory_presets(header)
    if not 6 <= len(presets) <= 10:
        print(f"FAIL expected six to ten presets in {header}, read {len(presets)}")
        return 1

    failures = []

    with tempfile.TemporaryDirectory(prefix="vaskgrun-jalv-") as scratch:
        services = Services(scratch)
        jalv = None

        try:
            services.start()
            jalv = Jalv(services, os.path.dirname(os.path.abspath(bundle)), uri)
            jalv.ask("controls", CONTROL, 5)

            listed = dict((label, preset_uri) for preset_uri, label in jalv.ask("presets", LISTED, len(presets)))
            print("jalv lists: " + ", ".join(sorted(listed)))
            expected_labels = [label for label, _ in presets]

            if sorted(listed) != sorted(expected_labels):
                failures.append(f"listed {sorted(listed)}, expected {sorted(expected_labels)}")

            for label, values in presets:
                if label not in listed:
                    continue
                jalv.ask("preset " + listed[label], re.compile(r"^$"), 0)
                shown = {name: float(value) for name, value in jalv.ask("controls", CONTROL, 5)}
                wrong = [f"{name} = {shown.get(name, 'nothing')}, expected {value:g}"
                         for name, value in values.items() if name not in shown or abs(shown[name] - value) > 1.0e-4]

                if wrong:
                    failures.append(f"{label}: " + "; ".join(wrong))
                else:
                    print(f"ok   {label}: " + ", ".join(f"{name} = {shown[name]:g}" for name in values))
        finally:
            if jalv is not None:
                jalv.close()
            services.stop()

        if failures:
            for failure in failures:
                print("FAIL " + failure)
            print("---- jalv's output ----\n" + (jalv.output[-6000:] if jalv else ""))

    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
