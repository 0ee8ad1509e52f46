"""Sampled guitar material: seeded MIDI performances rendered with fluidsynth.

The synthesized strings in dataset.py are one idea of a guitar; the network
also has to be right on recorded instruments, whose attacks, inharmonicity
and pick noise differ. This module writes a seeded MIDI take (single notes
with vibrato, strummed chords, bends, palm-muted chugs, pick scrapes and
silences) for one General MIDI guitar program, renders it with fluidsynth from
one of Debian's soundfonts (reverb and chorus off, 44.1 kHz, float output,
mono), and then lays the rendered events out like dataset.performance does:
each event gets its own peak, drawn log-uniformly from 0.02 to 0.9.

Every event is rendered in its own slot of the MIDI file, separated by enough
silence for its release to die away, so its peak can be set after rendering;
the take is assembled from the slots in numpy. Everything is deterministic
for a given take (soundfont, program, seed, seconds).

Held out: program 26 (electric jazz guitar) and seed 7007 are never used for
training or validation; see HELD_OUT.
"""

import hashlib
import os
import struct
import subprocess
import tempfile

import numpy as np

FS = 44100
HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_CACHE = os.path.join(HERE, "cache")

# Debian packages fluid-soundfont-gm, timgm6mb-soundfont and
# musescore-general-soundfont-small.
SOUNDFONTS = {
    "fluidr3": "/usr/share/sounds/sf2/FluidR3_GM.sf2",
    "timgm6mb": "/usr/share/sounds/sf2/TimGM6mb.sf2",
    "musescore": "/usr/share/sounds/sf3/MuseScore_General_Lite.sf3",
}

# A sample source never used for training or validation: the csound GM bank
# (Debian package csound-soundfont), for judging the model on guitars it has
# never heard at all, not only on a program it has not.
HELD_OUT_SOUNDFONTS = {
    "csound": "/usr/share/sounds/sf2/sf_GMbank.sf2",
}
HELD_OUT_FONT_PROGRAMS = (24, 25, 26, 27)
HELD_OUT_FONT_SEED = 7100

# General MIDI guitars: 24 nylon, 25 steel, 26 jazz, 27 clean, 28 muted.
# Overdriven and distortion guitars (29, 30) are left out: the pedal sees a
# clean pickup signal.
TRAIN_PROGRAMS = (24, 25, 27, 28)
HELD_OUT_PROGRAM = 26
HELD_OUT_SEED = 7007
FRET_NOISE_PROGRAM = 120

TRAIN_SEED_BASE = 5000
VAL_SEED_BASE = 6000
MELLOW_SEED_BASE = 5500
# Further takes of the training programs, played through augment.py.
VARIED_SEED_BASE = 5100
VARIED_VAL_SEED_BASE = 6100

OPEN_STRINGS = (40, 45, 50, 55, 59, 64)  # MIDI notes, low E to high E
CHORD_SHAPES = [
    [0, 2, 2, 1, 0, 0],
    [None, 0, 2, 2, 2, 0],
    [None, None, 0, 2, 3, 2],
    [3, 2, 0, 0, 0, 3],
    [0, 2, 2, 0, 0, 0],
    [None, 0, 2, 2, 1, 0],
    [0, 2, 2, None, None, None],
    [None, 0, 2, 2, None, None],
    [1, 3, 3, 2, 1, 1],          # barre F
]
BEND_RANGE = 2  # semitones, the General MIDI default, set explicitly
SLOT_TAIL_MS = 1500  # silence after each event in the MIDI file
KEEP_TAIL_MS = 1000  # release kept after the event's last note-off


def train_takes(seconds_each=10.0):
    """Every (soundfont, program) pair once; seeds 5000 upwards."""
    takes = []
    for i, (sf, prog) in enumerate((sf, p) for sf in SOUNDFONTS for p in TRAIN_PROGRAMS):
        takes.append((sf, prog, TRAIN_SEED_BASE + i, seconds_each))
    return takes


def varied_takes(seconds_each=10.0):
    """The training pairs again, other seeds: the sampled part of the varied material."""
    return [(sf, prog, VARIED_SEED_BASE + i, sec)
            for i, (sf, prog, _, sec) in enumerate(train_takes(seconds_each))]


def varied_validation_takes(seconds_each=2.5):
    """One clean electric per soundfont."""
    return [(sf, 27, VARIED_VAL_SEED_BASE + i, seconds_each) for i, sf in enumerate(SOUNDFONTS)]


