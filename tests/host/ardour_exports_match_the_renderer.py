#!/usr/bin/python3
"""Plays a test signal through the VST3 and the LV2 in Ardour (Debian's,
headless: ardour7-lua builds the session on its "None (Dummy)" backend,
ardour7-export bounces it) on the track kinds a guitarist makes:

    mono-strict   a mono track with strict I/O on (Ardour's default for new tracks)
    mono-loose    a mono track with strict I/O off
    stereo        a stereo track (strict I/O on)

One session holds the six tracks (three kinds, two formats), each with the
pedal at the same non-default settings. All six record at once from the dummy
inputs; the recorded files are then replaced by the test signal (a mono
guitar-like line; on the stereo track a different line on the right), and one
snapshot per track, with only that track active, is exported.

Each export must sound, and match what build/tools/render/vaskgrun-render
makes of the same input at the same settings: the mono track's signal through
the pedal, once per output channel scaled by the track's panner (-3 dB at the
centre for Ardour's mono panner on a strict track, unity where the pedal
itself feeds both channels), the stereo track's left and right separately.
The lag is found by cross-correlation, the gain by least squares; the gain
must be the expected one within 0.1 dB and what is left after removing the
scaled, shifted render must lie 90 dB below the export, from shortly before
the first note on (the half second of silence before it lets the renderer's
freshly made pedal settle as the host's long-running one has; how much they
differ there is printed, not checked). The VST3's and the
LV2's exports of each track kind must match each other the same way. Every
case prints what it measured (RMS in dBFS, gain, lag, residual).

Each export is one run of ardour7-export, with a time limit: an export that
aborts, crashes or hangs fails the test (none is retried: a crash inside
the host is the plug-in's fault until shown otherwise). Ardour is told to
leave out its AVX-512 routines, one of which corrupts its heap in exports
(see ardour_cpu.py).

"repeated" exports the whole session, all six pedals running, and a
snapshot of it with the six pedals deactivated (loaded, not running),
EXPORT_REPEATS times each, and counts the exports that abort or hang:
there must be none.

    ardour_exports_match_the_renderer.py exports <VST3 bundle> <LV2 bundle> <LV2 URI> <vaskgrun-render>
    ardour_exports_match_the_renderer.py mode <VST3 bundle> <LV2 bundle> <LV2 URI>
    ardour_exports_match_the_renderer.py repeated <VST3 bundle> <LV2 bundle> <LV2 URI>

"mode" only checks how Ardour presents the Mode control of each format: as
a three-position switch, not a slider, with the positions named "1", "2",
"3" where Ardour's Lua API shows names (the LV2's scale points; Ardour 7.3
gives a VST3's parameters none). "exports" also prints what Ardour reports
for Mode, without checking it.

With VASKGRUN_ARDOUR_REPEATS set, "repeated" exports each snapshot that
many times. With VASKGRUN_ARDOUR_KEEP set to a folder, the sessions, inputs, renders and
exports are kept there.

Exits with 0 on success, 1 on failure, 77 when Ardour is not installed.
"""

import contextlib
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np
from scipy.io import wavfile

from ardour_cpu import without_avx512

# Ardour's WAVs carry chunks scipy does not read (and need not).
warnings.filterwarnings("ignore", category=wavfile.WavFileWarning)

SKIP = 77
RATE = 48000
RECORD_SECONDS = 3.5
LEAD_IN_SECONDS = 0.5  # silence before the first note: the pedal settles as it does in a host
LINE_END_SECONDS = 2.7  # silence after: Ardour's fade at the end of the region changes nothing
EXPORT_TIMEOUT_SECONDS = 60
# How often "repeated" exports each snapshot (VASKGRUN_ARDOUR_REPEATS sets
# another count, to measure how often an export fails).
EXPORT_REPEATS = int(os.environ.get("VASKGRUN_ARDOUR_REPEATS", "10"))
MAX_LAG = 4096
GAIN_TOLERANCE_DB = 0.1
MAX_RESIDUAL_DB = -90.0
MIN_RMS_DBFS = -40.0

