"""Reference fuzz circuit: the sound the network is trained to reproduce.

A physically based model of the clipping section of a two-stage transistor
fuzz with a Sustain control. It runs at four times the audio rate
(176.4 kHz for 44.1 kHz audio, two cascaded Kaiser half-band stages each way) so the diode
corners do not fold back as audible aliases, and is vectorised over a batch of
independent segments: numpy arrays over the batch axis, a Python loop over
time. Everything is float64 and deterministic.

Signal chain and component values (signal in volts, 1.0 = 1 V peak):

1. Input coupling: C_in = 100 nF into R_in = 100 kOhm, high-pass at 15.9 Hz.
2. Sustain: 100 kOhm audio-taper pot, taper(s) = (81**s - 1) / 80
   (10 % of the track at half rotation), setting the gain of stage 1:
   A1 = 1.5 + 46.5 * taper(s), i.e. 1.5 (s = 0), 2.66 (0.25), 6.15 (0.5),
   16.6 (0.75), 48 (1).
3. Gain stage 1 (common-emitter, inverting): v = -A1 * u, its collector swing
   limited softly to +4.2 V / -3.6 V (9 V supply, asymmetric bias point):
   rail(x) = 4.2 tanh(x / 4.2) for x >= 0, 3.6 tanh(x / 3.6) otherwise.
4. Clipper 1: series R1 = 2.2 kOhm into C1 = 10 nF to ground, shunted by an
   anti-parallel pair of 1N914 silicon diodes (Shockley: Is = 2.52 nA,
   n = 1.752, Vt = 25.85 mV): C dv/dt = (u - v) / R - 2 Is sinh(v / (n Vt)).
   Solved per sample with the trapezoidal rule and Newton iteration.
5. Interstage coupling: C_c = 47 nF into R_c = 100 kOhm, high-pass at 33.9 Hz.
6. Gain stage 2 (inverting, fixed): A2 = 6, same rails as stage 1.
7. Clipper 2: R2 = 4.7 kOhm, C2 = 4.7 nF, 1N914 pair, solved as clipper 1.
8. Output low-pass: passive RC, R_lp = 10 kOhm, C_lp = 3.3 nF (4.82 kHz).
9. Output coupling: C_out = 220 nF into R_out = 100 kOhm, high-pass at
   7.2 Hz, so nothing of the rail asymmetry reaches the output as DC.

The two inversions cancel, so the output is in phase with the input. Low
Sustain leaves quiet playing almost clean and only the loudest peaks clip in
stage 2; high Sustain drives both clippers hard on every note.
"""

import numpy as np

FS = 44100
OVERSAMPLE = 4  # 2 ** number of half-band stages

# 1N914
DIODE_IS = 2.52e-9
DIODE_N = 1.752
THERMAL_V = 25.85e-3

R_IN, C_IN = 100e3, 100e-9
R_CPL, C_CPL = 100e3, 47e-9
R_OUT, C_OUT = 100e3, 220e-9
R_LP, C_LP = 10e3, 3.3e-9
R_CLIP1, C_CLIP1 = 2.2e3, 10e-9
R_CLIP2, C_CLIP2 = 4.7e3, 4.7e-9
RAIL_POS, RAIL_NEG = 4.2, 3.6
GAIN1_MIN, GAIN1_SPAN = 1.5, 46.5
GAIN2 = 6.0
TAPER_BASE = 81.0


def sustain_taper(sustain):
    """Audio (log) taper of the Sustain pot, 0 at 0, 1 at 1, 0.1 at 0.5."""
    s = np.clip(np.asarray(sustain, dtype=np.float64), 0.0, 1.0)
    return (TAPER_BASE ** s - 1.0) / (TAPER_BASE - 1.0)


def stage1_gain(sustain):
    return GAIN1_MIN + GAIN1_SPAN * sustain_taper(sustain)


def _rail(x):
    return np.where(x >= 0.0, RAIL_POS * np.tanh(x / RAIL_POS),
                    RAIL_NEG * np.tanh(x / RAIL_NEG))


def _bilinear_k(r, c, fs):
    return 2.0 * r * c * fs