def validation_takes(seconds_each=4.0):
    return [(sf, prog, VAL_SEED_BASE + i, seconds_each)
            for i, (sf, prog) in enumerate(zip(SOUNDFONTS, (27, 25, 24)))]


def held_out_takes(seconds=20.0):
    """The held-out program in every soundfont, one seed, `seconds` in total."""
    each = seconds / len(SOUNDFONTS)
    return [(sf, HELD_OUT_PROGRAM, HELD_OUT_SEED + i, each) for i, sf in enumerate(SOUNDFONTS)]


def held_out_font_takes(seconds=20.0):
    """The clean guitars of the held-out soundfont, one seed each, `seconds` in total."""
    each = seconds / len(HELD_OUT_FONT_PROGRAMS)
    return [(sf, prog, HELD_OUT_FONT_SEED + i, each)
            for sf in HELD_OUT_SOUNDFONTS for i, prog in enumerate(HELD_OUT_FONT_PROGRAMS)]


# ---------------------------------------------------------------- MIDI file

def _vlq(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    return bytes(reversed(out))


def midi_file(events):
    """Format-0 MIDI file; events are (time_ms, bytes), one tick = 1 ms."""
    track = bytearray()
    # 500 ticks per quarter at 500,000 us per quarter: one tick per millisecond.
    track += b"\x00\xff\x51\x03" + (500000).to_bytes(3, "big")
    now = 0
    order = sorted(range(len(events)), key=lambda i: (events[i][0], i))
    for i in order:
        t, msg = events[i]
        t = int(t)
        track += _vlq(t - now) + bytes(msg)
        now = t
    track += b"\x00\xff\x2f\x00"
    return (b"MThd" + struct.pack(">IHHH", 6, 0, 1, 500)
            + b"MTrk" + struct.pack(">I", len(track)) + bytes(track))


def _cc(ch, num, val):
    return bytes([0xB0 | ch, num, val])


def _note_on(ch, note, vel):
    return bytes([0x90 | ch, note, vel])


def _note_off(ch, note):
    return bytes([0x80 | ch, note, 0])


def _bend(ch, semitones):
    v = int(round(8192 + 8191 * np.clip(semitones / BEND_RANGE, -1.0, 1.0)))
    return bytes([0xE0 | ch, v & 0x7F, v >> 7])


def _setup(ch, program):
    return [_cc(ch, 0, 0), bytes([0xC0 | ch, program]), _cc(ch, 7, 127), _cc(ch, 10, 64),
            _cc(ch, 11, 127), _cc(ch, 91, 0), _cc(ch, 93, 0),
            _cc(ch, 101, 0), _cc(ch, 100, 0), _cc(ch, 6, BEND_RANGE), _cc(ch, 38, 0),
            _bend(ch, 0.0)]


# ---------------------------------------------------------------- events

def _velocity(rng, lo=30, hi=127):
    return int(rng.integers(lo, hi + 1))


def _event(rng, kind):
    """(midi events relative to the event start, length in ms, hop in ms)."""
    ev = []
    if kind == "note":
        string = int(rng.integers(0, 6))
        note = OPEN_STRINGS[string] + int(rng.integers(0, 15))
        dur = int(rng.uniform(250, 2000))
        ev.append((0, _note_on(0, note, _velocity(rng))))
        if rng.random() < 0.3:  # vibrato
            rate, depth = rng.uniform(4.0, 7.0), rng.uniform(0.1, 0.4)
            start = int(rng.uniform(0.2, 0.5) * dur)
            for t in range(start, dur, 10):
                ev.append((t, _bend(0, depth * (1 - np.cos(2 * np.pi * rate * (t - start) / 1000)) / 2)))
        ev.append((dur, _note_off(0, note)))
        return ev, dur, int(dur * rng.uniform(0.85, 1.05))
    if kind == "chord":
        shape = CHORD_SHAPES[int(rng.integers(len(CHORD_SHAPES)))]
        capo = int(rng.integers(0, 8))
        dur = int(rng.uniform(500, 2500))
        strum = rng.uniform(4, 30)
        strings = [s for s in range(6) if shape[s] is not None]
        if rng.random() < 0.4:
            strings = strings[::-1]  # up-stroke
        vel = _velocity(rng, 40)
        for j, s in enumerate(strings):
            note = OPEN_STRINGS[s] + shape[s] + capo
            ev.append((int(j * strum), _note_on(0, note, int(np.clip(vel + rng.integers(-12, 13), 1, 127)))))
            ev.append((dur, _note_off(0, note)))
        return ev, dur, int(dur * rng.uniform(0.9, 1.05))
    if kind == "bend":
        string = int(rng.integers(2, 6))
        note = OPEN_STRINGS[string] + int(rng.integers(3, 15))
        dur = int(rng.uniform(600, 2200))
        amount = BEND_RANGE * (1.0 if rng.random() < 0.6 else 0.5)
        pre = rng.random() < 0.2  # pre-bent note released down
        t0 = int(rng.uniform(0.05, 0.3) * dur)
        rise = int(rng.uniform(80, 400))
        back = rng.random() < 0.5
        if pre:
            ev.append((0, _bend(0, amount)))
        ev.append((0, _note_on(0, note, _velocity(rng, 50))))
        for t in range(t0, min(t0 + rise, dur), 8):
            f = (t - t0) / rise
            ev.append((t, _bend(0, amount * (1 - f if pre else f))))
        if back and not pre:
            t1 = int(rng.uniform(0.6, 0.8) * dur)
            for t in range(t1, min(t1 + rise, dur), 8):
                ev.append((t, _bend(0, amount * (1 - (t - t1) / rise))))
        ev.append((dur, _note_off(0, note)))
        ev.append((dur + 5, _bend(0, 0.0)))
        return ev, dur, int(dur * rng.uniform(0.85, 1.05))
    if kind == "mute":
        # Palm-muted chugs: short, low, repeated, damped by the note-off.
        root = OPEN_STRINGS[int(rng.integers(0, 3))] + int(rng.integers(0, 8))
        power = rng.random() < 0.5
        hits = int(rng.integers(2, 9))
        spacing = int(rng.uniform(100, 250))
        length = int(rng.uniform(50, 180))
        vel = _velocity(rng, 50)
        for h in range(hits):
            t = h * spacing
            v = int(np.clip(vel + rng.integers(-15, 16), 1, 127))
            for note in ((root, root + 7) if power else (root,)):
                ev.append((t, _note_on(0, note, v)))
                ev.append((t + length, _note_off(0, note)))
        end = (hits - 1) * spacing + length
        return ev, end, end + int(rng.uniform(50, 250))
    if kind == "pick":
        # Pick attacks that barely ring, sometimes over a fret-noise scrape.
        n = int(rng.integers(1, 6))
        t = 0
        for _ in range(n):
            note = OPEN_STRINGS[int(rng.integers(0, 6))] + int(rng.integers(0, 12))
            ev.append((t, _note_on(0, note, _velocity(rng, 90))))
            ev.append((t + int(rng.uniform(10, 40)), _note_off(0, note)))
            t += int(rng.uniform(60, 200))
        if rng.random() < 0.5:
            ev.append((0, _note_on(1, int(rng.integers(40, 80)), _velocity(rng, 60))))
            ev.append((t, bytes([0xB0 | 1, 123, 0])))
        return ev, t, t + int(rng.uniform(0, 200))
    raise ValueError(kind)


KINDS = ("note", "chord", "bend", "mute", "pick", "gap")
WEIGHTS = (0.28, 0.24, 0.14, 0.16, 0.08, 0.10)


def plan(seed, seconds):
    """The seeded event list: (kind, midi events, length ms, position, peak)."""
    rng = np.random.default_rng(seed)
    total = int(seconds * FS)
    pos = int(rng.uniform(0.0, 0.2) * FS)
    events = []
    while pos < total:
        kind = KINDS[rng.choice(len(KINDS), p=WEIGHTS)]
        if kind == "gap":
            pos += int(rng.uniform(0.1, 1.0) * FS)
            continue
        ev, length, hop = _event(rng, kind)
        peak = float(np.exp(rng.uniform(np.log(0.02), np.log(0.9))))
        events.append((kind, ev, length, pos, peak))
        pos += int(hop * FS / 1000)
    return events


# ---------------------------------------------------------------- rendering

def _fluidsynth(soundfont_path, midi_bytes):
    with tempfile.TemporaryDirectory(prefix="vask_fs_") as tmp:
        mid = os.path.join(tmp, "take.mid")
        raw = os.path.join(tmp, "take.raw")
        with open(mid, "wb") as f:
            f.write(midi_bytes)
        cmd = ["fluidsynth", "-q", "-n", "-i", "-R", "0", "-C", "0", "-g", "0.5",
               "-r", str(FS), "-O", "float", "-T", "raw", "-E", "little",
               "-o", "synth.cpu-cores=1", "-o", "synth.polyphony=256",
               "-F", raw, soundfont_path, mid]
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        stereo = np.fromfile(raw, dtype="<f4").reshape(-1, 2)
    return stereo.astype(np.float64).mean(axis=1)


def _require(soundfont):
    path = SOUNDFONTS.get(soundfont) or HELD_OUT_SOUNDFONTS[soundfont]
    if not os.path.exists(path):
        raise FileNotFoundError("%s missing: run scripts/setup (Debian soundfont packages)" % path)
    return path


def take_midi(program, seed, seconds):
    """(plan, MIDI events, slots): every event in its own slot (start ms, length ms)."""
    events = plan(seed, seconds)
    midi = [(0, m) for m in _setup(0, program) + _setup(1, FRET_NOISE_PROGRAM)]
    slots = []
    t = 100
    for kind, ev, length, pos, peak in events:
        midi += [(t + dt, m) for dt, m in ev]
        slots.append((t, length))
        t += length + SLOT_TAIL_MS
    midi.append((t, _cc(0, 121, 0)))  # keeps the file running to the end of the last tail
    return events, midi, slots


def render_take(soundfont, program, seed, seconds):
    """One take as float32 mono at 44.1 kHz, exactly `seconds` long."""
    events, midi, slots = take_midi(program, seed, seconds)
    audio = _fluidsynth(_require(soundfont), midi_file(midi))
    total = int(seconds * FS)
    out = np.zeros(total + 8 * FS)
    for (kind, ev, length, pos, peak), (start, _) in zip(events, slots):
        a = int(start * FS / 1000)
        b = min(int((start + length + KEEP_TAIL_MS) * FS / 1000), len(audio))
        y = audio[a:b]
        top = np.max(np.abs(y)) if len(y) else 0.0
        if top < 1e-6:
            continue
        y = y * (peak / top)
        end = min(pos + len(y), len(out))
        out[pos:end] += y[:end - pos]
    out = out[:total]
    # Overlapping events may sum above the loudest pick; keep peaks <= 0.9.
    top = np.max(np.abs(out))
    if top > 0.9:
        out *= 0.9 / top
    return out.astype(np.float32)


def take_audio(take, cache_dir=DEFAULT_CACHE):
    """render_take, cached on disk under cache_dir (None: no cache)."""
    soundfont, program, seed, seconds = take
    key = "guitar-v1 %s %d %d %.3f" % (soundfont, program, seed, seconds)
    name = "guitar_" + hashlib.sha1(key.encode()).hexdigest()[:12] + ".npy"
    path = os.path.join(cache_dir, name) if cache_dir else None
    if path and os.path.exists(path):
        return np.load(path)
    audio = render_take(soundfont, program, seed, seconds)
    if path:
        os.makedirs(cache_dir, exist_ok=True)
        np.save(path + ".tmp.npy", audio)
        os.replace(path + ".tmp.npy", path)
    return audio


def material(takes, cache_dir=DEFAULT_CACHE, mellow=False):
    """Takes joined end to end (each starts from silence); mellow: each rolled_off."""
    audio = [take_audio(t, cache_dir) for t in takes]
    if mellow:
        audio = [rolled_off(a, t[2]) for a, t in zip(audio, takes)]
    return np.concatenate(audio)


def rolled_off(audio, seed):
    """The take as a neck pickup with the guitar's tone control turned down.

    A second-order low-pass at a seeded corner of 250 Hz to 1.5 kHz, then
    scaled back to the take's peak. The General MIDI guitars are bright;
    mellow playing puts nearly all its energy in the fundamentals of the
    low strings, where the pedal's coupling capacitors shift the phase.
    """
    from scipy.signal import butter, lfilter
    rng = np.random.default_rng(seed)
    corner = float(np.exp(rng.uniform(np.log(250.0), np.log(1500.0))))
    b, a = butter(2, corner, fs=FS)
    out = lfilter(b, a, np.asarray(audio, np.float64))
    top = np.max(np.abs(out))
    if top > 0:
        out *= np.max(np.abs(audio)) / top
    return out.astype(np.float32)


def held_out(seconds=20.0, cache_dir=DEFAULT_CACHE):
    return material(held_out_takes(seconds), cache_dir)


def held_out_font(seconds=20.0, cache_dir=DEFAULT_CACHE):
    return material(held_out_font_takes(seconds), cache_dir)
