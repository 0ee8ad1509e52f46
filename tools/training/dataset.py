"""Synthetic guitar-like input material at 44.1 kHz.

Plucked strings are Karplus-Strong loops evaluated in the frequency domain
(exact fractional delay, no per-sample loop): a noise-burst excitation
shaped by pick position and pick brightness, a loop with a one-zero loss
filter, then a pickup resonance and a few body modes. A "performance" is a
seeded sequence of single notes, strummed chords, palm mutes, slides and
silence gaps, each event with its own loudness (peaks from 0.02 to 0.9).

Training, validation and test material use disjoint seeds.
"""

import numpy as np

FS = 44100
TRAIN_SEED = 1001
VAL_SEED = 2002
TEST_SEED = 3003
# Strings on other guitars (voice()), for the varied material of train.py.
VARIED_SEED = 1101
VARIED_VAL_SEED = 2202

# Open strings of a guitar in standard tuning (Hz), low E to high E.
OPEN_STRINGS = np.array([82.41, 110.0, 146.83, 196.0, 246.94, 329.63])
CHORD_SHAPES = [
    [0, 2, 2, 1, 0, 0],        # E major
    [None, 0, 2, 2, 2, 0],     # A major
    [None, None, 0, 2, 3, 2],  # D major
    [3, 2, 0, 0, 0, 3],        # G major
    [0, 2, 2, 0, 0, 0],        # E minor
    [None, 0, 2, 2, 1, 0],     # A minor
    [0, 2, 2, None, None, None],  # E5 power chord
    [None, 0, 2, 2, None, None],  # A5 power chord
]


def _biquad_response(b, a, w):
    z1 = np.exp(-1j * w)
    z2 = z1 * z1
    return (b[0] + b[1] * z1 + b[2] * z2) / (a[0] + a[1] * z1 + a[2] * z2)


def _peak_eq(f0, q, gain_db):
    amp = 10 ** (gain_db / 40)
    w0 = 2 * np.pi * f0 / FS
    alpha = np.sin(w0) / (2 * q)
    b = [1 + alpha * amp, -2 * np.cos(w0), 1 - alpha * amp]
    a = [1 + alpha / amp, -2 * np.cos(w0), 1 - alpha / amp]
    return b, a


def _lowpass(f0, q):
    w0 = 2 * np.pi * f0 / FS
    alpha = np.sin(w0) / (2 * q)
    c = np.cos(w0)
    b = [(1 - c) / 2, 1 - c, (1 - c) / 2]
    a = [1 + alpha, -2 * c, 1 - alpha]
    return b, a


# Body modes (Hz, Q, dB) of the one guitar the strings are played on.
BODY_MODES = ((98.0, 4.0, 5.0), (204.0, 5.0, 4.0), (410.0, 3.0, 2.0), (2600.0, 1.5, -3.0))


def _body_response(w, pickup_hz, pickup_q, body=BODY_MODES):
    h = _biquad_response(*_lowpass(pickup_hz, pickup_q), w)
    for f0, q, g in body:
        h = h * _biquad_response(*_peak_eq(f0, q, g), w)
    return h


def voice(rng):
    """Another guitar for pluck(): its pickup (a resonance at 2 to 6 kHz, Q 0.7
    to 4) and body modes moved, sharpened and weighted at random."""
    body = tuple((f0 * rng.uniform(0.75, 1.35), rng.uniform(2.0, 8.0), rng.uniform(0.0, 8.0))
                 for f0, _, _ in BODY_MODES[:3])
    body += ((float(np.exp(rng.uniform(np.log(1500.0), np.log(4000.0)))),
              rng.uniform(0.7, 2.0), rng.uniform(-6.0, 2.0)),)
    return {"pickup_hz": float(np.exp(rng.uniform(np.log(2000.0), np.log(6000.0)))),
            "pickup_q": float(np.exp(rng.uniform(np.log(0.7), np.log(4.0)))),
            "body": body}


