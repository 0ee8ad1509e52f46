#!/usr/bin/python3
"""Loads the LV2 bundle in jalv, an LV2 host this project did not write, and
checks the parameter values it shows: the defaults right after
instantiation, and the saved values after a state restore.

The plug-in's parameters are input control ports, which jalv's console
prints with its `controls` command. The saved state is one as hosts write
it: the ports' values and the plug-in's own part. The test starts and stops
its own JACK server (dummy backend).

    jalv_shows_parameter_values.py <path of the .lv2 bundle> <plug-in URI>

Exits with 0 on success, 1 on failure, 77 when jalv is not installed.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77
TIMEOUT_SECONDS = 60

DEFAULTS = {"ONOFF": 1.0, "SUSTAIN": 0.5, "TONE": 5.0, "LEVEL": 0.0, "MODE": 0.0}
SAVED = {"ONOFF": 0.0, "SUSTAIN": 0.83, "TONE": 2.5, "LEVEL": -6.0, "MODE": 2.0}

BASE64_TABLE = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"


def juce_base64(data):
    """JUCE's MemoryBlock::toBase64Encoding: "<size>." then 6-bit groups, least significant bits first."""
    bits = int.from_bytes(data, "little")
    count = (len(data) * 8 + 5) // 6
    return f"{len(data)}." + "".join(BASE64_TABLE[(bits >> (6 * i)) & 63] for i in range(count))


def saved_plugin_state():
    """A state as the plug-in writes it: JUCE's binary XML ("VC2!", length, text, NUL)."""
    params = "".join(f'<PARAM id="{pid}" value="{value:g}"/>' for pid, value in SAVED.items())
    xml = f'<?xml version="1.0" encoding="UTF-8"?>\n<VaskGrunState version="1"><parameters>{params}</parameters></VaskGrunState>'
    text = xml.encode() + b"\0"
    return b"VC2!" + len(text).to_bytes(4, "little") + text


def write_state_folder(folder, uri):
    """A jalv state folder, as jalv saves a plug-in's state."""
    os.makedirs(folder)
    with open(os.path.join(folder, "manifest.ttl"), "w") as manifest:
        manifest.write(
            "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
            "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
            "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n\n"
            f"<state.ttl> a pset:Preset ;\n\tlv2:appliesTo <{uri}> ;\n\trdfs:seeAlso <state.ttl> .\n")
    with open(os.path.join(folder, "state.ttl"), "w") as state:
        state.write(
            "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
            "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
            "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n\n"
            f"<>\n\ta pset:Preset ;\n\tlv2:appliesTo <{uri}> ;\n"
            "\tlv2:port " + " , ".join(f"[\n\t\tlv2:symbol \"{symbol}\" ;\n\t\tpset:value {value:g}\n\t]"
                                     for symbol, value in SAVED.items()) + " ;\n"
            f"\tstate:state [\n\t\t<{uri}:StateString> \"{juce_base64(saved_plugin_state())}\"\n\t] .\n")


def stop(process):
    if process is not None and process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class Services:
    """A dummy JACK server, ended by stop()."""

    def __init__(self, scratch):
        self.jack_name = f"vaskgrun-test-{os.getpid()}"
        self.jackd = None
        self.env = dict(os.environ, JACK_DEFAULT_SERVER=self.jack_name, JACK_NO_AUDIO_RESERVATION="1")
        self.jack_log = open(os.path.join(scratch, "jackd.log"), "w")

    def start(self):
        self.jackd = subprocess.Popen(["jackd", "--no-realtime", "-n", self.jack_name, "-d", "dummy", "-r", "48000", "-p", "256"],
                                      stdin=subprocess.DEVNULL, stdout=self.jack_log, stderr=subprocess.STDOUT, env=self.env)
        subprocess.run(["jack_wait", "-s", self.jack_name, "-w", "-t", "20"], env=self.env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=30)

    def stop(self):
        stop(self.jackd)
        self.jack_log.close()


def values_shown_by_jalv(services, bundle_folder, uri, extra_arguments):
    """Runs jalv's console host, asks it for its controls' values and
    returns them by port symbol."""
    env = dict(services.env, LV2_PATH=bundle_folder)
    command = ["stdbuf", "-oL", "jalv", "-n", "vaskgrun-jalv"] + extra_arguments + [uri]
    jalv = subprocess.Popen(command, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    os.set_blocking(jalv.stdout.fileno(), False)

    def read_available():
        try:
            return (jalv.stdout.read() or b"").decode(errors="replace")
        except BlockingIOError:
            return ""

    control = re.compile(r"^(?:> )*(\w+) = (\S+)$", re.MULTILINE)
    output = ""
    shown = {}
    deadline = time.monotonic() + TIMEOUT_SECONDS

    try:
        jalv.stdin.write(b"controls\n")
        jalv.stdin.flush()

        while time.monotonic() < deadline and jalv.poll() is None and not set(shown) >= set(DEFAULTS):
            time.sleep(0.1)
            output += read_available()
            shown = {name: float(value) for name, value in control.findall(output)}
    finally:
        stop(jalv)
        output += read_available()

    return shown, output


def check(what, shown, expected, output):
    failures = [f"{name}: expected {value:g}, jalv shows {shown.get(name, 'nothing')}"
                for name, value in expected.items()
                if name not in shown or abs(shown[name] - value) > 1.0e-4]

    for failure in failures:
        print(f"FAIL {what}: {failure}")

    if failures:
        print("---- jalv's output ----\n" + output[-6000:])
    else:
        print(f"ok   {what}: " + ", ".join(f"{name} = {shown[name]:g}" for name in expected))

    return not failures


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2

    bundle, uri = sys.argv[1:]
    bundle_folder = os.path.dirname(os.path.abspath(bundle))
    if shutil.which("jalv") is None:
        print("skipped: jalv is not installed (scripts/setup installs it)")
        return SKIP

    # What the test needs besides the host is installed with it by scripts/setup.
    missing = [tool for tool in ("jackd", "jack_wait", "stdbuf") if shutil.which(tool) is None]

    if missing:
        print("FAIL not installed: " + ", ".join(missing))
        return 1

    with tempfile.TemporaryDirectory(prefix="vaskgrun-jalv-") as scratch:
        services = Services(scratch)

        try:
            services.start()

            shown, output = values_shown_by_jalv(services, bundle_folder, uri, [])
            ok = check("after instantiation", shown, DEFAULTS, output)

            state_folder = os.path.join(scratch, "saved-state")
            write_state_folder(state_folder, uri)
            shown, output = values_shown_by_jalv(services, bundle_folder, uri, ["-l", state_folder])
            ok = check("after a state restore", shown, SAVED, output) and ok
        finally:
            services.stop()

    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