class _Clipper:
    """RC into an anti-parallel diode pair, trapezoidal rule + Newton."""

    def __init__(self, r, c, fs, batch):
        self.inv_r = 1.0 / r
        self.k = 1.0 / (2.0 * c * fs)  # T / (2C)
        self.nvt = DIODE_N * THERMAL_V
        self.v = np.zeros(batch)
        self.f_prev = np.zeros(batch)  # (u - v)/R - i_d(v) at the last step

    def _diode(self, v):
        x = np.clip(v / self.nvt, -80.0, 80.0)
        e = np.exp(x)
        ei = 1.0 / e
        return (DIODE_IS * (e - ei),
                DIODE_IS * (e + ei) / self.nvt)

    def step(self, u):
        k, inv_r = self.k, self.inv_r
        p = self.v + k * self.f_prev + k * inv_r * u
        lin = 1.0 + k * inv_r
        v = self.v.copy()
        for _ in range(50):
            i_d, g_d = self._diode(v)
            g = lin * v + k * i_d - p
            dv = g / (lin + k * g_d)
            # Limit the step so Newton cannot jump deep into the exponential.
            dv = np.clip(dv, -0.1, 0.1)
            v -= dv
            if np.max(np.abs(dv)) < 1e-10:
                break
        i_d, _ = self._diode(v)
        self.f_prev = (u - v) * inv_r - i_d
        self.v = v
        return v


class _OnePole:
    """Bilinear first-order RC high-pass or low-pass."""

    def __init__(self, r, c, fs, batch, highpass):
        self.kk = _bilinear_k(r, c, fs)
        self.highpass = highpass
        self.x1 = np.zeros(batch)
        self.y1 = np.zeros(batch)

    def step(self, x):
        kk = self.kk
        if self.highpass:
            y = (kk * (x - self.x1) - (1.0 - kk) * self.y1) / (1.0 + kk)
        else:
            y = (x + self.x1 - (1.0 - kk) * self.y1) / (1.0 + kk)
        self.x1 = x
        self.y1 = y
        return y


def _halfband(taps=95, beta=8.0):
    n = np.arange(taps) - (taps - 1) / 2
    h = 0.5 * np.sinc(0.5 * n) * np.kaiser(taps, beta)
    return h / h.sum()


_HB = _halfband()


def _fir(x, h):
    """Linear-phase FIR along the last axis, same length, delay removed."""
    n = x.shape[-1] + len(h) - 1
    nfft = 1 << int(np.ceil(np.log2(n)))
    y = np.fft.irfft(np.fft.rfft(x, nfft) * np.fft.rfft(h, nfft), nfft)
    d = (len(h) - 1) // 2
    return y[..., d:d + x.shape[-1]]


def upsample2(x):
    up = np.zeros(x.shape[:-1] + (2 * x.shape[-1],))
    up[..., ::2] = x
    return _fir(up, 2.0 * _HB)


def downsample2(x):
    return _fir(x, _HB)[..., ::2]


def render(audio, sustain, fs=FS):
    """Run the circuit.

    audio: (batch, time) or (time,) input at the sample rate `fs`.
    sustain: scalar, (batch,) per segment, or (batch, time) per sample.
    Returns the output at `fs` with the shape of `audio`. Every time constant
    follows `fs` (the circuit runs at 4 * fs), so the pedal sounds the same at
    any rate.
    """
    x = np.asarray(audio, dtype=np.float64)
    squeeze = x.ndim == 1
    if squeeze:
        x = x[None, :]
    batch, length = x.shape
    s = np.asarray(sustain, dtype=np.float64)
    if s.ndim == 0:
        s = np.full(batch, float(s))
    if s.ndim == 1:
        gain1 = np.repeat(stage1_gain(s)[:, None], OVERSAMPLE * length, axis=1)
    else:
        gain1 = np.repeat(stage1_gain(s.reshape(batch, length)), OVERSAMPLE, axis=1)

    fs = float(fs) * OVERSAMPLE
    xo = x
    for _ in range(OVERSAMPLE.bit_length() - 1):
        xo = upsample2(xo)
    # Time-major so each step touches one contiguous row.
    xo = np.ascontiguousarray(xo.T)
    gain1 = np.ascontiguousarray(gain1.T)
    out = np.empty_like(xo)

    hp_in = _OnePole(R_IN, C_IN, fs, batch, True)
    clip1 = _Clipper(R_CLIP1, C_CLIP1, fs, batch)
    hp_cpl = _OnePole(R_CPL, C_CPL, fs, batch, True)
    clip2 = _Clipper(R_CLIP2, C_CLIP2, fs, batch)
    lp = _OnePole(R_LP, C_LP, fs, batch, False)
    hp_out = _OnePole(R_OUT, C_OUT, fs, batch, True)

    for t in range(xo.shape[0]):
        v = hp_in.step(xo[t])
        v = _rail(-gain1[t] * v)
        v = clip1.step(v)
        v = hp_cpl.step(v)
        v = _rail(-GAIN2 * v)
        v = clip2.step(v)
        v = lp.step(v)
        out[t] = hp_out.step(v)

    y = out.T
    for _ in range(OVERSAMPLE.bit_length() - 1):
        y = downsample2(y)
    return y[0] if squeeze else y