def pluck(rng, freq, length, t60, brightness, pick_pos, loss_mix,
          pickup_hz=4200.0, pickup_q=1.8, body=BODY_MODES):
    """One plucked string of `length` samples, peak-normalised to 1."""
    period = FS / freq
    nfft = 1 << int(np.ceil(np.log2(length + FS)))
    n_exc = max(int(round(period)), 2)
    exc = rng.uniform(-1.0, 1.0, n_exc)
    # Pick brightness: a one-pole low-pass over the burst.
    smooth = np.empty_like(exc)
    acc = 0.0
    for i, e in enumerate(exc):
        acc = acc + brightness * (e - acc)
        smooth[i] = acc
    smooth -= smooth.mean()
    w = 2 * np.pi * np.fft.rfftfreq(nfft)
    spectrum = np.fft.rfft(smooth, nfft)
    # Pick position: comb with a notch at every 1/pick_pos harmonic.
    spectrum *= 1.0 - np.exp(-1j * w * pick_pos * period)
    g = 10 ** (-3.0 / (freq * t60))
    loop_delay = period - loss_mix
    loss = (1.0 - loss_mix) + loss_mix * np.exp(-1j * w)
    h = 1.0 / (1.0 - g * loss * np.exp(-1j * w * loop_delay))
    h *= _body_response(w, pickup_hz, pickup_q, body)
    y = np.fft.irfft(spectrum * h, nfft)[:length]
    peak = np.max(np.abs(y))
    return y / peak if peak > 0 else y


def _release(length, start, ms):
    env = np.ones(length)
    if start < length:
        n = np.arange(length - start)
        env[start:] = np.exp(-n / (ms * 1e-3 * FS))
    return env


def _warp(y, ratio):
    """Resample y along a time-varying playback-rate curve (pitch glide)."""
    pos = np.concatenate([[0.0], np.cumsum(ratio[:-1])])
    pos = np.minimum(pos, len(y) - 1.001)
    i = pos.astype(np.int64)
    f = pos - i
    return y[i] * (1 - f) + y[i + 1] * f


def _note_freq(string, fret):
    return OPEN_STRINGS[string] * 2 ** (fret / 12)


