#!/usr/bin/python3
"""The LV2's On/Off in Ardour 7.3 (Debian's, headless, as
ardour_exports_match_the_renderer.py drives it): Ardour must take it as the
plug-in's own bypass, and an export of a session whose automation switches
the pedal off and on must have no step where it switches.

What Ardour's Lua API shows: bypassing the plug-in with the processor's
enable(false), which is what the mixer strip's bypass button does, sets the
On/Off control to 0 while the plug-in keeps running (active), and enabled()
follows On/Off. A plug-in whose bypass is Ardour's own would be deactivated
instead, with On/Off left as it was.

The session: a mono track with the pedal (Sustain 0.5, Tone 0: a note's
edges rounded, so that a step would stand out), its On/Off automated off and
on twice, playing a held 110 Hz note; and the same session held on and held
off. Exported, from where each switch is first heard (the first sample that
differs from the held export it leaves):
  click  the energy above 4 kHz in the next 10 ms, in dB above the louder of
         the held exports' there (at most 0 dB: masked);
  step   the largest sample-to-sample step in the next 20 ms, as a multiple
         of the largest in either held export there (at most 1.05).
Held on, the export must be more than 6 dB louder than held off, or the
pedal did not play.

    ardour_switches_the_pedal_without_a_step.py <LV2 bundle> <LV2 URI>

Exits with 0 on success, 1 on failure, 77 when Ardour is not installed.
"""

import math
import os
import re
import shutil
import sys

import numpy as np
from scipy.io import wavfile
from scipy.signal import butter, sosfilt

import ardour_exports_match_the_renderer as ardour

RATE = ardour.RATE
SWITCHES = [1.0, 1.6, 2.2, 2.8]  # seconds: off, on, off, on
MAX_CLICK_DB = 0.0
MAX_STEP_RATIO = 1.05

SCRIPT = r"""
ARDOUR.config():set_hide_dummy_backend(false)
AudioEngine:set_backend("None (Dummy)", "", "")
create_session("@FOLDER@", "pedal", @RATE@)

local track = Session:new_audio_track(1, 2, nil, 1, "pedal", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true):front()
local plugin = ARDOUR.LuaAPI.new_plugin(Session, "@URI@", ARDOUR.PluginType.LV2, "")
assert(not plugin:isnil(), "Ardour does not find the LV2 plug-in @URI@")
track:add_processor_by_index(plugin, 0, nil, true)
local insert = plugin:to_insert()

local controls = {}
local automatable = plugin:to_automatable()
for parameter in automatable:all_automatable_params():iter() do
  local control = automatable:automation_control(parameter, false)
  controls[control:name()] = control
end
controls["Sustain"]:set_value(0.5, PBD.GroupControlDisposition.NoGroup)
controls["Tone"]:set_value(0.0, PBD.GroupControlDisposition.NoGroup)

local function show (when)
  print(string.format("bypass %s: enabled()=%s active()=%s On/Off=%g", when, tostring(insert:enabled()),
    tostring(insert:active()), controls["On/Off"]:get_value()))
end
show("as added")
insert:enable(false)
show("after enable(false)")
insert:enable(true)
show("after enable(true)")
controls["On/Off"]:set_value(0, PBD.GroupControlDisposition.NoGroup)
show("after On/Off set to 0")
controls["On/Off"]:set_value(1, PBD.GroupControlDisposition.NoGroup)

local list = controls["On/Off"]:alist()
list:add(Temporal.timepos_t(0), 1, false, false)
local on = 0
for _, seconds in ipairs({ @SWITCHES@ }) do
  list:add(Temporal.timepos_t(math.floor(seconds * @RATE@)), on, false, false)
  on = 1 - on
end
controls["On/Off"]:set_automation_state(ARDOUR.AutoState.Play)

track:rec_enable_control():set_value(1, PBD.GroupControlDisposition.NoGroup)
ARDOUR.LuaAPI.usleep(500000)
Session:maybe_enable_record(false)
Session:request_roll(ARDOUR.TransportRequestSource.TRS_UI)
ARDOUR.LuaAPI.usleep(@RECORD_MICROSECONDS@)
Session:request_stop(false, false, ARDOUR.TransportRequestSource.TRS_UI)
ARDOUR.LuaAPI.usleep(1000000)
track:rec_enable_control():set_value(0, PBD.GroupControlDisposition.NoGroup)
for region in track:playlist():region_list():iter() do
  local audio_region = region:to_audioregion()
  print(string.format("source %d %d %d %s", region:position():samples(), region:start():samples(),
    region:length():samples(), audio_region:source(0):to_filesource():path()))
end
Session:save_state("", false, false, false, false, false)
Session:save_state("switching", false, false, false, false, false)
-- The same session held on, and held off: the renders to compare with.
controls["On/Off"]:set_automation_state(ARDOUR.AutoState.Off)
for _, held in ipairs({ { "held-on", 1 }, { "held-off", 0 } }) do
  controls["On/Off"]:set_value(held[2], PBD.GroupControlDisposition.NoGroup)
  ARDOUR.LuaAPI.usleep(200000)
  Session:save_state(held[1], false, false, false, false, false)
end
print("built")
"""