# The pedal's settings in both formats and in the renderer: (parameter name
# in Ardour, renderer option, value, lowest and highest value). The VST3
# takes them normalised to 0..1, the LV2 as they are.
SETTINGS = [
    ("Sustain", "--sustain", 0.7, 0.0, 1.0),
    ("Tone", "--tone", 6.0, 0.0, 10.0),
    ("Output level", "--level", -3.0, -18.0, 18.0),
    ("Mode", "--mode", 1.0, 0.0, 2.0),
]

FORMATS = ["vst3", "lv2"]

# Track kind: (input channels, strict I/O, gain the panner puts on each output channel)
KINDS = {
    "mono-strict": (1, True, 10 ** (-3 / 20)),  # Ardour's mono panner: -3 dB at the centre
    "mono-loose": (1, False, 1.0),
    "stereo": (2, True, 1.0),
}

SCRIPT = r"""
local folder = "@FOLDER@"
local settings = { @SETTINGS@ }
local audio = ARDOUR.DataType("audio")

local function controls_of (processor)
  local result = {}
  local automatable = processor:to_automatable()
  for parameter in automatable:all_automatable_params():iter() do
    local control = automatable:automation_control(parameter, false)
    result[control:name()] = control
  end
  return result
end

local function pins (map, count, arrow)
  local text = ""
  for pin = 0, count - 1 do
    local buffer = map:get(audio, pin)
    text = text .. string.format(" %d%s%s", pin, arrow, buffer == ARDOUR.ChanMapping.Invalid and "none" or tostring(buffer))
  end
  return text
end

-- How Ardour presents Mode: the plug-in's parameter descriptor as Ardour
-- builds it, and its scale points (the names a generic control shows).
local function describe_mode (format, insert)
  local plugin = insert:to_insert():plugin(0)
  for i = 0, plugin:parameter_count() - 1 do
    local n, ok = plugin:nth_parameter(i, true)
    if ok[2] and plugin:parameter_is_input(n) and plugin:parameter_label(n) == "Mode" then
      local _, refs = plugin:get_parameter_descriptor(n, ARDOUR.ParameterDescriptor())
      local d = refs[2]
      print(string.format("mode %s: lower=%g upper=%g normal=%g toggled=%s integer_step=%s enumeration=%s step=%g smallstep=%g largestep=%g",
        format, d.lower, d.upper, d.normal, tostring(d.toggled), tostring(d.integer_step), tostring(d.enumeration), d.step, d.smallstep, d.largestep))
      local points = {}
      for label, value in pairs(ARDOUR.LuaAPI.desc_scale_points(d)) do points[#points + 1] = { value, label } end
      table.sort(points, function (a, b) return a[1] < b[1] end)
      local line = string.format("mode %s: scale points %d", format, #points)
      for _, point in ipairs(points) do line = line .. string.format(" %g=%s", point[1], point[2]) end
      print(line)
      return
    end
  end
  print(string.format("mode %s: no parameter named Mode", format))
end

ARDOUR.config():set_hide_dummy_backend(false)
AudioEngine:set_backend("None (Dummy)", "", "")
create_session(folder, "pedal", @RATE@)

local tracks = {}
for _, format in ipairs({ @FORMATS@ }) do
  for _, kind in ipairs({ @KINDS@ }) do
    local name = kind.name .. "-" .. format.name
    local track = Session:new_audio_track(kind.inputs, 2, nil, 1, name, ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true):front()
    track:set_strict_io(kind.strict)
    local plugin = ARDOUR.LuaAPI.new_plugin(Session, format.id, format.type, "")
    assert(not plugin:isnil(), "Ardour does not find the " .. format.name .. " plug-in " .. format.id)
    track:add_processor_by_index(plugin, 0, nil, true)
    local controls = controls_of(plugin)
    for _, setting in ipairs(settings) do
      local control = controls[setting.name]
      assert(control, "the " .. format.name .. " has no control named " .. setting.name)
      control:set_value(format.normalised and setting.normalised or setting.value, PBD.GroupControlDisposition.NoGroup)
    end
    local insert = plugin:to_insert()
    print(string.format("config %s: track %d in %d out, strict I/O %s; plug-in pins %d in %d out, runs %d in %d out, %d instance(s);%s;%s",
      name, track:n_inputs():n_audio(), track:n_outputs():n_audio(), tostring(track:strict_io()),
      insert:natural_input_streams():n_audio(), insert:natural_output_streams():n_audio(),
      insert:input_streams():n_audio(), insert:output_streams():n_audio(), insert:get_count(),
      pins(insert:input_map(0), insert:natural_input_streams():n_audio(), "<-"),
      pins(insert:output_map(0), insert:natural_output_streams():n_audio(), "->")))
    if kind.name == "mono-strict" then describe_mode(format.name, plugin) end
    tracks[#tracks + 1] = track
  end
end

if @ONLY_DESCRIBE@ then
  print("built")
  return
end

ARDOUR.LuaAPI.usleep(500000)
for _, track in ipairs(tracks) do
  local shown = "settings " .. track:name() .. ":"
  local controls = controls_of(track:nth_plugin(0))
  for _, setting in ipairs(settings) do shown = shown .. string.format(" %s=%g", setting.name, controls[setting.name]:get_value()) end
  print(shown)
  track:rec_enable_control():set_value(1, PBD.GroupControlDisposition.NoGroup)
end

Session:maybe_enable_record(false)
Session:request_roll(ARDOUR.TransportRequestSource.TRS_UI)
ARDOUR.LuaAPI.usleep(@RECORD_MICROSECONDS@)
Session:request_stop(false, false, ARDOUR.TransportRequestSource.TRS_UI)
ARDOUR.LuaAPI.usleep(1000000)

for _, track in ipairs(tracks) do
  track:rec_enable_control():set_value(0, PBD.GroupControlDisposition.NoGroup)
  for region in track:playlist():region_list():iter() do
    local audio_region = region:to_audioregion()
    for channel = 0, audio_region:n_channels() - 1 do
      print(string.format("source %s %d %d %d %s", track:name(), channel, region:start():samples(),
        region:length():samples(), audio_region:source(channel):to_filesource():path()))
    end
  end
end
Session:save_state("", false, false, false, false, false)

for _, only in ipairs(tracks) do
  for _, track in ipairs(tracks) do track:set_active(track == only, nil) end
  ARDOUR.LuaAPI.usleep(200000)
  Session:save_state(only:name(), false, false, false, false, false)
  print("snapshot " .. only:name())
end

for _, track in ipairs(tracks) do
  track:set_active(true, nil)
  track:nth_plugin(0):deactivate()
end
ARDOUR.LuaAPI.usleep(200000)
Session:save_state("deactivated", false, false, false, false, false)
print("snapshot deactivated")
print("built")
"""



