#!/usr/bin/python3
"""Plays through the Standalone app on JACK, as a Linux guitarist does.

The test starts its own dummy JACK server (48 kHz, 256-frame periods, under
a name of its own) and its own Xvfb display, and gives the app a home of its
own, so no user's settings or server are touched. Then:

1. Started with no audio device in its settings, the app chooses JACK,
   registers its ports ("Vask Grun:in_1" ...) and writes the server's rate
   into its settings at once. Where the server runs real-time, so does the
   app's audio thread. The app links no libjack (it loads it when it starts).
   Its output ports report the system's capture latency plus the pedal's
   (jack_lsp -l), its input ports the system's playback latency plus the
   pedal's. Started with settings that keep an ALSA device the machine
   lacks, it says so and chooses JACK too.
2. A guitar in input 1 (another guitar in input 2, which must not be
   heard), played into it by a JACK client, comes back fuzzed on both
   outputs, the same as the renderer makes of input 1 alone, once aligned
   by cross-correlation (played again if an xrun met it; on a machine too
   busy for any clean real-time take, played once more with the server
   freewheeling). Its input meter, in a screenshot, shows a level while a
   sine plays into input 1 and nothing once it stops, and its clip light
   lights after a moment at full scale and goes out a while later.
3. With a sine fed through it for a while, jackd reports no more xruns than
   with jack_thru, a plain pass-through client, fed in its place (give or
   take two, or what chance gives on a busy machine): the two
   take turns (ABBA), both running throughout, and the source is native
   (jack_simple_client), so that neither a machine growing busier nor the
   test's own interpreter weighs on one side more than on the other.
4. Started again with the pedal switched off and settings that ask for JACK
   at 44.1 kHz / 512, it runs at the server's 48 kHz / 256 and says so in its
   settings; jack_iodelay through it reads one period plus the latency the
   pedal reports, and reads the same a minute later.
5. With no JACK server running, the app says on stderr that JACK could not be
   opened, and its settings no longer claim JACK. The input, muted, is
   unmuted in the audio settings dialog (clicked with xdotool): the settings
   file says so at once, the app still running.
6. A JACK server started then is found within a few seconds (its ports
   appear) and the take plays through it; stopped and started again, it is
   found again. Input 2 chosen in the settings dialog is in the settings file
   at once; started again, the app plays the guitar in input 2 on both
   outputs. Nothing but the app's own lines reaches its stderr (no libjack
   messages).

    standalone_on_jack.py <Standalone executable> <vaskgrun-render executable>

Prints the figures it measured. Exits with 0 on success, 1 on failure, 77
when jackd is not installed (scripts/setup --tests installs it and
everything else the test uses).
"""

import math
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree

SKIP = 77
RATE, PERIOD = 48000, 256
SYSTEM_CAPTURE_LATENCY, SYSTEM_PLAYBACK_LATENCY = PERIOD, 2 * PERIOD  # the dummy driver's, as jack_lsp -l shows them
CLIENT = "Vask Grun"
PORTS = [f"{CLIENT}:in_1", f"{CLIENT}:in_2", f"{CLIENT}:out_1", f"{CLIENT}:out_2"]

# The pedal's settings for the fuzzed take, as saved state and as the renderer's options.
PEDAL = {"SUSTAIN": 0.7, "TONE": 6.5, "LEVEL": -3.0}
RENDER_OPTIONS = ["--sustain", "0.7", "--tone", "6.5", "--level", "-3"]

# Float processing on both sides: only rounding may differ.
LARGEST_DIFFERENCE = 1.0e-4
XRUN_SECONDS = 20  # on each side, in XRUN_TURNS turns of equal length
XRUN_TURNS = 8
TURN_SETTLE_SECONDS = 0.5  # after a source is moved, not counted
EXTRA_XRUNS_ALLOWED = 2  # a busy machine's chance; a glitching app makes many
XRUN_CHANCE = 0.001  # see more_than_chance
TAKE_ATTEMPTS = 3
STEADY_SECONDS = 60
TITLE_BAR_HEIGHT = 26  # JUCE's DocumentWindow draws its own
LATE_SERVER_SECONDS = 8  # the app looks every 1.5 s; ports well within this
METER_LEVEL, METER_CLIP = (0x57, 0xD4, 0x68), (0xFF, 0x3B, 0x30)  # InputMeter's level colour and clip light
METER_CLIP_HOLD_SECONDS = 1.5
METER_FALL_SECONDS = 3.0  # from full scale to nothing at 30 dB a second over 60 dB, and a margin

BASE64_TABLE = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"


def juce_base64(data):
    """JUCE's MemoryBlock::toBase64Encoding: "<size>." then 6-bit groups, least significant bits first."""
    bits = int.from_bytes(data, "little")
    count = (len(data) * 8 + 5) // 6
    return f"{len(data)}." + "".join(BASE64_TABLE[(bits >> (6 * i)) & 63] for i in range(count))


def pedal_state(switched_on):
    """A state as the plug-in writes it: JUCE's binary XML ("VC2!", length, text, NUL)."""
    values = dict(PEDAL, ONOFF=1.0 if switched_on else 0.0)
    params = "".join(f'<PARAM id="{pid}" value="{value:g}"/>' for pid, value in values.items())
    xml = f'<?xml version="1.0" encoding="UTF-8"?>\n<VaskGrunState version="1"><parameters>{params}</parameters></VaskGrunState>'
    text = xml.encode() + b"\0"
    return b"VC2!" + len(text).to_bytes(4, "little") + text


