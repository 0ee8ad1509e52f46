"""Guitars beyond the samplers': pickups, tone, level and playing noise.

The soundfonts and the synthesized strings are a handful of guitars, each
through one idea of a pickup. A real guitar reaches the pedal through its
own pickup, whose coil and the cable's capacitance make a resonance
somewhere between 2 and 6 kHz, through its body's and the player's tilt,
at a level from a soft single note to a hot humbucker, with the pick's
click and the fingers' squeaks on top. The circuit does not care where the
signal came from, so the target stays the circuit's output on the changed
signal.

`chain(rng)` draws one such guitar; `apply(segment, chain, rng)` plays a
segment through it: a second-order resonant low-pass (the pickup, 2 to
6 kHz, Q 0.7 to 4, up to 12 dB of peak), a low and a high shelf (each
-6 to +6 dB), pick clicks and string noise relative to the signal, a new
peak level (log-uniform 0.01 to 1.0), and a hiss floor. Everything is drawn
from the generator handed in, so a set is reproducible from its seed.
"""

import numpy as np
from scipy.signal import lfilter

FS = 44100
RESONANCE_HZ = (2000.0, 6000.0)
RESONANCE_Q = (0.7, 4.0)
TILT_DB = 6.0
LOW_SHELF_HZ = (100.0, 500.0)
HIGH_SHELF_HZ = (1000.0, 4000.0)
LEVEL = (0.01, 1.0)
HISS = (1e-5, 3e-4)  # absolute RMS, -100 to -70 dBFS
# Filters run over this much of the audio before the segment, so a segment
# starts with the filters settled on what was playing, not from rest.
PRE_ROLL = 2048


def _log_uniform(rng, lo, hi):
    return float(np.exp(rng.uniform(np.log(lo), np.log(hi))))


def resonant_lowpass(f0, q):
    """The pickup: RBJ low-pass, peak of about q (for q above 0.7) at f0."""
    w0 = 2 * np.pi * f0 / FS
    alpha = np.sin(w0) / (2 * q)
    c = np.cos(w0)
    return np.array([(1 - c) / 2, 1 - c, (1 - c) / 2]), np.array([1 + alpha, -2 * c, 1 - alpha])


def shelf(f0, gain_db, high):
    """RBJ shelving filter of slope 1: gain_db above (high) or below f0."""
    amp = 10 ** (gain_db / 40)
    w0 = 2 * np.pi * f0 / FS
    alpha = np.sin(w0) / np.sqrt(2)
    c = np.cos(w0)
    k = 2 * np.sqrt(amp) * alpha
    if high:
        b = [amp * ((amp + 1) + (amp - 1) * c + k), -2 * amp * ((amp - 1) + (amp + 1) * c),
             amp * ((amp + 1) + (amp - 1) * c - k)]
        a = [(amp + 1) - (amp - 1) * c + k, 2 * ((amp - 1) - (amp + 1) * c),
             (amp + 1) - (amp - 1) * c - k]
    else:
        b = [amp * ((amp + 1) - (amp - 1) * c + k), 2 * amp * ((amp - 1) - (amp + 1) * c),
             amp * ((amp + 1) - (amp - 1) * c - k)]
        a = [(amp + 1) + (amp - 1) * c + k, -2 * ((amp - 1) + (amp + 1) * c),
             (amp + 1) + (amp - 1) * c - k]
    return np.array(b), np.array(a)


def chain(rng):
    """One guitar's pickup, tilt and level, drawn from rng."""
    return {
        "resonance_hz": _log_uniform(rng, *RESONANCE_HZ),
        "resonance_q": _log_uniform(rng, *RESONANCE_Q),
        "low_db": float(rng.uniform(-TILT_DB, TILT_DB)),
        "low_hz": _log_uniform(rng, *LOW_SHELF_HZ),
        "high_db": float(rng.uniform(-TILT_DB, TILT_DB)),
        "high_hz": _log_uniform(rng, *HIGH_SHELF_HZ),
        "peak": _log_uniform(rng, *LEVEL),
        "hiss": _log_uniform(rng, *HISS),
    }


def filters(c):
    return [resonant_lowpass(c["resonance_hz"], c["resonance_q"]),
            shelf(c["low_hz"], c["low_db"], high=False),
            shelf(c["high_hz"], c["high_db"], high=True)]


def colour(audio, c):
    y = np.asarray(audio, np.float64)
    for b, a in filters(c):
        y = lfilter(b, a, y)
    return y


def playing_noise(rng, length):
    """Pick clicks and string squeaks, peak-relative (about 0 to 0.6)."""
    out = np.zeros(length)
    for _ in range(rng.poisson(1.5)):
        # A pick's click: a differentiated noise burst of 0.3 to 3 ms.
        n = int(_log_uniform(rng, 0.0003, 0.003) * FS)
        burst = np.diff(rng.standard_normal(n + 1)) * np.exp(-np.arange(n) / (n / 3))
        at = int(rng.integers(0, max(length - n, 1)))
        burst *= _log_uniform(rng, 0.05, 0.6) / max(np.max(np.abs(burst)), 1e-12)
        out[at:at + n] += burst[:length - at]
    if rng.random() < 0.5:
        # A finger sliding on wound strings: band-passed noise, 30 to 300 ms.
        n = int(_log_uniform(rng, 0.03, 0.3) * FS)
        f0 = _log_uniform(rng, 800.0, 5000.0)
        q = rng.uniform(2.0, 8.0)
        w0 = 2 * np.pi * f0 / FS
        alpha = np.sin(w0) / (2 * q)
        sq = lfilter([alpha, 0.0, -alpha], [1 + alpha, -2 * np.cos(w0), 1 - alpha],
                     rng.standard_normal(n))
        sq *= np.sin(np.pi * np.arange(n) / n) ** 2
        at = int(rng.integers(0, max(length - n, 1)))
        sq *= _log_uniform(rng, 0.01, 0.15) / max(np.max(np.abs(sq)), 1e-12)
        out[at:at + n] += sq[:length - at]
    return out


def apply(audio, c, rng):
    """audio (with PRE_ROLL samples ahead of the segment) through the chain c,
    playing noise added, scaled to c's peak, plus hiss. Returns the segment."""
    y = colour(audio, c)[PRE_ROLL:]
    top = np.max(np.abs(y))
    if top < 1e-9:
        return np.zeros(len(y))
    y = y / top + playing_noise(rng, len(y))
    y *= c["peak"] / np.max(np.abs(y))
    return y + c["hiss"] * rng.standard_normal(len(y))


def varied_segments(sources, seed, seg_len, hop=None):
    """Segments of seg_len cut from each 1-D source (every `hop` samples, after
    a pre-roll), each through its own guitar chain; (rows, seg_len) float32.

    Near-silent cuts are skipped before the chain is drawn: the level would
    only blow up the tail of a release or the hiss."""
    hop = hop or seg_len
    rng = np.random.default_rng(seed)
    rows = []
    for audio in sources:
        audio = np.asarray(audio, np.float64)
        for start in range(PRE_ROLL, len(audio) - seg_len + 1, hop):
            cut = audio[start - PRE_ROLL:start + seg_len]
            if np.max(np.abs(cut[PRE_ROLL:])) < 1e-3:
                continue
            rows.append(apply(cut, chain(rng), rng))
    return np.asarray(rows, np.float32).reshape(-1, seg_len)