def guitar_line(n, notes):
    """Plucked notes (start in seconds, frequency, peak) with a few harmonics
    and a decay, faded out to silence by LINE_END_SECONDS: Ardour fades the
    end of every region, and the line must end before it does."""
    t = np.arange(n) / RATE
    signal = np.zeros(n)
    for start, frequency, peak in notes:
        age = np.clip(t - start, 0, None)
        envelope = np.where(t >= start, np.exp(-age / 0.6) * (1 - np.exp(-age / 0.003)), 0)
        tone = sum(np.sin(2 * np.pi * k * frequency * age) / k**1.5 for k in range(1, 7))
        signal += peak * envelope * tone
    fade = np.clip((LINE_END_SECONDS - t) / 0.2, 0, 1)
    return (signal * np.sin(0.5 * np.pi * fade) ** 2).astype(np.float32)


def test_lines(n):
    """The left (or mono) line and a different right one, n samples each."""
    lead = LEAD_IN_SECONDS
    left = guitar_line(n, [(lead, 82.41, 0.25), (lead + 0.5, 110.0, 0.2), (lead + 1.0, 146.83, 0.15),
                           (lead + 1.5, 82.41, 0.12), (lead + 1.5, 123.47, 0.1), (lead + 1.5, 164.81, 0.1)])
    right = guitar_line(n, [(lead + 0.1, 196.0, 0.15), (lead + 0.6, 261.63, 0.1), (lead + 1.1, 329.63, 0.08),
                            (lead + 1.6, 98.0, 0.2)])
    return left, right


def dbfs(x):
    rms = math.sqrt(float(np.mean(np.square(x, dtype=np.float64)))) if len(x) else 0.0
    return 20 * math.log10(rms) if rms > 0 else -math.inf


