"""The network's output as the plug-in makes it, for any audio.

The plug-in runs the network at twice the training rate, each step taking its
state from two steps back (see antialias.py): the even steps are the network
at the training rate on the input, the odd steps the same network on the
input half a sample later, and a half-band low-pass brings the interleaved
output back to the training rate. With an ideal half-band, that output is

    y[t] = (even[t] + sum_j sinc(j + 1/2) odd[t + j]) / 2,

the odd steps' output moved back half a sample. `combine` does this with a
Kaiser-windowed sinc of REACH taps either side, chunk by chunk: the output of
a chunk needs REACH samples after it, so it ends REACH samples before the
chunk does. `combine_whole` does it over whole rows, with no delay.

Measured on the held-out sets, this gives the plug-in's figures to the
fourth digit; the network alone at the training rate is up to a quarter off
at full Sustain.
"""

import numpy as np
import torch

import dataset
from resample import resample

FS = dataset.FS
REACH = 16


def _taps():
    j = np.arange(-REACH, REACH)
    taps = np.sinc(j + 0.5) * np.kaiser(2 * REACH, 8.0)
    return torch.from_numpy((taps / taps.sum()).astype(np.float32))


TAPS = _taps()


def half_sample_later(x):
    """Rows of x (time on the last axis, training rate) half a sample later,
    band-limited, as float32."""
    return resample(x, FS, 2 * FS)[..., 1::2].astype(np.float32)


def _moved_back(odd_with_history, length):
    return torch.nn.functional.conv1d(odd_with_history[:, None], TAPS[None, None])[:, 0, :length]


def combine(even, odd, history=None):
    """One chunk's output as the plug-in makes it, REACH samples late.

    even, odd: (rows, time) outputs of the network on the input and on the
    input half a sample later; history: what the previous chunk returned
    (None at the start: the rows start from rest). Returns (output, history):
    the output for the chunk's samples moved REACH samples back (the first
    chunk's first REACH come from rest), and the history for the next chunk,
    which carries no gradient.
    """
    rows, length = even.shape
    if history is None:
        history = (even.new_zeros(rows, REACH), even.new_zeros(rows, 2 * REACH))
    even_late = torch.cat([history[0], even], dim=1)[:, :length]
    odd_late = torch.cat([history[1], odd], dim=1)
    out = 0.5 * (even_late + _moved_back(odd_late, length))
    return out, (even[:, -REACH:].detach(), odd_late[:, -2 * REACH:].detach())


def late(y):
    """Rows of y (a tensor) REACH samples late, from rest: the targets for combine."""
    return torch.nn.functional.pad(y, (REACH, 0))[:, :y.shape[1]]


def combine_whole(even, odd):
    """combine over whole rows at once, without its delay (the last REACH
    samples see silence after the row)."""
    padded = torch.nn.functional.pad(odd, (REACH, REACH))
    return 0.5 * (even + _moved_back(padded, even.shape[1]))
