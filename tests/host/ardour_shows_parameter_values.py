#!/usr/bin/python3
"""Loads the LV2 bundle in Ardour (Debian's, run headless with ardour7-lua on
its "None (Dummy)" backend) and checks the parameter values Ardour's controls
show: the plug-in's defaults right after it is added to a track, and the
values set from Ardour after the session is saved and reopened. Ardour's
generic controls and automation lanes start from these values.

    ardour_shows_parameter_values.py <path of the .lv2 bundle> <plug-in URI>

Exits with 0 on success, 1 on failure, 77 when Ardour is not installed.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from ardour_cpu import without_avx512

SKIP = 77
DEFAULTS = {"ONOFF": 1.0, "SUSTAIN": 0.5, "TONE": 5.0, "LEVEL": 0.0, "MODE": 0.0}
SET = {"ONOFF": 0.0, "SUSTAIN": 0.8, "TONE": 3.0, "LEVEL": -6.0, "MODE": 2.0}
NAMES = {"ONOFF": "On/Off", "SUSTAIN": "Sustain", "TONE": "Tone", "LEVEL": "Output level", "MODE": "Mode"}

SCRIPT = r"""
local uri, folder = "@URI@", "@FOLDER@"

local ids = { @IDS@ }

-- The plug-in's controls by parameter ID (Ardour names them as the ports).
local function controls (processor)
  local result = {}
  local automatable = processor:to_automatable()
  for parameter in automatable:all_automatable_params():iter() do
    local control = automatable:automation_control(parameter, false)
    local id = ids[control:name()]
    if id then result[id] = control end
  end
  return result
end

local function show (label, processor)
  local line = label
  for id, control in pairs(controls(processor)) do
    line = line .. string.format(" %s=%g", id, control:get_value())
  end
  print(line)
end

ARDOUR.config():set_hide_dummy_backend(false)
AudioEngine:set_backend("None (Dummy)", "", "")
create_session(folder, "pedal", 48000)
local tracks = Session:new_audio_track(2, 2, nil, 1, "Guitar", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true)
local plugin = ARDOUR.LuaAPI.new_plugin(Session, uri, ARDOUR.PluginType.LV2, "")
assert(not plugin:isnil(), "Ardour does not find " .. uri)
tracks:front():add_processor_by_index(plugin, 0, nil, true)
ARDOUR.LuaAPI.usleep(500000)
show("added:", plugin)

local values = { @VALUES@ }
for id, control in pairs(controls(plugin)) do
  control:set_value(values[id], PBD.GroupControlDisposition.NoGroup)
end
ARDOUR.LuaAPI.usleep(500000)
Session:save_state("", false, false, false, false, false)
close_session()

load_session(folder, "pedal")
ARDOUR.LuaAPI.usleep(500000)
for route in Session:get_routes():iter() do
  if route:name() == "Guitar" then show("reopened:", route:nth_plugin(0)) end
end
"""


def shown(output, label):
    for line in output.splitlines():
        if line.startswith(label):
            return {name: float(value) for name, value in re.findall(r"(\w+)=(\S+)", line)}
    return {}


def check(what, values, expected, output):
    failures = [f"{name}: expected {value:g}, Ardour shows {values.get(name, 'nothing')}"
                for name, value in expected.items()
                if name not in values or abs(values[name] - value) > 1.0e-4]
    for failure in failures:
        print(f"FAIL {what}: {failure}")
    if failures:
        print("---- Ardour's output ----\n" + output[-4000:])
    else:
        print(f"ok   {what}: " + ", ".join(f"{name} = {values[name]:g}" for name in expected))
    return not failures


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2

    bundle, uri = sys.argv[1:]
    if shutil.which("ardour7-lua") is None:
        print("skipped: Ardour is not installed (scripts/setup --tests installs it)")
        return SKIP

    with tempfile.TemporaryDirectory(prefix="vaskgrun-ardour-") as scratch:
        script = os.path.join(scratch, "session.lua")
        values = ", ".join(f"{name} = {value:g}" for name, value in SET.items())
        with open(script, "w") as lua:
            lua.write(SCRIPT.replace("@URI@", uri).replace("@FOLDER@", os.path.join(scratch, "pedal"))
                      .replace("@VALUES@", values)
                      .replace("@IDS@", ", ".join(f'["{name}"] = "{pid}"' for pid, name in NAMES.items())))

        # Ardour 7.3 sometimes hangs while tearing its session down at exit
        # (its dummy backend joins a process thread that waits for work), so
        # it is stopped once it has printed what is checked.
        # JUCE, in the plug-in, opens the X display :0.0 when DISPLAY is empty,
        # which may be another test's Xvfb that goes away mid-run (seen: "X
        # connection to :0.0 broken" and Ardour gone); a display that does not
        # exist keeps it off every X server.
        # Ardour's AVX-512 mix routine writes past short runs (ardour_cpu.py).
        env = without_avx512(dict(os.environ, HOME=scratch, DISPLAY=":7932",
                                  LV2_PATH=os.path.dirname(os.path.abspath(bundle))))
        ardour = subprocess.Popen(["ardour7-lua", script], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True, errors="replace")
        output = ""
        deadline = time.monotonic() + 120
        try:
            for line in ardour.stdout:
                output += line
                if line.startswith("reopened:") or time.monotonic() > deadline:
                    break
        finally:
            ardour.kill()
            ardour.wait()

        ok = check("after adding the plug-in", shown(output, "added:"), DEFAULTS, output)
        ok = check("after reopening the session", shown(output, "reopened:"), SET, output) and ok
        return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