def settings_path(home):
    return os.path.join(home, ".config", "Vask Grun.settings")


def write_settings(home, switched_on, audio_setup=None):
    """The app's settings file, as JUCE's PropertiesFile writes it: input not muted."""
    root = ElementTree.Element("PROPERTIES")
    ElementTree.SubElement(root, "VALUE", name="shouldMuteInput", val="0")
    ElementTree.SubElement(root, "VALUE", name="filterState", val=juce_base64(pedal_state(switched_on)))
    if audio_setup is not None:
        ElementTree.SubElement(ElementTree.SubElement(root, "VALUE", name="audioSetup"), "DEVICESETUP", audio_setup)
    os.makedirs(os.path.dirname(settings_path(home)), exist_ok=True)
    ElementTree.ElementTree(root).write(settings_path(home), encoding="UTF-8", xml_declaration=True)


def read_audio_setup(home):
    """The DEVICESETUP attributes kept in the settings file, or None."""
    try:
        root = ElementTree.parse(settings_path(home)).getroot()
    except (OSError, ElementTree.ParseError):
        return None
    for value in root.iter("VALUE"):
        if value.get("name") == "audioSetup":
            setup = value.find("DEVICESETUP")
            return dict(setup.attrib) if setup is not None else None
    return None


def wait_for_audio_setup(home, written, seconds=5):
    """The DEVICESETUP attributes once written() holds for them, or as they are after a few seconds."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        setup = read_audio_setup(home) or {}
        if written(setup):
            break
        time.sleep(0.1)
    return setup


def read_setting(home, name):
    try:
        root = ElementTree.parse(settings_path(home)).getroot()
    except (OSError, ElementTree.ParseError):
        return None
    return next((value.get("val") for value in root.iter("VALUE") if value.get("name") == name), None)


def set_setting(home, name, text):
    tree = ElementTree.parse(settings_path(home))
    for value in tree.getroot().iter("VALUE"):
        if value.get("name") == name:
            value.set("val", text)
    tree.write(settings_path(home), encoding="UTF-8", xml_declaration=True)


def find_window(env, title, seconds=20):
    """The x, y, width and height of the top-level window with that title."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        tree = subprocess.run(["xwininfo", "-root", "-children"], env=env, capture_output=True, text=True).stdout
        for line in tree.splitlines():
            if re.match(rf'\s*0x[0-9a-f]+ "{re.escape(title)}":', line):
                size, x, y = line.split()[-2].replace("+", " ").split()
                width, height = size.split("x")
                return int(x), int(y), int(width), int(height)
        time.sleep(0.2)
    return None


def click(env, x, y):
    subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", "1"], env=env, check=True, timeout=10)


def unmute_in_settings_dialog(env, home):
    """Opens the audio settings from the notice at the top of the window and
    clicks "Mute audio input"; True when the settings file says unmuted
    within a few seconds, the app still running."""
    window = find_window(env, "Vask Grun")
    if window is None:
        return False
    x, y, width, _ = window
    time.sleep(1.0)  # the first paint
    click(env, x + width - 45, y + TITLE_BAR_HEIGHT + 15)  # the top notice's Settings button
    dialog = find_window(env, "Audio/MIDI Settings", seconds=10)
    if dialog is None:
        return False
    time.sleep(1.5)  # its first paint
    click(env, dialog[0] + int(0.35 * dialog[2]) + 10, dialog[1] + 24)  # the toggle, first row
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        if read_setting(home, "shouldMuteInput") == "0":
            return True
        time.sleep(0.1)
    return False


def stop(process, how=signal.SIGTERM):
    if process is not None and process.poll() is None:
        process.send_signal(how)
        try:
            process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def realtime_threads(pid):
    """The ids of the process's threads scheduled SCHED_FIFO or SCHED_RR."""
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[38]) in (1, 2):  # the policy, field 41 of stat(5)
            found.append(int(task))
    return found


class Services:
    """An Xvfb display and a dummy JACK server of the test's own."""

    def __init__(self, scratch):
        self.scratch = scratch
        self.jack_name = f"vaskgrun-standalone-{os.getpid()}"
        self.xvfb = self.jackd = None
        self.env = dict(os.environ, JACK_DEFAULT_SERVER=self.jack_name, JACK_NO_AUDIO_RESERVATION="1",
                        JACK_NO_START_SERVER="1")

    def start_display(self):
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                                     pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as display:
            self.env["DISPLAY"] = ":" + display.readline().strip()

    def start_jack(self):
        self.jack_started = time.monotonic()
        self.jack_log = open(os.path.join(self.scratch, "jackd.log"), "a")
        self.jackd = subprocess.Popen(["jackd", "-n", self.jack_name, "-d", "dummy", "-r", str(RATE), "-p", str(PERIOD)],
                                      stdin=subprocess.DEVNULL, stdout=self.jack_log, stderr=subprocess.STDOUT, env=self.env)
        subprocess.run(["jack_wait", "-s", self.jack_name, "-w", "-t", "20"], env=self.env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=30)

    def stop_jack(self):
        stop(self.jackd)
        self.jackd = None

    def stop(self):
        stop(self.jackd)
        stop(self.xvfb)