def match(expected, measured):
    """Finds the lag and gain that best map `expected` onto `measured` and
    what is left: (gain, lag in samples, residual in dB below `measured`,
    largest difference in the lead-in in dBFS). Gain and residual are taken
    from shortly before the first note on: until then the renderer's fresh
    pedal settles from its initial state while the host's has long been
    running (the lead-in's difference is only reported)."""
    expected = expected.astype(np.float64)
    measured = measured.astype(np.float64)
    size = 1 << int(math.ceil(math.log2(len(expected) + len(measured))))
    correlation = np.fft.irfft(np.fft.rfft(measured, size) * np.conj(np.fft.rfft(expected, size)), size)
    lags = np.r_[0:MAX_LAG + 1, -MAX_LAG:0]
    lag = int(lags[np.argmax(correlation[lags])])
    shifted = np.zeros_like(measured)
    if lag >= 0:
        count = min(len(measured) - lag, len(expected))
        shifted[lag:lag + count] = expected[:count]
    else:
        count = min(len(measured), len(expected) + lag)
        shifted[:count] = expected[-lag:-lag + count]
    line_start = int((LEAD_IN_SECONDS - 0.1) * RATE)
    energy = float(np.dot(shifted[line_start:], shifted[line_start:]))
    gain = float(np.dot(measured[line_start:], shifted[line_start:])) / energy if energy > 0 else 0.0
    left = measured - gain * shifted
    level = dbfs(measured[line_start:])
    residual = dbfs(left[line_start:]) - level if level > -math.inf else math.inf
    lead_in = float(np.max(np.abs(left[:line_start])))
    return gain, lag, residual, 20 * math.log10(lead_in) if lead_in > 0 else -math.inf


def export_snapshot(session, snapshot, output, env):
    """One run of ardour7-export with a time limit. Returns whether it wrote
    the file and exited normally, and a note of how it went."""
    if os.path.exists(output):
        os.remove(output)
    started = time.monotonic()
    process = subprocess.Popen(["ardour7-export", "-b", "float", "-o", output, session, snapshot], env=env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True, errors="replace", start_new_session=True)
    try:
        text, _ = process.communicate(timeout=EXPORT_TIMEOUT_SECONDS)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, 9)
        text, _ = process.communicate()
        written = "after writing" if "* Done." in text else "before finishing"
        return False, f"hung {written}: no answer after {EXPORT_TIMEOUT_SECONDS} s, stopped"
    last_lines = " / ".join(line.strip() for line in text.strip().splitlines()[-3:])
    if process.returncode != 0:
        how = f"signal {-process.returncode}" if process.returncode < 0 else f"exit code {process.returncode}"
        return False, f"aborted ({how}: {last_lines})"
    if not os.path.exists(output):
        return False, f"wrote nothing ({last_lines})"
    return True, f"{time.monotonic() - started:.1f} s"


def run_ardour(script, env, last_line, timeout):
    """Runs an ardour7-lua script until it prints `last_line` (Ardour 7.3
    sometimes hangs tearing its session down at exit, so it is stopped
    there)."""
    ardour = subprocess.Popen(["ardour7-lua", script], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, errors="replace", start_new_session=True)
    output = ""
    deadline = time.monotonic() + timeout
    try:
        for line in ardour.stdout:
            output += line
            if line.strip() == last_line or time.monotonic() > deadline:
                break
    finally:
        os.killpg(ardour.pid, 9)
        ardour.wait()
    return output


@contextlib.contextmanager
def scratch_folder(prefix):
    """A temporary folder, or, to look into a failure, the empty folder named
    by VASKGRUN_ARDOUR_KEEP (kept: sessions, inputs, renders, exports)."""
    keep = os.environ.get("VASKGRUN_ARDOUR_KEEP")
    if keep:
        folder = os.path.join(os.path.abspath(keep), prefix.rstrip("-"))
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        print(f"keeping everything in {folder}")
        yield folder
    else:
        with tempfile.TemporaryDirectory(prefix=prefix) as folder:
            yield folder


