"""Held-out material and the accuracy measures shared by training and evaluation.

Four held-out sets, never trained or validated on:
- synthesized strings: dataset.performance(TEST_SEED, seconds);
- sampled guitar: guitar.held_out(seconds), program 26 in every training
  soundfont, seed 7007;
- sampled guitar from a soundfont never trained on: guitar.held_out_font
  (seconds), its four clean guitars, seeds 7100 up;
- a guitar made another way than any training material: modal.held_out
  (seconds), a stiff string's modes through magnetic pickups, four
  instruments, seeds 7200 up.
Each is cut into 2 s segments, each played from rest at every Sustain of
the grid, and compared with the circuit at 44.1 kHz.
"""

import hashlib
import json
import os

import numpy as np

import circuit
import dataset
import guitar
import modal

GRID = (0.0, 0.25, 0.5, 0.75, 1.0)
HELD_OUT = ("strings", "guitar", "guitar-font", "modal")
PRE_EMPHASIS = 0.85
SEGMENT = 2 * dataset.FS
DEFAULT_CACHE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "cache")


def held_out_audio(name, seconds, cache_dir=DEFAULT_CACHE):
    if name == "strings":
        return dataset.performance(dataset.TEST_SEED, seconds)
    if name == "guitar":
        return guitar.held_out(seconds, cache_dir)
    if name == "guitar-font":
        return guitar.held_out_font(seconds, cache_dir)
    if name == "modal":
        return modal.held_out(seconds)
    raise ValueError(name)


def grid_set(name, seconds, cache_dir=DEFAULT_CACHE, defer=None):
    """(segments (n, SEGMENT), targets (len(GRID), n, SEGMENT)) at 44.1 kHz, cached.

    defer: a list to append (inputs, sustain, save) to instead of rendering,
    for train.render_jobs; returns None then.
    """
    key = json.dumps(["grid-v1", name, seconds, GRID, circuit.OVERSAMPLE])
    path = None
    if cache_dir:
        path = os.path.join(cache_dir, "grid_" + hashlib.sha1(key.encode()).hexdigest()[:12] + ".npz")
        if os.path.exists(path):
            d = np.load(path)
            return d["x"], d["y"]
    audio = held_out_audio(name, seconds, cache_dir)
    segs = dataset.segments(audio, SEGMENT).astype(np.float64)
    rows = np.tile(segs, (len(GRID), 1))
    sustain = np.repeat(np.asarray(GRID), len(segs))[:, None]

    def save(y):
        x, y = segs.astype(np.float32), np.asarray(y, np.float32).reshape(len(GRID), len(segs), -1)
        if path:
            os.makedirs(cache_dir, exist_ok=True)
            np.savez(path + ".tmp.npz", x=x, y=y)
            os.replace(path + ".tmp.npz", path)
        return x, y

    if defer is not None and path:
        defer.append((rows, sustain, save))
        return None
    return save(circuit.render(rows, sustain[:, 0]))


def pre_emphasis(y):
    y = np.asarray(y, dtype=np.float64)
    return y[..., 1:] - PRE_EMPHASIS * y[..., :-1]


def esr(pred, target):
    pred = np.asarray(pred, dtype=np.float64)
    target = np.asarray(target, dtype=np.float64)
    return float(np.sum((target - pred) ** 2) / (np.sum(target ** 2) + 1e-12))


def esr_pair(pred, target):
    """(plain, pre-emphasised) ESR."""
    return esr(pred, target), esr(pre_emphasis(pred), pre_emphasis(target))


def steady_inputs(fs, seconds=1.0):
    """Sines used for the DC check: (frequency, amplitude, signal)."""
    n = np.arange(int(seconds * fs))
    out = []
    for f in (110.0, 220.0, 440.0, 1009.0):
        for a in (0.1, 0.5):
            out.append((f, a, a * np.sin(2 * np.pi * f * n / fs)))
    return out


def settled_mean(y, fs, f0=None):
    """Mean over the second half, over whole periods of f0 when given."""
    y = np.asarray(y, dtype=np.float64)
    half = y[len(y) // 2:]
    if f0:
        periods = int(len(half) * f0 / fs)
        half = half[:max(int(round(periods * fs / f0)), 1)]
    return float(np.mean(half))