class Standalone:
    """The app, run with the test's home, display and JACK server."""

    def __init__(self, app, services, home, label):
        self.log_path = os.path.join(services.scratch, f"standalone-{label}.log")
        with open(self.log_path, "w") as log:
            self.process = subprocess.Popen([app], env=dict(services.env, HOME=home), stdin=subprocess.DEVNULL,
                                            stdout=log, stderr=subprocess.STDOUT)

    def output(self):
        with open(self.log_path, errors="replace") as log:
            return log.read()

    def wait_for_line(self, pattern, seconds=30):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and self.process.poll() is None:
            found = re.search(pattern, self.output())
            if found:
                return found
            time.sleep(0.1)
        return re.search(pattern, self.output())

    def stop(self):
        stop(self.process)


class Patchbay:
    """A JACK client without a process callback, so nothing of it waits for
    the interpreter in the server's cycle: it connects ports, lists them, and
    counts the xruns the server reports."""

    def __init__(self, jack, server, name="vaskgrun-patchbay"):
        self.client = jack.Client(name, no_start_server=True, servername=server)
        self.xruns = 0
        self.client.set_xrun_callback(self._xrun)

    def _xrun(self, delay):
        self.xruns += 1

    def activate(self):
        self.client.activate()

    def connect(self, source, destination):
        self.client.connect(source, destination)

    def disconnect(self, source, destination):
        self.client.disconnect(source, destination)

    def disconnect_all(self, port):
        for other in self.client.get_all_connections(port):
            try:
                self.client.disconnect(other, port)
            except Exception:
                pass

    def ports(self, pattern):
        return [port.name for port in self.client.get_ports(pattern)]

    def close(self):
        self.client.deactivate()
        self.client.close()


class Player(Patchbay):
    """A JACK client that plays a stereo take and records what comes back.
    Its callback runs Python, so it can be late when the machine is busy:
    it is closed before the xruns are counted."""

    def __init__(self, jack, numpy, server):
        super().__init__(jack, server, "vaskgrun-player")
        self.numpy = numpy
        self.outputs = [self.client.outports.register(f"out_{i}") for i in (1, 2)]
        self.inputs = [self.client.inports.register(f"in_{i}") for i in (1, 2)]
        self.session = None
        self.client.set_process_callback(self._process)
        self.activate()

    def _process(self, frames):
        session = self.session
        if session is None:
            for port in self.outputs:
                port.get_array().fill(0.0)
            return
        take, recording, start = session["take"], session["recording"], session["position"]
        for port, channel in zip(self.outputs, take):
            out = port.get_array()
            chunk = channel[start:start + frames]
            out[:len(chunk)] = chunk
            out[len(chunk):] = 0.0
        if recording is not None:
            for port, channel in zip(self.inputs, recording):
                into = channel[start:start + frames]
                into[:] = port.get_array()[:len(into)]
        session["position"] = start + frames

    def play(self, take, record_frames=0):
        """Plays the take (channels x frames) to the end; returns what came back."""
        recording = self.numpy.zeros((2, record_frames), dtype=self.numpy.float32) if record_frames else None
        session = {"take": take, "recording": recording, "position": 0}
        self.session = session
        length = max(take.shape[1], record_frames)
        while session["position"] < length:
            time.sleep(0.2)  # seldom: the callback waits for the interpreter while this runs
        self.session = None
        return recording


def more_than_chance(app, thru):
    """Whether the app's share of all the xruns is more than chance gives.

    Where both sides run no worse than each other, each xrun falls on either
    side with even odds, so the app's count is binomial(app + thru, 1/2); a
    busy machine may spread a dozen over both sides, while an app that
    misses its deadline makes one nearly every cycle (187 a second)."""
    total = app + thru
    tail = sum(math.comb(total, k) for k in range(app, total + 1)) / 2 ** total
    return tail < XRUN_CHANCE


def wait_for_ports(patchbay, pattern, count, seconds=20):
    """The ports matching the pattern, once there are `count` of them or the time is up."""
    deadline = time.monotonic() + seconds
    while len(patchbay.ports(pattern)) < count and time.monotonic() < deadline:
        time.sleep(0.1)
    return patchbay.ports(pattern)


def xruns_in_turns(patchbay, env):
    """The xruns the server reports while jack_simple_client's sine goes
    through jack_thru or through the app, in turns (ABBA), both running all
    the while; returns (through jack_thru, through the app).

    The app's inputs are to stay connected to the server's silent capture
    ports throughout: the app restarts its device whenever the set of its
    connected ports changes, and its turns must not include that."""
    quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    sine = subprocess.Popen(["jack_simple_client", "vaskgrun-sine"], env=env, **quiet)
    thru = subprocess.Popen(["jack_thru"], env=env, **quiet)
    try:
        wait_for_ports(patchbay, "vaskgrun-sine:output", 2)
        wait_for_ports(patchbay, "jack_thru:input_", 2)
        time.sleep(1.0)
        targets = {"thru": ["jack_thru:input_1", "jack_thru:input_2"], "app": [f"{CLIENT}:in_1", f"{CLIENT}:in_2"]}
        counts = {"thru": 0, "app": 0}
        turn_seconds = XRUN_SECONDS / XRUN_TURNS
        for turn in range(2 * XRUN_TURNS):
            side = ("thru", "app", "app", "thru")[turn % 4]
            for channel, port in enumerate(targets[side], 1):
                patchbay.connect(f"vaskgrun-sine:output{channel}", port)
            time.sleep(TURN_SETTLE_SECONDS)
            before = patchbay.xruns
            time.sleep(turn_seconds)
            counts[side] += patchbay.xruns - before
            for channel, port in enumerate(targets[side], 1):
                patchbay.disconnect(f"vaskgrun-sine:output{channel}", port)
        return counts["thru"], counts["app"]
    finally:
        stop(sine)
        stop(thru)



