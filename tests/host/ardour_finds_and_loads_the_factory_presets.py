#!/usr/bin/python3
"""Loads the LV2 bundle in Ardour (Debian's, run headless with ardour7-lua on
its "None (Dummy)" backend) and checks the factory presets as Ardour's preset
menu has them: each one found by its label (and none without a name), and
each, loaded, sets the plug-in's controls to its values. The presets are
those of source/FactoryPresets.h.

    ardour_finds_and_loads_the_factory_presets.py <.lv2 bundle> <plug-in URI> <FactoryPresets.h>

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
from jalv_lists_and_applies_the_factory_presets import factory_presets

SKIP = 77
IDS = {"On/Off": "ONOFF", "Sustain": "SUSTAIN", "Tone": "TONE", "Output level": "LEVEL", "Mode": "MODE"}

SCRIPT = r"""
local uri, folder = "@URI@", "@FOLDER@"
local ids = { @IDS@ }
local labels = { @LABELS@ }

ARDOUR.config():set_hide_dummy_backend(false)
AudioEngine:set_backend("None (Dummy)", "", "")
create_session(folder, "pedal", 48000)
local tracks = Session:new_audio_track(2, 2, nil, 1, "Guitar", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true)
local insert = ARDOUR.LuaAPI.new_plugin(Session, uri, ARDOUR.PluginType.LV2, "")
assert(not insert:isnil(), "Ardour does not find " .. uri)
tracks:front():add_processor_by_index(insert, 0, nil, true)
local plugin = insert:to_insert():plugin(0)
local automatable = insert:to_automatable()

print("unnamed preset: " .. tostring(plugin:preset_by_label("") ~= nil))
for _, label in ipairs(labels) do
  local record = plugin:preset_by_label(label)
  if record == nil or not record.valid then
    print("missing: " .. label)
  else
    local loaded = plugin:load_preset(record)
    ARDOUR.LuaAPI.usleep(100000)
    local line = "loaded " .. label .. " (" .. record.uri .. ", " .. tostring(loaded) .. "):"
    for parameter in automatable:all_automatable_params():iter() do
      local control = automatable:automation_control(parameter, false)
      local id = ids[control:name()]
      if id then line = line .. string.format(" %s=%g", id, control:get_value()) end
    end
    print(line)
  end
end
print("done")
"""


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2

    bundle, uri, header = sys.argv[1:]
    if shutil.which("ardour7-lua") is None:
        print("skipped: Ardour is not installed (scripts/setup --tests installs it)")
        return SKIP

    presets = factory_presets(header)
    with tempfile.TemporaryDirectory(prefix="vaskgrun-ardour-") as scratch:
        script = os.path.join(scratch, "presets.lua")
        with open(script, "w") as lua:
            lua.write(SCRIPT.replace("@URI@", uri).replace("@FOLDER@", os.path.join(scratch, "pedal"))
                      .replace("@IDS@", ", ".join(f'["{name}"] = "{pid}"' for name, pid in IDS.items()))
                      .replace("@LABELS@", ", ".join(f'"{label}"' for label, _ in presets)))

        # As in ardour_shows_parameter_values.py: stopped once it has printed
        # what is checked, and kept off every X server.
        env = without_avx512(dict(os.environ, HOME=scratch, DISPLAY=":7932", LV2_PATH=os.path.dirname(os.path.abspath(bundle))))
        ardour = subprocess.Popen(["ardour7-lua", script], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True, errors="replace")
        output = ""
        deadline = time.monotonic() + 120
        try:
            for line in ardour.stdout:
                output += line
                if line.startswith("done") or line.startswith("Error") or time.monotonic() > deadline:
                    break
        finally:
            ardour.kill()
            ardour.wait()

    failures = []
    if "unnamed preset: false" not in output:
        failures.append("Ardour finds a preset without a name (or did not say)")

    for label, values in presets:
        match = re.search(r"^loaded " + re.escape(label) + r" \((\S+), (\w+)\):(.*)$", output, re.MULTILINE)
        if match is None:
            failures.append(f"{label}: not found or not loaded")
            continue
        shown = {name: float(value) for name, value in re.findall(r"(\w+)=(\S+)", match.group(3))}
        wrong = [f"{name} = {shown.get(name, 'nothing')}, expected {value:g}"
                 for name, value in values.items() if name not in shown or abs(shown[name] - value) > 1.0e-4]
        if match.group(2) != "true" or wrong:
            failures.append(f"{label}: loaded {match.group(2)}; " + "; ".join(wrong))
        else:
            print(f"ok   {label} ({match.group(1)}): " + ", ".join(f"{name} = {shown[name]:g}" for name in values))

    for failure in failures:
        print("FAIL " + failure)
    if failures:
        print("---- Ardour's output ----\n" + output[-4000:])
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
