"""A guitar built another way, for judging the model only: never trained on.

The training strings are Karplus-Strong loops (dataset.py) and the sampled
guitars come from soundfonts (guitar.py). This guitar is a sum of the
string's own modes: the partials of a stiff string (f_k = k f0 sqrt(1 +
B k^2)), each started by the pick at its position along the string, sensed
by one or two magnetic pickups at theirs (a pickup reads the string's
velocity), and each dying away at its own rate, faster the higher it lies.
The pickup's coil and the cable then make a resonant low-pass (a single
coil bright, a humbucker darker). The playing is its own as well: arpeggios
left ringing, double stops, picked runs and single notes, each event with a
peak drawn log-uniformly from 0.02 to 0.9 like the other held-out sets.

A take is one guitar (pickups, string stiffness, brightness) and its seeded
playing; everything is deterministic for (seed, seconds).
"""

import numpy as np
from scipy.signal import lfilter

import augment

FS = 44100
SEED_BASE = 7200
TAKES = 4
OPEN_STRINGS = np.array([82.41, 110.0, 146.83, 196.0, 246.94, 329.63])
ARPEGGIOS = ([0, 2, 2, 1, 0, 0], [None, 0, 2, 2, 1, 0], [None, None, 0, 2, 3, 2],
             [3, 2, 0, 0, 3, 3], [None, 3, 2, 0, 1, 0], [0, 2, 2, 0, 3, 0])
SCALE = (0, 2, 3, 5, 7, 8, 10, 12)


def guitar(rng):
    """One instrument: pickup positions (fractions of the string), coil resonance."""
    humbucker = rng.random() < 0.5
    at = rng.uniform(0.04, 0.25)
    return {
        "pickups": (at, at + 0.018) if humbucker else (at,),
        "resonance_hz": rng.uniform(1800.0, 3500.0) if humbucker else rng.uniform(2500.0, 8000.0),
        "resonance_q": rng.uniform(1.0, 2.5) if humbucker else rng.uniform(0.8, 3.0),
        "stiffness": float(np.exp(rng.uniform(np.log(2e-5), np.log(4e-4)))),
        "damping": rng.uniform(0.2, 2.0),
    }


def string_note(rng, inst, f0, length, release_at):
    """One plucked string through the instrument's pickups, peak 1."""
    k = np.arange(1, 120)
    fk = k * f0 * np.sqrt(1 + inst["stiffness"] * k ** 2)
    keep = fk < 0.45 * FS
    k, fk = k[keep], fk[keep]
    pick = rng.uniform(0.08, 0.35)
    sensed = sum(np.sin(np.pi * k * p) for p in inst["pickups"])
    amp = np.sin(np.pi * k * pick) / k ** 2 * (fk / f0) * sensed
    amp *= np.exp(-k * rng.uniform(0.0, 0.08))  # a soft pick rounds the corner off
    t60 = rng.uniform(1.0, 6.0) * (110.0 / f0) ** 0.3
    tau = t60 / 6.91 / (1 + inst["damping"] * (fk / 1000.0) ** 2)
    t = np.arange(length) / FS
    phase = rng.uniform(0, 2 * np.pi, len(k))
    y = np.zeros(length)
    for a, f, d, ph in zip(amp, fk, tau, phase):
        y += a * np.exp(-t / d) * np.sin(2 * np.pi * f * t + ph)
    # Fretting hand lets go: the string is damped within 10 to 60 ms.
    if release_at < length:
        y[release_at:] *= np.exp(-np.arange(length - release_at) / (rng.uniform(0.01, 0.06) * FS))
    y *= np.minimum(np.arange(length) / (0.0005 * FS), 1.0)
    top = np.max(np.abs(y))
    return y / top if top > 0 else y


def _freq(string, fret):
    return OPEN_STRINGS[string] * 2 ** (fret / 12)


def _event(rng, inst, kind):
    """(signal, hop in samples)."""
    if kind == "note":
        dur = int(rng.uniform(0.3, 2.0) * FS)
        y = string_note(rng, inst, _freq(rng.integers(0, 6), rng.integers(0, 15)), dur + FS // 10, dur)
        return y, int(dur * rng.uniform(0.85, 1.05))
    if kind == "arpeggio":
        shape = ARPEGGIOS[rng.integers(len(ARPEGGIOS))]
        capo = rng.integers(0, 7)
        step = int(rng.uniform(0.12, 0.35) * FS)
        strings = [s for s in range(6) if shape[s] is not None]
        if rng.random() < 0.4:
            strings = strings + strings[-2::-1]
        length = step * len(strings) + int(rng.uniform(0.5, 1.5) * FS)
        out = np.zeros(length)
        for j, s in enumerate(strings):
            at = j * step
            out[at:] += rng.uniform(0.6, 1.0) * string_note(
                rng, inst, _freq(s, shape[s] + capo), length - at, length - at - FS // 20)
        return out, int(length * rng.uniform(0.9, 1.0))
    if kind == "double":
        string = rng.integers(0, 5)
        fret = rng.integers(0, 12)
        dur = int(rng.uniform(0.3, 1.5) * FS)
        other = _freq(string + 1, fret + rng.choice([-2, -1, 0, 1, 2]))
        y = string_note(rng, inst, _freq(string, fret), dur + FS // 10, dur) \
            + rng.uniform(0.6, 1.0) * string_note(rng, inst, other, dur + FS // 10, dur)
        return y, int(dur * rng.uniform(0.9, 1.05))
    if kind == "run":
        string = rng.integers(0, 5)
        root = rng.integers(0, 8)
        n = int(rng.integers(3, 9))
        step = int(rng.uniform(0.08, 0.2) * FS)
        length = n * step + FS // 5
        out = np.zeros(length)
        up = rng.random() < 0.5
        for j in range(n):
            deg = SCALE[j % len(SCALE)] if up else SCALE[-1 - j % len(SCALE)]
            at = j * step
            out[at:] += rng.uniform(0.7, 1.0) * string_note(
                rng, inst, _freq(string + deg // 5, root + deg % 5), length - at, step + FS // 50)
        return out, n * step
    raise ValueError(kind)


KINDS = ("note", "arpeggio", "double", "run", "gap")
WEIGHTS = (0.3, 0.25, 0.2, 0.17, 0.08)


def take(seed, seconds):
    """One guitar's seeded take, float32 at 44.1 kHz, exactly `seconds` long."""
    rng = np.random.default_rng(seed)
    inst = guitar(rng)
    total = int(seconds * FS)
    out = np.zeros(total + 8 * FS)
    pos = int(rng.uniform(0.0, 0.2) * FS)
    while pos < total:
        kind = KINDS[rng.choice(len(KINDS), p=WEIGHTS)]
        if kind == "gap":
            pos += int(rng.uniform(0.1, 1.0) * FS)
            continue
        y, hop = _event(rng, inst, kind)
        y *= np.exp(rng.uniform(np.log(0.02), np.log(0.9))) / max(np.max(np.abs(y)), 1e-12)
        end = min(pos + len(y), len(out))
        out[pos:end] += y[:end - pos]
        pos += hop
    b, a = augment.resonant_lowpass(inst["resonance_hz"], inst["resonance_q"])
    out = lfilter(b, a, out)[:total]
    top = np.max(np.abs(out))
    if top > 0.9:
        out *= 0.9 / top
    return out.astype(np.float32)


def held_out(seconds):
    """TAKES guitars, seconds / TAKES each, end to end."""
    return np.concatenate([take(SEED_BASE + i, seconds / TAKES) for i in range(TAKES)])