def top_level_windows(env):
    """The ids of the display's top-level windows and their x, y, width and height."""
    tree = subprocess.run(["xwininfo", "-root", "-children"], env=env, capture_output=True, text=True).stdout
    windows = {}
    for line in tree.splitlines():
        found = re.match(r"\s*(0x[0-9a-f]+) .*\s(\d+)x(\d+)\+(-?\d+)\+(-?\d+)\s", line)
        if found:
            width, height, x, y = (int(value) for value in found.groups()[1:])
            windows[found.group(1)] = (x, y, width, height)
    return windows


def mapped(env, window):
    info = subprocess.run(["xwininfo", "-id", window], env=env, capture_output=True, text=True).stdout
    return "IsViewable" in info


def new_window(env, before, seconds=10):
    """A window mapped since `before` (a popup menu): its x, y, width and height."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for window, geometry in top_level_windows(env).items():
            if window not in before and geometry[2] > 20 and geometry[3] > 20 and mapped(env, window):
                return geometry
        time.sleep(0.2)
    return None


def choose_input_2(env, home):
    """Chooses "Input 2" in the guitar input box of the audio settings (the
    middle of its three items), opened from the Options menu unless they are
    open already; True when the settings file says so within a few seconds."""
    dialog = find_window(env, "Audio/MIDI Settings", seconds=0.5)
    if dialog is None:
        window = find_window(env, "Vask Grun")
        if window is None:
            return False
        x, y, _, _ = window
        before = top_level_windows(env)
        click(env, x + 38, y + 13)  # the Options button in the title bar
        menu = new_window(env, before)
        if menu is None:
            return False
        time.sleep(0.5)
        click(env, menu[0] + menu[2] // 2, menu[1] + 14)  # its first item, "Audio/MIDI Settings..."
        dialog = find_window(env, "Audio/MIDI Settings", seconds=10)
        if dialog is None:
            return False
        time.sleep(1.5)  # its first paint
    # A window takes clicks only once it has painted, which on a busy machine
    # may be seconds after it maps: the box is clicked once it shows.
    box = (dialog[0] + int(0.35 * dialog[2]) + 20, dialog[1] + 12 + 24 + 12 + 12)  # the second row's box
    if not painted_around(env, "Audio/MIDI Settings", dialog, box, seconds=30):
        print(f"     the guitar input box at {box} was not painted in 30 s")
        return False
    before = top_level_windows(env)
    click(env, *box)
    items = new_window(env, before)
    if items is None:
        print(f"     the guitar input box at {box} opened no list")
        return False
    time.sleep(0.5)
    click(env, items[0] + items[2] // 2, items[1] + items[3] // 2)
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        if read_setting(home, "guitarInput") == "2":
            return True
        time.sleep(0.1)
    print("     the choice of input 2 did not reach the settings file")
    return False


def painted_around(env, title, window, point, seconds):
    """True once the top-level window with that title and geometry shows
    more than one colour around a point of the screen (20 pixels either way
    across, 4 up and down): a control is drawn there."""
    from standalone_screenshot import read_xwd
    x, y = point[0] - window[0], point[1] - window[1]
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        listed = subprocess.run(["xwininfo", "-root", "-children"], env=env, capture_output=True, text=True).stdout
        found = re.search(rf'^\s*(0x[0-9a-f]+) "{re.escape(title)}":', listed, re.MULTILINE)
        dump = subprocess.run(["xwd", "-silent", "-id", found.group(1)], env=env, capture_output=True) if found else None
        if dump is not None and dump.returncode == 0:
            _, _, rows = read_xwd(dump.stdout)
            colours = {tuple(pixel) for row in rows[max(0, y - 4):y + 5] for pixel in row[max(0, x - 20):x + 21]}
            if len(colours) > 1:
                return True
        time.sleep(0.2)
    return False


def meter_pixels(env, read_xwd, colour=None):
    """How many pixels of the input meter's level colour (or another) the
    app's window shows to the right of the pedal face (the meter's place)."""
    colour = colour or METER_LEVEL
    listed = subprocess.run(["xwininfo", "-root", "-children"], env=env, capture_output=True, text=True).stdout.splitlines()
    window = next((line.split()[0] for line in listed if '"Vask Grun"' in line and mapped(env, line.split()[0])), None)
    if window is None:
        print("FAIL no window of the app is mapped:\n" + "\n".join(listed))
        return None
    dump = subprocess.run(["xwd", "-silent", "-id", window], env=env, capture_output=True)
    if dump.returncode != 0:
        print(f"FAIL xwd could not take the window {window}: {dump.stderr.decode(errors='replace')}")
        return None
    width, height, rows = read_xwd(dump.stdout)
    face_right = width // 2 + 90
    return sum(1 for row in rows for pixel in row[face_right + 4:]
               if all(abs(a - b) <= 12 for a, b in zip(pixel, colour)))


def port_latencies(env, server, pattern):
    """jack_lsp -l's lines for the ports whose names contain the pattern:
    {port: {"playback": (min, max), "capture": (min, max)}}, and the text."""
    # The server named by JACK_DEFAULT_SERVER: jack_lsp -s copies the name
    # into a buffer one byte short, which names as long as ours overrun.
    listed = subprocess.run(["jack_lsp", "-l", pattern], env=dict(env, JACK_DEFAULT_SERVER=server), capture_output=True, text=True,
                            timeout=20)
    text = listed.stdout or f"(jack_lsp exited with {listed.returncode}: {listed.stderr.strip()})"
    latencies, port = {}, None
    for line in text.splitlines():
        found = re.match(r"\s+port (playback|capture) latency = \[ (\d+) (\d+) \]", line)
        if found and port is not None:
            latencies[port][found.group(1)] = (int(found.group(2)), int(found.group(3)))
        elif not line.startswith((" ", "\t")):
            port = line.strip()
            latencies[port] = {}
    return latencies, text


def foreign_lines(output):
    """The lines on the app's stderr that are not its own (libjack's, say)."""
    return [line for line in output.splitlines() if line.strip() and not line.startswith(f"{CLIENT}: ")]


def guitar_take(numpy, seconds, seed=7):
    """Plucked notes, a new one every half second, different in each
    channel: decaying partials and a pick transient."""
    random = numpy.random.default_rng(seed)
    frames = int(seconds * RATE)
    take = numpy.zeros((2, frames))
    note = int(0.5 * RATE)
    t = numpy.arange(note) / RATE
    for channel in range(2):
        for start in range(0, frames, note):
            fundamental = 82.41 * (channel + 1) * 2 ** (random.integers(0, 12) / 12)
            pluck = sum(numpy.sin(2 * numpy.pi * fundamental * partial * t) / partial for partial in range(1, 6))
            pluck = 0.35 * pluck * numpy.exp(-4.0 * t)
            pluck[:200] += 0.3 * random.uniform(-1.0, 1.0, 200)
            length = min(note, frames - start)
            take[channel, start:start + length] = pluck[:length]
    return take.astype(numpy.float32)


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2

    app, renderer = sys.argv[1:]
    if shutil.which("jackd") is None:
        print("skipped: jackd is not installed (scripts/setup --tests installs it)")
        return SKIP

    missing = [tool for tool in ("Xvfb", "xwininfo", "xwd", "xdotool", "jack_wait", "jack_lsp", "jack_thru", "jack_simple_client",
                                  "jack_iodelay", "stdbuf", "readelf")
               if shutil.which(tool) is None]
    try:
        import jack
        import numpy
        from scipy.io import wavfile
        from scipy import signal as scipy_signal
    except ImportError as error:
        missing.append(f"Python module {error.name}")
    if missing:
        print("FAIL not installed (scripts/setup --tests installs them): " + ", ".join(missing))
        return 1

    failures = []
    figures = []

    def check(condition, failure):
        if not condition:
            failures.append(failure)
            print("FAIL", failure, flush=True)
        return condition

    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from standalone_screenshot import read_xwd

    clients = {}

    def close_client(name):
        client = clients.pop(name, None)
        if client is not None:
            client.close()

    def take_through_app(source, label):
        """Plays a guitar into input `source` and another into the other
        input; both outputs must carry the renderer's take of input
        `source` alone. The app's inputs are taken from the capture ports."""
        player = clients["player"]
        for channel in (1, 2):
            player.disconnect_all(f"{CLIENT}:in_{channel}")
            player.connect(f"vaskgrun-player:out_{channel}", f"{CLIENT}:in_{channel}")
            player.disconnect_all(f"vaskgrun-player:in_{channel}")
            player.connect(f"{CLIENT}:out_{channel}", f"vaskgrun-player:in_{channel}")
        time.sleep(0.5)

        # A second of silence first: the renderer starts from the network's
        # reset state, which takes a moment on silence to reach the rest
        # state the app has been in (up to 3e-5 apart meanwhile).
        lead_in = RATE
        take = numpy.concatenate([numpy.zeros((2, lead_in), dtype=numpy.float32),
                                  numpy.stack([guitar_take(numpy, 3.0, seed=7)[0], guitar_take(numpy, 3.0, seed=11)[1]])], axis=1)
        # An xrun drops a period of the recording: a take that met one
        # is played again. On a machine so busy that every real-time take
        # meets one, the last is played with the server freewheeling (the
        # same clients and ports, called back to back with no deadline),
        # which no xrun can meet; the xrun count below still judges the
        # app in real time.
        patchbay = clients["patchbay"]
        for attempt in range(1, TAKE_ATTEMPTS + 2):
            freewheeling = attempt > TAKE_ATTEMPTS
            if freewheeling:
                patchbay.client.set_freewheel(True)
            xruns_before = patchbay.xruns
            came_back = player.play(take, record_frames=take.shape[1] + RATE // 2)
            take_xruns = patchbay.xruns - xruns_before
            if freewheeling:
                patchbay.client.set_freewheel(False)
                time.sleep(0.5)
            if take_xruns == 0 or freewheeling:
                break
        dry = os.path.join(scratch, "take.wav")
        rendered_path = os.path.join(scratch, "take-rendered.wav")
        wavfile.write(dry, RATE, take[source - 1])
        render = subprocess.run([renderer, *RENDER_OPTIONS, "--block-size", str(PERIOD), "--float", "-o", rendered_path, dry],
                                capture_output=True, text=True, timeout=300)
        if not check(render.returncode == 0, f"the renderer failed: {render.stderr}"):
            return
        rendered = wavfile.read(rendered_path)[1].astype(numpy.float64)
        if not check(rendered.ndim == 1, f"the renderer made {rendered.shape} of a mono take"):
            return

        correlation = scipy_signal.correlate(came_back[0], rendered, mode="full", method="fft")
        lag = int(numpy.argmax(correlation)) - (rendered.shape[0] - 1)
        if not check(0 <= lag <= came_back.shape[1] - rendered.shape[0], f"{label}: no alignment of the take found (lag {lag})"):
            return
        aligned = came_back[:, lag:lag + rendered.shape[0]]
        differences = [float(numpy.max(numpy.abs(aligned[channel] - rendered)[lead_in:])) for channel in (0, 1)]
        fuzzed = float(numpy.max(numpy.abs(aligned[0] - take[source - 1])))
        peaks = [float(numpy.max(numpy.abs(aligned[channel]))) for channel in (0, 1)]
        figures.append(f"{label}: guitar in input {source} against the renderer's mono take: lag {lag} frames, largest difference "
                       f"{differences[0]:.3g} on out_1 and {differences[1]:.3g} on out_2 (output peaks {peaks[0]:.3f}, {peaks[1]:.3f}; "
                       f"attempt {attempt}" + (", freewheeling after an xrun in each real-time take)" if freewheeling else ", in real time)"))
        check(min(peaks) > 0.05 and fuzzed > 0.05, f"{label}: the take came back silent or unchanged (peaks {peaks}, change {fuzzed})")
        check(max(differences) <= LARGEST_DIFFERENCE,
              f"{label}: the take through JACK differs from the renderer's take of input {source} by up to "
              f"{max(differences):.3g} (allowed {LARGEST_DIFFERENCE})")

    needed = subprocess.run(["readelf", "-d", app], capture_output=True, text=True).stdout
    check("NEEDED" in needed and "libjack" not in needed,
          "the app links libjack: it must load it at run time, so that it starts where JACK is not installed")

    with tempfile.TemporaryDirectory(prefix="vaskgrun-standalone-jack-") as scratch:
        services = Services(scratch)
        home = os.path.join(scratch, "home")
        standalone = iodelay = None

        try:
            services.start_display()
            services.start_jack()
            player = clients["player"] = Player(jack, numpy, services.jack_name)
            patchbay = clients["patchbay"] = Patchbay(jack, services.jack_name)
            patchbay.activate()

            # 1. First start: no device in the settings.
            write_settings(home, switched_on=True)
            standalone = Standalone(app, services, home, "first")
            started = standalone.wait_for_line(r"playing through (\w+) .* at ([\d.]+) Hz, (\d+) samples a block; "
                                               r"the pedal adds (\d+) samples of latency")
            registered = wait_for_ports(player, f"{CLIENT}:", len(PORTS))
            if not check(started is not None and started.group(1) == "JACK" and set(registered) >= set(PORTS),
                         f"with a JACK server running, the app did not play through JACK with ports {PORTS}: "
                         f"ports {registered}; it said:\n{standalone.output()}"):
                return 1
            print(f"ok   first start: {started.group(0)}; ports {', '.join(sorted(registered))}")

            setup = wait_for_audio_setup(home, lambda setup: setup.get("deviceType") == "JACK")
            check(setup.get("deviceType") == "JACK" and float(setup.get("audioDeviceRate", 0)) == RATE,
                  f"the settings do not say JACK at {RATE} Hz right after the start: {setup}")

            jack_realtime = realtime_threads(services.jackd.pid)
            app_realtime = realtime_threads(standalone.process.pid)
            if jack_realtime:
                check(bool(app_realtime), "jackd runs real-time but no thread of the app does")
            print(f"ok   real-time threads: jackd {len(jack_realtime)}, the app {len(app_realtime)}")

            # The ports' latencies: the system's plus the pedal's.
            pedal_latency = int(started.group(4))
            latencies, lsp_text = port_latencies(services.env, services.jack_name, f"{CLIENT}:")
            expected_capture = SYSTEM_CAPTURE_LATENCY + pedal_latency
            expected_playback = SYSTEM_PLAYBACK_LATENCY + pedal_latency
            figures.append("jack_lsp -l on the app's ports:\n" + lsp_text.rstrip())
            for channel in (1, 2):
                reported = latencies.get(f"{CLIENT}:out_{channel}", {})
                check(reported.get("capture") == (expected_capture, expected_capture),
                      f"out_{channel} reports a capture latency of {reported.get('capture')}, not the system's "
                      f"{SYSTEM_CAPTURE_LATENCY} plus the pedal's {pedal_latency}:\n{lsp_text}")
                reported = latencies.get(f"{CLIENT}:in_{channel}", {})
                check(reported.get("playback") == (expected_playback, expected_playback),
                      f"in_{channel} reports a playback latency of {reported.get('playback')}, not the system's "
                      f"{SYSTEM_PLAYBACK_LATENCY} plus the pedal's {pedal_latency}:\n{lsp_text}")

            # 2. A guitar in input 1 through it, against the renderer.
            check("it plays input 1 in both ears" in started.group(0) or "it plays input 1 in both ears" in standalone.output(),
                  f"on its first start the app does not play input 1 in both ears:\n{standalone.output()}")
            take_through_app(1, "first start, input 1")

            # Its input meter: a level for a sine, nothing once it stops.
            sine = subprocess.Popen(["jack_simple_client", "vaskgrun-meter-sine"], env=services.env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                wait_for_ports(patchbay, "vaskgrun-meter-sine:output", 2)
                patchbay.disconnect_all(f"{CLIENT}:in_1")
                patchbay.connect("vaskgrun-meter-sine:output1", f"{CLIENT}:in_1")
                time.sleep(1.0)
                lit = meter_pixels(services.env, read_xwd)
            finally:
                stop(sine)
            time.sleep(METER_FALL_SECONDS)
            unlit = meter_pixels(services.env, read_xwd)
            if unlit is None:
                print(f"the app said:\n{standalone.output()}")
            check(lit is not None and lit > 500, f"the input meter shows no level for a sine ({lit} lit pixels)")
            check(unlit == 0, f"the input meter still shows a level in silence ({unlit} lit pixels)")

            # Its clip light: lit by a moment at full scale, out a while after.
            player.connect("vaskgrun-player:out_1", f"{CLIENT}:in_1")
            full_scale = numpy.ones((2, RATE // 10), dtype=numpy.float32)
            player.session = {"take": full_scale, "recording": None, "position": 0}
            time.sleep(0.5)
            clip_lit = meter_pixels(services.env, read_xwd, METER_CLIP)
            time.sleep(METER_CLIP_HOLD_SECONDS + 1.0)
            player.session = None
            clip_out = meter_pixels(services.env, read_xwd, METER_CLIP)
            figures.append(f"input meter: {lit} lit pixels with a sine in input 1, {unlit} after {METER_FALL_SECONDS:g} s of silence; "
                           f"clip light {clip_lit} pixels after 0.1 s at full scale, {clip_out} {METER_CLIP_HOLD_SECONDS + 1:g} s later")
            check(clip_lit is not None and clip_lit > 50, f"the clip light is out after a moment at full scale ({clip_lit} pixels)")
            check(clip_out == 0, f"the clip light is still lit {METER_CLIP_HOLD_SECONDS + 1:g} s after ({clip_out} pixels)")

            # 3. The xruns with the app fuzzing a sine, against jack_thru in its
            # place. The app's inputs go back to the capture ports first, so
            # that closing the player leaves none of them unconnected.
            for channel in (1, 2):
                patchbay.connect(f"system:capture_{channel}", f"{CLIENT}:in_{channel}")
            close_client("player")
            xruns_through_thru, xruns_through_app = xruns_in_turns(patchbay, services.env)

            standalone.stop()
            setup = read_audio_setup(home) or {}
            check(setup.get("deviceType") == "JACK", f"after quitting, the settings do not say JACK: {setup}")

            figures.append(f"xruns over {XRUN_SECONDS} s each, in {XRUN_TURNS} turns each: {xruns_through_thru} through jack_thru, "
                           f"{xruns_through_app} through the app")
            check(xruns_through_app <= xruns_through_thru + EXTRA_XRUNS_ALLOWED
                  or not more_than_chance(xruns_through_app, xruns_through_thru),
                  f"{xruns_through_app} xruns through the app against {xruns_through_thru} through jack_thru "
                  f"(on a machine this busy, jackd's log says which clients were late:\n"
                  + "".join(line for line in open(os.path.join(scratch, "jackd.log"), errors="replace") if "XRun" in line)[-3000:] + ")")

            # 1, again: settings that keep an ALSA device this machine lacks.
            write_settings(home, switched_on=True,
                           audio_setup={"deviceType": "ALSA", "audioOutputDeviceName": "Vask Grun test card",
                                        "audioInputDeviceName": "Vask Grun test card"})
            standalone = Standalone(app, services, home, "alsa-kept")
            started = standalone.wait_for_line(r"playing through (\w+) ")
            said = re.search(r"could not open ALSA[^\n]*", standalone.output())
            setup = wait_for_audio_setup(home, lambda setup: setup.get("deviceType") == "JACK")
            check(started is not None and started.group(1) == "JACK" and said is not None and setup.get("deviceType") == "JACK",
                  f"with the kept ALSA device missing, the app did not say so and go to JACK (settings {setup}):\n"
                  f"{standalone.output()}")
            if said is not None:
                print(f"ok   kept device missing: {said.group(0)}; then {started.group(0) if started else 'nothing'}")
            standalone.stop()

            # 4. Pedal off, and settings that ask for another rate and period.
            write_settings(home, switched_on=False,
                           audio_setup={"deviceType": "JACK", "audioOutputDeviceName": "system",
                                        "audioInputDeviceName": "system", "audioDeviceRate": "44100.0",
                                        "audioDeviceBufferSize": "512"})
            standalone = Standalone(app, services, home, "switched-off")
            started = standalone.wait_for_line(r"playing through (\w+) .* at ([\d.]+) Hz, (\d+) samples a block; "
                                               r"the pedal adds (\d+) samples of latency")
            if not check(started is not None and started.group(1) == "JACK"
                         and float(started.group(2)) == RATE and int(started.group(3)) == PERIOD,
                         f"asked for JACK at 44.1 kHz / 512, the app did not run at the server's {RATE} / {PERIOD}:\n"
                         f"{standalone.output()}"):
                return 1
            latency = int(started.group(4))
            setup = wait_for_audio_setup(home, lambda setup: float(setup.get("audioDeviceRate", 0)) != 44100)
            check(float(setup.get("audioDeviceRate", 0)) == RATE and int(setup.get("audioDeviceBufferSize", PERIOD)) == PERIOD,
                  f"the settings still ask for another rate or period than the server's: {setup}")

            wait_for_ports(patchbay, f"{CLIENT}:", len(PORTS))
            iodelay = subprocess.Popen(["stdbuf", "-oL", "jack_iodelay"], env=services.env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            os.set_blocking(iodelay.stdout.fileno(), False)
            wait_for_ports(patchbay, "jack_delay:", 2)
            patchbay.disconnect_all(f"{CLIENT}:in_1")
            patchbay.connect("jack_delay:out", f"{CLIENT}:in_1")
            patchbay.connect(f"{CLIENT}:out_1", "jack_delay:in")

            expected = PERIOD + latency
            readings = []
            text = ""
            start = time.monotonic()
            while time.monotonic() - start < STEADY_SECONDS + 10 and iodelay.poll() is None:
                time.sleep(0.5)
                try:
                    text += (iodelay.stdout.read() or b"").decode(errors="replace")
                except BlockingIOError:
                    pass
                *lines, text = text.split("\n")
                for line in lines:
                    reading = re.search(r"([\d.]+) frames\s+[\d.]+ ms total roundtrip latency", line)
                    if reading:
                        readings.append((time.monotonic() - start, float(reading.group(1))))
            stop(iodelay)
            iodelay = None

            if check(bool(readings), "jack_iodelay read no round trip through the app"):
                first_time, first = readings[0]
                later = [frames for when, frames in readings if when >= first_time + STEADY_SECONDS]
                last = later[-1] if later else None
                figures.append(f"jack_iodelay round trip with the pedal off: {first:g} frames at the start, "
                               f"{last if last is None else f'{last:g}'} frames {STEADY_SECONDS} s later "
                               f"({len(readings)} readings; period {PERIOD} + reported latency {latency} = {expected})")
                check(abs(first - expected) < 0.5, f"the round trip reads {first:g} frames, not {expected}")
                check(bool(later), f"jack_iodelay stopped reading before {STEADY_SECONDS} s had passed")
                moved = sorted({frames for _, frames in readings if abs(frames - expected) >= 0.5})
                check(not moved, f"the round trip moved from {expected} frames to {moved}")

            standalone.stop()

            # 5. No server: said, and not claimed. The input muted, then
            # unmuted in the audio settings: kept at once, not at quitting.
            close_client("patchbay")
            services.stop_jack()
            write_settings(home, switched_on=True, audio_setup={"deviceType": "JACK", "audioOutputDeviceName": "system",
                                                                "audioInputDeviceName": "system"})
            set_setting(home, "shouldMuteInput", "1")
            standalone = Standalone(app, services, home, "no-server")
            said = standalone.wait_for_line(r"could not open JACK[^\n]*", seconds=20)
            check(said is not None, f"with no JACK server, the app did not say JACK could not be opened:\n{standalone.output()}")
            setup = read_audio_setup(home) or {}
            check(setup.get("deviceType") != "JACK", f"with no JACK server, the settings still claim JACK: {setup}")
            if said is not None:
                print(f"ok   no server: {said.group(0)}; the settings keep {setup or 'no device'}")

            unmuted = unmute_in_settings_dialog(services.env, home)
            check(unmuted, "unmuting the input in the audio settings did not reach the settings file while the app ran")
            if unmuted:
                print("ok   the input unmuted in the settings dialog is in the settings file at once")

            # 6. A server started now is found, and plays; stopped and
            # started again, found again.
            for turn in ("started late", "started again"):
                services.start_jack()
                answered = time.monotonic()
                patchbay = clients["patchbay"] = Patchbay(jack, services.jack_name)
                patchbay.activate()
                registered = wait_for_ports(patchbay, f"{CLIENT}:", len(PORTS), seconds=LATE_SERVER_SECONDS)
                found = time.monotonic()
                if not check(set(registered) >= set(PORTS),
                             f"a JACK server {turn} was not found within {LATE_SERVER_SECONDS} s: ports {registered}; "
                             f"the app said:\n{standalone.output()}"):
                    return 1
                figures.append(f"JACK server {turn}: the app's ports {found - services.jack_started:.1f} s after jackd was started "
                               f"({found - answered:.1f} s after jack_wait saw it answer)")
                if turn == "started late":
                    clients["player"] = Player(jack, numpy, services.jack_name)
                    take_through_app(1, "server started late, input 1")
                    close_client("player")
                close_client("patchbay")
                services.stop_jack()
                check(standalone.wait_for_line(r"the JACK server stopped[^\n]*", seconds=10) is not None,
                      f"the app did not say the JACK server stopped:\n{standalone.output()}")
            services.start_jack()
            patchbay = clients["patchbay"] = Patchbay(jack, services.jack_name)
            patchbay.activate()
            registered = wait_for_ports(patchbay, f"{CLIENT}:", len(PORTS), seconds=LATE_SERVER_SECONDS)
            check(set(registered) >= set(PORTS), f"a JACK server started a third time was not found: ports {registered}")
            foreign = foreign_lines(standalone.output())
            check(not foreign, "libjack (or something else) wrote on the app's stderr:\n" + "\n".join(foreign[:20]))
            print("ok   what the app said while waiting:\n" + standalone.output().rstrip())

            # Input 2 chosen in the settings, kept at once, played after a restart.
            chose = choose_input_2(services.env, home)
            check(chose, "choosing input 2 in the settings dialog did not reach the settings file")
            standalone.stop()
            if chose:
                standalone = Standalone(app, services, home, "input-2")
                said = standalone.wait_for_line(r"playing through JACK .*; it plays ([^\n]*)")
                if check(said is not None and said.group(1) == "input 2 in both ears",
                         f"started again after input 2 was chosen, the app does not play input 2:\n{standalone.output()}"):
                    clients["player"] = Player(jack, numpy, services.jack_name)
                    take_through_app(2, "after a restart, input 2")
                foreign = foreign_lines(standalone.output())
                check(not foreign, "something else than the app wrote on its stderr:\n" + "\n".join(foreign[:20]))
        finally:
            stop(iodelay)
            if standalone is not None:
                standalone.stop()
            for name in list(clients):
                close_client(name)
            services.stop()

    for figure in figures:
        print("figure:", figure)
    print(f"{len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