def held_note(n):
    """A held 110 Hz note with a few harmonics, faded in and out."""
    t = np.arange(n) / RATE
    note = sum(np.sin(2 * np.pi * k * 110.0 * t) / k**1.5 for k in range(1, 5))
    fade = np.clip(np.minimum(t / 0.05, (n / RATE - 0.1 - t) / 0.05), 0, 1)
    return (0.2 * note * fade).astype(np.float32)


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    if shutil.which("ardour7-lua") is None or shutil.which("ardour7-export") is None:
        print("skipped: Ardour is not installed (scripts/setup --tests installs it)")
        return ardour.SKIP
    lv2_bundle, lv2_uri = sys.argv[1:3]
    record_seconds = SWITCHES[-1] + 0.8

    with ardour.scratch_folder("vaskgrun-ardour-switch-") as scratch:
        env = ardour.ardour_environment(scratch, lv2_bundle, lv2_bundle)
        folder = os.path.join(scratch, "pedal")
        script = os.path.join(scratch, "session.lua")
        with open(script, "w") as lua:
            lua.write(SCRIPT.replace("@FOLDER@", folder).replace("@URI@", lv2_uri).replace("@RATE@", str(RATE))
                      .replace("@SWITCHES@", ", ".join(repr(s) for s in SWITCHES))
                      .replace("@RECORD_MICROSECONDS@", str(int(record_seconds * 1e6))))
        output = ardour.run_ardour(script, env, "built", 180)
        print("What Ardour's Lua API reports for the LV2's bypass:")
        ardour.print_lines(output, "bypass ")
        if "built" not in output.splitlines():
            print("FAIL Ardour did not build the session:\n" + output[-4000:])
            return 1

        ok = True
        shown = dict(re.findall(r"^bypass (.+?): (.*)$", output, re.M))
        expected = {"after enable(false)": "enabled()=false active()=true On/Off=0",
                    "after enable(true)": "enabled()=true active()=true On/Off=1",
                    "after On/Off set to 0": "enabled()=false active()=true On/Off=0"}
        for when, wanted in expected.items():
            good = shown.get(when) == wanted
            ok = ok and good
            print(f"{'ok  ' if good else 'FAIL'} {when}: {shown.get(when)} (expected {wanted})")

        sources = re.findall(r"^source (\d+) (\d+) (\d+) (.+)$", output, re.M)
        if len(sources) != 1:
            print(f"FAIL Ardour recorded {len(sources)} regions, not one")
            return 1
        position, start, length, path = sources[0]
        frames = len(wavfile.read(path)[1])
        if int(length) < (SWITCHES[-1] + 0.4) * RATE:
            print(f"FAIL Ardour recorded only {int(length) / RATE:.2f} s")
            return 1
        wavfile.write(path, RATE, held_note(frames))

        exports = {}
        for snapshot in ("switching", "held-on", "held-off"):
            target = os.path.join(scratch, snapshot + ".wav")
            done, note = ardour.export_snapshot(folder, snapshot, target, env)
            print(f"  export {snapshot}: {note}")
            if not done:
                print(f"FAIL Ardour did not export {snapshot}")
                return 1
            exports[snapshot] = wavfile.read(target)[1].astype(np.float64)[:, 0]

        switched, held_on, held_off = exports["switching"], exports["held-on"], exports["held-off"]
        difference = ardour.dbfs(held_on) - ardour.dbfs(held_off)
        good = difference > 6.0
        ok = ok and good
        print(f"{'ok  ' if good else 'FAIL'} held on, the export is {difference:.1f} dB louder than held off")

        window = int(0.010 * RATE)
        highpass = butter(4, 4000.0, "highpass", fs=RATE, output="sos")
        high = {name: sosfilt(highpass, audio) for name, audio in exports.items()}

        def energy(name, start):
            return float(np.sum(np.square(high[name][start:start + window])))

        def largest_step(audio, start, end):
            return float(np.max(np.abs(np.diff(audio[max(0, start - 1):end]))))

        # The export starts where the session does, at the region's position;
        # Ardour applies the automation at the start of its next cycle.
        for i, seconds in enumerate(SWITCHES):
            t = int(seconds * RATE) - int(position)
            before, after = ("held-on", "held-off") if i % 2 == 0 else ("held-off", "held-on")
            differs = np.nonzero(switched[t:] != exports[before][t:])[0]
            if len(differs) == 0:
                print(f"FAIL the pedal did not switch at {seconds:.1f} s")
                ok = False
                continue
            start = t + int(differs[0])
            click = 10 * math.log10(energy("switching", start) / max(energy(before, start), energy(after, start)))
            end = start + 2 * window
            ratio = largest_step(switched, start, end) / max(largest_step(held_on, start, end), largest_step(held_off, start, end))
            good = click <= MAX_CLICK_DB and ratio <= MAX_STEP_RATIO
            ok = ok and good
            print(f"{'ok  ' if good else 'FAIL'} switched {'off' if i % 2 == 0 else 'on'} at {seconds:.1f} s"
                  f" (heard from {(start - t) / RATE * 1000:.1f} ms later): click {click:+.1f} dB above the louder held export,"
                  f" largest step {ratio:.2f}x the held exports' largest")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