def _event(rng, kind, guitar=None):
    """Returns (signal, hop) where hop is the time to the next event.

    guitar: pluck() arguments of another guitar (voice()), for every string."""
    def play(*args, **kw):
        return pluck(*args, **dict(kw, **(guitar or {})))

    if kind == "note":
        string = rng.integers(0, 6)
        fret = rng.integers(0, 15)
        dur = rng.uniform(0.25, 2.0)
        length = int(dur * FS)
        y = play(rng, _note_freq(string, fret), length + FS // 10,
                  t60=rng.uniform(1.5, 5.0), brightness=rng.uniform(0.3, 0.95),
                  pick_pos=rng.uniform(0.08, 0.3), loss_mix=rng.uniform(0.3, 0.5))
        y *= _release(len(y), length, rng.uniform(15, 60))
        return y, int(length * rng.uniform(0.85, 1.05))
    if kind == "chord":
        shape = CHORD_SHAPES[rng.integers(len(CHORD_SHAPES))]
        capo = rng.integers(0, 8)
        dur = rng.uniform(0.5, 2.5)
        length = int(dur * FS)
        strum = rng.uniform(0.004, 0.03) * FS
        down = rng.random() < 0.6
        out = np.zeros(length + FS // 5)
        strings = [s for s in range(6) if shape[s] is not None]
        order = strings if down else strings[::-1]
        for j, s in enumerate(order):
            off = int(j * strum)
            y = play(rng, _note_freq(s, shape[s] + capo), len(out) - off,
                      t60=rng.uniform(1.5, 4.0), brightness=rng.uniform(0.4, 0.95),
                      pick_pos=rng.uniform(0.08, 0.3), loss_mix=rng.uniform(0.3, 0.5))
            out[off:] += y * rng.uniform(0.6, 1.0)
        out *= _release(len(out), length, rng.uniform(20, 80))
        return out, int(length * rng.uniform(0.9, 1.05))
    if kind == "mute":
        # Palm-muted chugs: short, dark, repeated.
        string = rng.integers(0, 3)
        fret = rng.integers(0, 8)
        power = rng.random() < 0.5
        n_hits = rng.integers(2, 9)
        spacing = int(rng.uniform(0.1, 0.25) * FS)
        out = np.zeros(n_hits * spacing + FS // 2)
        for h in range(n_hits):
            off = h * spacing
            y = play(rng, _note_freq(string, fret), len(out) - off,
                      t60=rng.uniform(0.08, 0.3), brightness=rng.uniform(0.2, 0.6),
                      pick_pos=rng.uniform(0.1, 0.3), loss_mix=rng.uniform(0.5, 0.9),
                      pickup_hz=3200.0)
            if power:
                y = y + 0.8 * play(rng, _note_freq(string + 1, fret + 2), len(y),
                                    t60=rng.uniform(0.08, 0.3), brightness=0.4,
                                    pick_pos=0.2, loss_mix=0.7, pickup_hz=3200.0)
            out[off:] += y * rng.uniform(0.7, 1.0)
        return out, len(out) - FS // 3
    if kind == "slide":
        string = rng.integers(0, 6)
        fret = rng.integers(0, 10)
        steps = rng.integers(-5, 8)
        dur = rng.uniform(0.8, 2.5)
        length = int(dur * FS)
        raw = play(rng, _note_freq(string, fret), 2 * length + FS,
                    t60=rng.uniform(2.0, 5.0), brightness=rng.uniform(0.4, 0.9),
                    pick_pos=rng.uniform(0.08, 0.3), loss_mix=0.4)
        t0, t1 = rng.uniform(0.1, 0.4) * length, rng.uniform(0.5, 0.9) * length
        n = np.arange(length)
        frac = np.clip((n - t0) / (t1 - t0), 0, 1)
        ratio = 2 ** (steps * frac / 12)
        y = _warp(raw, ratio)
        y *= _release(len(y), int(0.95 * length), 30)
        return y, length
    raise ValueError(kind)


def performance(seed, seconds, voices=False):
    """A seeded guitar-like take of at least `seconds`, trimmed to length.

    voices: every event on another guitar (voice(), drawn from its own
    generator, so the events are those of the plain take)."""
    rng = np.random.default_rng(seed)
    voice_rng = np.random.default_rng(seed + 1) if voices else None
    total = int(seconds * FS)
    out = np.zeros(total + 6 * FS)
    pos = int(rng.uniform(0.0, 0.2) * FS)
    kinds = ["note", "chord", "mute", "slide", "gap"]
    weights = [0.35, 0.25, 0.2, 0.12, 0.08]
    while pos < total:
        kind = kinds[rng.choice(len(kinds), p=weights)]
        if kind == "gap":
            pos += int(rng.uniform(0.1, 1.0) * FS)
            continue
        y, hop = _event(rng, kind, voice(voice_rng) if voices else None)
        # Loudness spans soft picking to hard strumming, log-uniformly.
        peak = np.exp(rng.uniform(np.log(0.02), np.log(0.9)))
        y = y * (peak / max(np.max(np.abs(y)), 1e-12))
        end = min(pos + len(y), len(out))
        out[pos:end] += y[:end - pos]
        pos += hop
    out = out[:total]
    # Overlapping events may sum above the loudest pick; keep peaks <= 0.9.
    peak = np.max(np.abs(out))
    if peak > 0.9:
        out *= 0.9 / peak
    return out.astype(np.float32)


def segments(audio, length, hop=None):
    hop = hop or length
    n = (len(audio) - length) // hop + 1
    return np.stack([audio[i * hop:i * hop + length] for i in range(n)])


def steady_tones(seed, rows, length):
    """Held tones that neither decay nor stop: one per row, from silence.

    Plucked material decays within a segment, so on its own it never shows
    the network a long steady note, where an offset is easy to hear (and
    the circuit, ending in a coupling capacitor, has none). Each row is a
    tone of 55 Hz to 5 kHz with a few random harmonics, peak log-uniform
    0.02..0.9, starting after up to 0.1 s of silence with a 2-20 ms fade-in.
    """
    rng = np.random.default_rng(seed)
    n = np.arange(length)
    out = np.zeros((rows, length))
    for r in range(rows):
        f0 = np.exp(rng.uniform(np.log(55.0), np.log(5000.0)))
        y = np.sin(2 * np.pi * f0 * n / FS + rng.uniform(0, 2 * np.pi))
        for k in (2, 3, 4):
            if k * f0 < 0.45 * FS:
                y += rng.uniform(0, 0.3) * np.sin(2 * np.pi * k * f0 * n / FS
                                                  + rng.uniform(0, 2 * np.pi))
        start = int(rng.uniform(0, min(0.1 * FS, length / 4)))
        fade = max(int(rng.uniform(0.002, 0.02) * FS), 1)
        env = np.clip((n - start) / fade, 0, 1)
        y *= env
        out[r] = y * (np.exp(rng.uniform(np.log(0.02), np.log(0.9))) / np.max(np.abs(y)))
    return out.astype(np.float32)