def lua_script(folder, vst3_bundle, lv2_uri, kinds, only_describe):
    settings = ", ".join(f'{{ name = "{name}", value = {value!r}, normalised = {(value - low) / (high - low)!r} }}'
                         for name, _, value, low, high in SETTINGS)
    # Ardour finds a VST3 by its name or class ID; the bundle's name is the plug-in's.
    vst3_name = os.path.splitext(os.path.basename(os.path.normpath(vst3_bundle)))[0]
    formats = (f'{{ name = "vst3", id = "{vst3_name}", type = ARDOUR.PluginType.VST3, normalised = true }}, '
               f'{{ name = "lv2", id = "{lv2_uri}", type = ARDOUR.PluginType.LV2, normalised = false }}')
    kind_list = ", ".join(f'{{ name = "{name}", inputs = {KINDS[name][0]}, strict = {str(KINDS[name][1]).lower()} }}'
                          for name in kinds)
    return (SCRIPT.replace("@FOLDER@", folder).replace("@SETTINGS@", settings)
            .replace("@FORMATS@", formats).replace("@KINDS@", kind_list).replace("@RATE@", str(RATE))
            .replace("@ONLY_DESCRIBE@", "true" if only_describe else "false")
            .replace("@RECORD_MICROSECONDS@", str(int(RECORD_SECONDS * 1e6))))


def ardour_environment(scratch, vst3_bundle, lv2_bundle):
    # A home of its own (Ardour's configuration and plug-in cache), and the
    # build tree's bundles only: nothing is installed for the test. JUCE, in
    # the plug-ins, opens the X display :0.0 when DISPLAY is empty; a display
    # that does not exist keeps the headless run off any X server that comes
    # and goes on this machine (an export died when one went away).
    # Ardour's AVX-512 mix routine writes past short runs (ardour_cpu.py).
    return without_avx512(dict(os.environ, HOME=scratch, DISPLAY=":7931",
                               XDG_CONFIG_HOME=os.path.join(scratch, "config"),
                               XDG_CACHE_HOME=os.path.join(scratch, "cache"),
                               VST3_PATH=os.path.dirname(os.path.abspath(os.path.normpath(vst3_bundle))),
                               LV2_PATH=os.path.dirname(os.path.abspath(os.path.normpath(lv2_bundle)))))


