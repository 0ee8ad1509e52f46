"""Rational sample-rate conversion for the evaluation and the tests.

A thin wrapper over scipy.signal.resample_poly (Kaiser-windowed polyphase
FIR, zero phase: no delay to compensate).
"""

from fractions import Fraction

import numpy as np
from scipy.signal import resample_poly


def resample(x, from_rate, to_rate):
    """x along its last axis from `from_rate` to `to_rate` (rates in Hz, integral)."""
    x = np.asarray(x, dtype=np.float64)
    if from_rate == to_rate:
        return x.copy()
    r = Fraction(int(round(to_rate)), int(round(from_rate)))
    # A long window keeps the passband flat to 20 kHz at 44.1 kHz.
    return resample_poly(x, r.numerator, r.denominator, axis=-1, window=("kaiser", 10.0))
