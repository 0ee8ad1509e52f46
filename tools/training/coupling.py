"""The pedal's coupling capacitors, as fixed filters around the network.

The circuit ends in C_out = 220 nF into R_out = 100 kOhm: a first-order
high-pass at 7.2 Hz with a 22 ms time constant, the slowest in the pedal. A
32-unit LSTM trained over 1024-sample windows does not hold that time
constant well (it leaves an offset of 0.03 to 0.04 under steady notes), so
the network is trained to produce the signal before the capacitor and the
capacitor itself runs as this exact filter, in training and in the plug-in
(NetworkStage), at whatever rate the host plays.

The network did not learn the phase lead the two earlier capacitors give the
low strings' fundamentals either: at Sustain 0 it lagged the circuit by 10 to
27 degrees at 82 to 123 Hz. So they run ahead of it (FrontEnd). The input
coupling, C_in = 100 nF into R_in = 100 kOhm (15.9 Hz, 10 ms), comes before
anything non-linear and runs exactly. The interstage coupling, C_c = 47 nF
into R_c = 100 kOhm (33.9 Hz), sits after the first clipper: at Sustain 0 that
clipper barely works, so the capacitor may as well come first; at Sustain 1
it acts on the clipped wave, its tilt, which is the network's to make. Ahead
of the network it is weighted by 1 - Sustain.

Bilinear transform of 1 / (1 + 1 / (s R C)):
    y[n] = pole * y[n-1] + gain * (x[n] - x[n-1]),
    pole = (k - 1) / (k + 1), gain = k / (k + 1), k = 2 R C fs.
"""

import numpy as np
import torch

import circuit

OUTPUT = (circuit.R_OUT, circuit.C_OUT)
INPUT = (circuit.R_IN, circuit.C_IN)
INTERSTAGE = (circuit.R_CPL, circuit.C_CPL)


def coefficients(fs, rc=OUTPUT):
    """(pole, gain) at sample rate fs for the coupling rc = (R, C)."""
    k = circuit._bilinear_k(rc[0], rc[1], float(fs))
    return (k - 1.0) / (k + 1.0), k / (k + 1.0)


def apply_numpy(x, fs, rc=OUTPUT):
    """Filters rows of x (last axis is time) from rest, in float64."""
    from scipy.signal import lfilter
    pole, gain = coefficients(fs, rc)
    return lfilter([gain, -gain], [1.0, -pole], np.asarray(x, np.float64), axis=-1)


class Coupling(torch.nn.Module):
    """The coupling filter over (batch, time) with its state carried between calls.

    The recursion is evaluated in closed form (scaled cumulative sums over
    pieces short enough that pole**-piece stays small), so it costs a few
    tensor operations per piece instead of a Python step per sample, and
    gradients flow through it.
    """

    PIECE = 512

    def __init__(self, fs=circuit.FS, rc=OUTPUT):
        super().__init__()
        pole, gain = coefficients(fs, rc)
        self.pole, self.gain = pole, gain
        n = torch.arange(self.PIECE, dtype=torch.float64)
        self.register_buffer("rise", torch.pow(pole, n).float(), persistent=False)      # pole**n
        self.register_buffer("fall", torch.pow(pole, -n).float(), persistent=False)     # pole**-n

    def forward(self, x, state=None):
        """x: (batch, time). state: (previous input, previous output), each (batch,)."""
        if state is None:
            prev_x = torch.zeros_like(x[:, 0])
            prev_y = torch.zeros_like(x[:, 0])
        else:
            prev_x, prev_y = state
        outs = []
        for start in range(0, x.shape[1], self.PIECE):
            piece = x[:, start:start + self.PIECE]
            m = piece.shape[1]
            drive = self.gain * (piece - torch.cat([prev_x[:, None], piece[:, :-1]], dim=1))
            rise, fall = self.rise[:m], self.fall[:m]
            y = rise * (torch.cumsum(drive * fall, dim=1) + self.pole * prev_y[:, None])
            outs.append(y)
            prev_x, prev_y = piece[:, -1], y[:, -1]
        return torch.cat(outs, dim=1), (prev_x, prev_y)


class FrontEnd(torch.nn.Module):
    """Input coupling, then the interstage coupling weighted by 1 - Sustain."""

    def __init__(self, fs=circuit.FS):
        super().__init__()
        self.input = Coupling(fs, INPUT)
        self.interstage = Coupling(fs, INTERSTAGE)

    def forward(self, audio, sustain, state=None):
        """audio, sustain: (batch, time). state: the two couplings' states."""
        input_state, interstage_state = state if state is not None else (None, None)
        coupled, input_state = self.input(audio, input_state)
        both, interstage_state = self.interstage(coupled, interstage_state)
        return both + sustain * (coupled - both), (input_state, interstage_state)


def front_end_numpy(x, sustain, fs):
    """FrontEnd over rows of x from rest, in float64; sustain: one value, per row or per sample."""
    coupled = apply_numpy(x, fs, INPUT)
    both = apply_numpy(coupled, fs, INTERSTAGE)
    sustain = np.asarray(sustain, np.float64)
    if sustain.ndim == 1:
        sustain = sustain[:, None]
    return both + sustain * (coupled - both)