def scan_vst3(vst3_bundle, env):
    """Ardour run headless reads VST3s from its cache only: its scanner
    indexes the bundle first (into the test's own home)."""
    scanner = "/usr/lib/ardour7/ardour-vst3-scanner"
    scanner_env = dict(env, LD_LIBRARY_PATH="/usr/lib/ardour7")
    result = subprocess.run([scanner, "-f", os.path.abspath(vst3_bundle)], env=scanner_env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace", timeout=120)
    if result.returncode != 0:
        print(f"FAIL Ardour's VST3 scanner did not index {vst3_bundle}:\n{result.stdout[-2000:]}")
        return False
    return True


def print_lines(output, prefix):
    for line in output.splitlines():
        if line.startswith(prefix):
            print("  " + line)


def mode_shows_three_named_positions(output):
    """The check that Ardour presents Mode as a switch. The LV2: stepped
    (integer or enumeration) from 0 to 2, with scale points named 1, 2, 3.
    The VST3: three positions (a step of half its 0..1 range); Ardour 7.3
    builds no scale points for VST3 parameters (not even for ones flagged
    as lists), so the names are the plug-in's own value text, which its Lua
    API does not show; scale points, where a later Ardour gives them, must
    be 1, 2, 3."""
    ok = True
    for format in FORMATS:
        described = [line for line in output.splitlines() if line.startswith(f"mode {format}:")]
        points_line = next((line for line in described if " scale points " in line), "")
        points = re.findall(r"(\S+)=(\S+)", points_line.split(" scale points ", 1)[-1]) if points_line else []
        descriptor = dict(re.findall(r"(\w+)=(\S+)", described[0])) if described else {}
        labels = [label for _, label in points]
        lower, upper = float(descriptor.get("lower", "nan")), float(descriptor.get("upper", "nan"))
        step = float(descriptor.get("step", "nan"))
        stepped = descriptor.get("integer_step") == "true" or descriptor.get("enumeration") == "true"
        if format == "lv2":
            good = labels == ["1", "2", "3"] and stepped and (lower, upper) == (0.0, 2.0)
        else:
            good = abs(step - (upper - lower) / 2) < 1e-6 and labels in ([], ["1", "2", "3"])
        shown = (f"lower={lower:g} upper={upper:g} step={step:g} integer_step={descriptor.get('integer_step')}"
                 f" enumeration={descriptor.get('enumeration')}, scale points {labels or 'none'}")
        if good:
            print(f"ok   Mode in the {format.upper()} is a three-position switch: {shown}")
        else:
            ok = False
            print(f"FAIL Mode in the {format.upper()} is not shown as three named positions 1, 2, 3: {shown}")
    return ok


def check_mode(vst3_bundle, lv2_bundle, lv2_uri):
    with scratch_folder("vaskgrun-ardour-mode-") as scratch:
        script = os.path.join(scratch, "describe.lua")
        with open(script, "w") as lua:
            lua.write(lua_script(os.path.join(scratch, "pedal"), vst3_bundle, lv2_uri, ["mono-strict"], True))
        env = ardour_environment(scratch, vst3_bundle, lv2_bundle)
        if not scan_vst3(vst3_bundle, env):
            return False
        output = run_ardour(script, env, "built", 120)
        print("What Ardour's Lua API reports for Mode:")
        print_lines(output, "mode ")
        if "built" not in output.splitlines():
            print("FAIL Ardour did not add the plug-ins:\n" + output[-3000:])
            return False
        return mode_shows_three_named_positions(output)


def render(renderer, signal, scratch, name):
    source = os.path.join(scratch, name + "-in.wav")
    target = os.path.join(scratch, name + "-rendered.wav")
    wavfile.write(source, RATE, signal)
    options = [f"{option}={value:g}" for _, option, value, _, _ in SETTINGS]
    subprocess.run([renderer, "--float", *options, "-o", target, source], check=True, stdout=subprocess.DEVNULL)
    return wavfile.read(target)[1].astype(np.float64)


def compare(what, expected, measured, expected_gain):
    """Prints and checks how well `measured` is `expected` scaled by
    `expected_gain` and shifted."""
    gain, lag, residual, lead_in = match(expected, measured)
    gain_db = 20 * math.log10(abs(gain)) if gain else -math.inf
    expected_db = 20 * math.log10(expected_gain)
    level = dbfs(measured)
    good = (level > MIN_RMS_DBFS and gain > 0 and abs(gain_db - expected_db) <= GAIN_TOLERANCE_DB
            and residual <= MAX_RESIDUAL_DB)
    print(f"{'ok  ' if good else 'FAIL'} {what}: RMS {level:.1f} dBFS, gain {gain:.4f} ({gain_db:+.2f} dB, expected"
          f" {expected_db:+.2f} dB), lag {lag} samples, residual {residual:.1f} dB"
          f" (lead-in: differs by up to {lead_in:.0f} dBFS)")
    return good


def build_session(scratch, vst3_bundle, lv2_bundle, lv2_uri):
    """Builds the six-track session in `scratch`. Returns Ardour's
    environment, the session folder and what the script printed, or None."""
    env = ardour_environment(scratch, vst3_bundle, lv2_bundle)
    folder = os.path.join(scratch, "pedal")
    script = os.path.join(scratch, "session.lua")
    with open(script, "w") as lua:
        lua.write(lua_script(folder, vst3_bundle, lv2_uri, list(KINDS), False))
    if not scan_vst3(vst3_bundle, env):
        return None
    output = run_ardour(script, env, "built", 180)
    if "built" not in output.splitlines():
        print("FAIL Ardour did not build the session:\n" + output[-4000:])
        return None
    return env, folder, output


def check_exports(vst3_bundle, lv2_bundle, lv2_uri, renderer):
    started = time.monotonic()
    with scratch_folder("vaskgrun-ardour-export-") as scratch:
        built = build_session(scratch, vst3_bundle, lv2_bundle, lv2_uri)
        if built is None:
            return False
        env, folder, output = built

        print("How Ardour runs the pedal (pins: plug-in input <- track buffer, output -> track buffer):")
        print_lines(output, "config ")
        print_lines(output, "settings ")
        print("What Ardour's Lua API reports for Mode (checked by the mode test):")
        print_lines(output, "mode ")

        # The recorded takes, replaced by the test signal: the whole file,
        # so whatever part of it the region plays is known.
        regions = {}
        for track, channel, start, length, path in re.findall(r"^source (\S+) (\d) (\d+) (\d+) (.+)$", output, re.M):
            frames = len(wavfile.read(path)[1])
            if int(length) < (LINE_END_SECONDS + 0.1) * RATE:
                print(f"FAIL {track}: Ardour recorded only {int(length) / RATE:.2f} s, too short for the test line")
                return False
            line = test_lines(frames)[int(channel)]
            wavfile.write(path, RATE, line)
            regions.setdefault(track, []).append(line[int(start):int(start) + int(length)])

        ok = True
        exported = {}
        renders = {}
        for kind, (inputs, _, panner_gain) in KINDS.items():
            for format in FORMATS:
                track = f"{kind}-{format}"
                if len(regions.get(track, [])) != inputs:
                    print(f"FAIL {track}: Ardour recorded {len(regions.get(track, []))} channel(s), not {inputs}")
                    ok = False
                    continue
                played = np.stack(regions[track], axis=1) if inputs == 2 else regions[track][0]
                key = (inputs, played.tobytes())
                if key not in renders:
                    renders[key] = render(renderer, played, scratch, track)
                rendered = renders[key]

                target = os.path.join(scratch, track + ".wav")
                done, note = export_snapshot(folder, track, target, env)
                print(f"  export {track}: {note}")
                if not done:
                    print(f"FAIL {track}: Ardour did not export")
                    ok = False
                    continue
                audio = wavfile.read(target)[1].astype(np.float64)
                exported[track] = audio
                for channel, side in enumerate(("left", "right")):
                    expected = rendered if inputs == 1 else rendered[:, channel]
                    ok = compare(f"{track} {side} against the renderer", expected, audio[:, channel], panner_gain) and ok

        for kind in KINDS:
            vst3, lv2 = exported.get(f"{kind}-vst3"), exported.get(f"{kind}-lv2")
            if vst3 is None or lv2 is None:
                continue
            for channel, side in enumerate(("left", "right")):
                ok = compare(f"{kind} {side}: the VST3 against the LV2", lv2[:, channel], vst3[:, channel], 1.0) and ok

    print(f"took {time.monotonic() - started:.0f} s")
    return ok


def check_repeated(vst3_bundle, lv2_bundle, lv2_uri):
    """Exports the whole session with the six pedals running, and with them
    deactivated, EXPORT_REPEATS times each; counts the exports that fail."""
    started = time.monotonic()
    with scratch_folder("vaskgrun-ardour-repeated-") as scratch:
        built = build_session(scratch, vst3_bundle, lv2_bundle, lv2_uri)
        if built is None:
            return False
        env, folder, _ = built
        ok = True
        for snapshot, what in (("pedal", "running"), ("deactivated", "deactivated")):
            failures = []
            for repeat in range(1, EXPORT_REPEATS + 1):
                done, note = export_snapshot(folder, snapshot, os.path.join(scratch, f"{snapshot}.wav"), env)
                if not done:
                    failures.append(f"export {repeat}: {note}")
            good = not failures
            ok = ok and good
            print(f"{'ok  ' if good else 'FAIL'} six pedals (three VST3, three LV2) {what}: {len(failures)} of"
                  f" {EXPORT_REPEATS} exports failed")
            for failure in failures:
                print("       " + failure)
    print(f"took {time.monotonic() - started:.0f} s")
    return ok


def main():
    usage = len(sys.argv) < 2 or (sys.argv[1], len(sys.argv)) not in (("exports", 6), ("mode", 5), ("repeated", 5))
    if usage:
        print(__doc__)
        return 2
    if shutil.which("ardour7-lua") is None or shutil.which("ardour7-export") is None:
        print("skipped: Ardour is not installed (scripts/setup --tests installs it)")
        return SKIP
    if sys.argv[1] == "mode":
        return 0 if check_mode(*sys.argv[2:]) else 1
    if sys.argv[1] == "repeated":
        return 0 if check_repeated(*sys.argv[2:]) else 1
    return 0 if check_exports(*sys.argv[2:]) else 1


if __name__ == "__main__":
    sys.exit(main())
