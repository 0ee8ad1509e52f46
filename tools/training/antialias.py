"""Sines with their aliases taken out: material that teaches the network to
alias less (a teacher-student fine-tune; the teacher is the circuit).

Each row is a sine of random pitch, level and phase at one Sustain, played
from rest for SETTLE samples, then for one analysis window of WINDOW samples.
Every pitch is an odd number of the window's frequency bins, so the settled
output is periodic in the window: its harmonics land exactly on the bins
that are multiples of that number, and anything folded back from above the
Nyquist frequency lands on other bins (the window length is a power of two,
so an odd bin spacing never divides it). The target is the circuit's
settled output with every other bin zeroed: its harmonics only.

The loss on a window is the ESR against that target plus the energy on the
non-harmonic bins relative to the target's, weighted more: the network's
folded components are what the fine-tune is for.

The plug-in runs the network at twice the training rate, each step taking
its state from two steps back: the even steps are the network at the
training rate on the input, the odd steps the same network on the input half
a sample later, and the two interleave into the oversampled output, which a
half-band low-pass brings back down. So the judged output is that of the
network run twice, on each sine and on the sine half a sample on
(`x_half`), interleaved and ideally low-passed (`at_twice_the_rate`).
"""

import hashlib
import json
import os

import numpy as np
import torch

import circuit
import dataset

FS = dataset.FS
WINDOW = 8192
# The couplings' slowest time constant is about 22 ms: after 0.25 s the
# start-up transient is 1e-5 of what it was.
SETTLE = int(0.25 * FS)
LOW_HZ, HIGH_HZ = 60.0, 6000.0
LOW_LEVEL, HIGH_LEVEL = 0.03, 1.0
TRAIN_SEED, VAL_SEED = 5005, 5006


def pitches_in_bins(rng, rows, window=WINDOW):
    """Odd bin numbers, spread evenly in log frequency between LOW_HZ and HIGH_HZ."""
    hz = np.exp(rng.uniform(np.log(LOW_HZ), np.log(HIGH_HZ), rows))
    k = np.maximum(np.round(hz * window / FS).astype(np.int64), 1)
    return k + (k % 2 == 0)


def harmonic_mask(bins, window=WINDOW):
    """(rows, window // 2 + 1) booleans: the bins that are multiples of each row's pitch."""
    b = np.arange(window // 2 + 1)[None, :]
    return b % np.asarray(bins)[:, None] == 0


def harmonics_only(y, bins):
    """The settled windows y (rows, window) with every non-harmonic bin zeroed."""
    window = y.shape[1]
    spectrum = np.fft.rfft(np.asarray(y, np.float64), axis=1)
    spectrum[~harmonic_mask(bins, window)] = 0.0
    return np.fft.irfft(spectrum, n=window, axis=1)


def sine_set(seed, rows, cache_dir=None, window=WINDOW, settle=SETTLE):
    """(x, s, target, bins, x_half): inputs (rows, settle + window) at 44.1 kHz,
    Sustain per row (rows,), harmonics-only targets (rows, window), pitch in
    bins (rows,), and the inputs half a sample later.

    Half the rows play at Sustain 1, where the pedal folds back the most.
    """
    key = json.dumps(["sines-v2", seed, rows, window, settle, LOW_HZ, HIGH_HZ,
                      LOW_LEVEL, HIGH_LEVEL, circuit.OVERSAMPLE])
    path = None
    if cache_dir:
        path = os.path.join(cache_dir, "sines_" + hashlib.sha1(key.encode()).hexdigest()[:12] + ".npz")
        if os.path.exists(path):
            d = np.load(path)
            return d["x"], d["s"], d["t"], d["k"], d["h"]
    rng = np.random.default_rng(seed)
    bins = pitches_in_bins(rng, rows, window)
    level = np.exp(rng.uniform(np.log(LOW_LEVEL), np.log(HIGH_LEVEL), rows))
    phase = rng.uniform(0, 2 * np.pi, rows)
    sustain = np.where(np.arange(rows) % 2 == 0, 1.0, rng.uniform(0, 1, rows))
    n = np.arange(settle + window)[None, :]
    x = level[:, None] * np.sin(2 * np.pi * bins[:, None] * n / window + phase[:, None])
    x_half = level[:, None] * np.sin(2 * np.pi * bins[:, None] * (n + 0.5) / window + phase[:, None])
    y = circuit.render(x, sustain)
    t = harmonics_only(y[:, settle:], bins)
    out = (x.astype(np.float32), sustain.astype(np.float32), t.astype(np.float32), bins,
           x_half.astype(np.float32))
    if path:
        os.makedirs(cache_dir, exist_ok=True)
        np.savez(path + ".tmp.npz", x=out[0], s=out[1], t=out[2], k=out[3], h=out[4])
        os.replace(path + ".tmp.npz", path)
    return out


def at_twice_the_rate(even, odd):
    """The training-rate output of a network run at twice the rate with a state
    delay of two steps: `even` its steps on the input, `odd` those on the input
    half a sample later ((rows, window) tensors, periodic in the window), the
    two interleaved and low-passed at the training rate's Nyquist frequency,
    ideally (the plug-in's half-bands come close). For audio that is not
    periodic in a window, twice_rate.py does the same with a finite filter."""
    window = even.shape[1]
    both = torch.stack([even, odd], dim=2).reshape(even.shape[0], 2 * window)
    spectrum = torch.fft.rfft(both, dim=1)[:, : window // 2 + 1]
    # Each half has half the samples, so a sine's bins hold half as much.
    return torch.fft.irfft(spectrum * 0.5, n=window, dim=1)


def window_loss(pred, target, mask, off_weight):
    """ESR of the settled windows plus off_weight x their non-harmonic energy,
    both relative to the target's energy (pred, target: (rows, window) tensors;
    mask: harmonic_mask as a tensor)."""
    ref = torch.sum(target ** 2) + 1e-8
    esr = torch.sum((pred - target) ** 2) / ref
    spectrum = torch.fft.rfft(pred, dim=1)
    power = spectrum.real ** 2 + spectrum.imag ** 2
    # Parseval for a one-sided spectrum: the bins between DC and Nyquist count twice.
    off = 2.0 * torch.sum(power[:, 1:-1] * (~mask[:, 1:-1])) / pred.shape[1]
    return esr + off_weight * off / ref


def off_harmonic_decades(pred, target, mask, floor):
    """Mean over rows of log10(1 + off / (floor x the target's energy)), off
    being the row's energy off the harmonics (pred, target: (rows, window)
    tensors; mask: harmonic_mask as a tensor): 0 without aliases, then about
    a tenth of their level in dB above the floor, for a quiet sine as for a
    loud one."""
    spectrum = torch.fft.rfft(pred, dim=1)
    power = spectrum.real ** 2 + spectrum.imag ** 2
    off = 2.0 * torch.sum(power[:, 1:-1] * (~mask[:, 1:-1]), dim=1) / pred.shape[1]
    ref = torch.sum(target ** 2, dim=1) + 1e-12
    return torch.mean(torch.log10(1.0 + off / (floor * ref)))


def off_harmonic_db(pred, mask):
    """Per row, the energy off the harmonics in dB of the total (numpy)."""
    power = np.abs(np.fft.rfft(np.asarray(pred, np.float64), axis=1)) ** 2
    power[:, 0] = 0.0
    return 10 * np.log10(np.sum(power * ~mask, axis=1) / (np.sum(power, axis=1) + 1e-30) + 1e-30)
