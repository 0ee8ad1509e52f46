#!/usr/bin/python3
"""Fits the rational tanh of the SIMD kernels (source/LstmKernelSimd.cpp).

tanh(x) ~ x P(x^2) / Q(x^2) on [-limit, limit], with P and Q of the given
numbers of coefficients and P(0) = Q(0) = 1, so that the slope at 0 is exact.
The fit minimises the greatest relative error (differential correction: a
linear program per round, each weighted by the last round's denominator).
Prints the coefficients, highest power first as the kernels' Horner steps
use them, and the error of the float32 evaluation with fused multiply-adds.

    /usr/bin/python3 tools/training/fit_tanh.py [--limit 7]
"""

import argparse

import numpy as np
from scipy.optimize import linprog


def fit(numerator_terms, denominator_terms, limit, rounds=30):
    x = np.unique(np.concatenate([np.linspace(1.0e-4, limit, 6000),
                                  limit * np.sin(np.linspace(1.0e-4, np.pi / 2, 3000))]))
    target = np.tanh(x)
    x2 = x * x
    previous_denominator = np.ones_like(x)
    best = None

    # Unknowns: P's coefficients above the constant, Q's above the constant,
    # then the error bound t: |x P - tanh Q| <= t tanh Q_previous.
    p_powers = np.stack([x * x2 ** k for k in range(1, numerator_terms)], 1)
    q_powers = np.stack([x2 ** k for k in range(1, denominator_terms)], 1)

    for _ in range(rounds):
        weight = (target * previous_denominator)[:, None]
        above = np.hstack([p_powers, -target[:, None] * q_powers, -weight])
        below = np.hstack([-p_powers, target[:, None] * q_powers, -weight])
        cost = np.zeros(above.shape[1])
        cost[-1] = 1.0
        result = linprog(cost,
                         A_ub=np.vstack([above, below]),
                         b_ub=np.concatenate([target - x, x - target]),
                         bounds=[(None, None)] * (above.shape[1] - 1) + [(0, None)],
                         method="highs")
        p = np.concatenate([[1.0], result.x[:numerator_terms - 1]])
        q = np.concatenate([[1.0], result.x[numerator_terms - 1:-1]])
        denominator = np.polyval(q[::-1], x2)
        error = np.max(np.abs(x * np.polyval(p[::-1], x2) / denominator / target - 1.0))

        if best is None or error < best[0]:
            best = (error, p, q)

        previous_denominator = denominator

    return best


def float32_tanh(x, p, q, limit):
    """The kernels' evaluation: clamp, Horner with fused multiply-adds on both
    polynomials divided by P's leading coefficient (P monic), divide."""
    f32 = np.float32
    fma = lambda a, b, c: (a.astype(np.float64) * b + c).astype(f32)
    p, q = p / p[-1], q / p[-1]
    x = np.clip(x, f32(-limit), f32(limit)).astype(f32)
    x2 = (x * x).astype(f32)
    numerator = (x2 + f32(p[-2])).astype(f32)
    for c in p[-3::-1]:
        numerator = fma(x2, numerator, f32(c))
    denominator = np.full_like(x, f32(q[-1]))
    for c in q[-2::-1]:
        denominator = fma(x2, denominator, f32(c))
    return ((x * numerator).astype(f32).astype(np.float64) / denominator).astype(f32)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--limit", type=float, default=7.0, help="where the ratio stops and holds its value")
    parser.add_argument("--numerator-terms", type=int, default=4)
    parser.add_argument("--denominator-terms", type=int, default=4)
    args = parser.parse_args()

    error, p, q = fit(args.numerator_terms, args.denominator_terms, args.limit)
    print(f"greatest relative error of the fit on [0, {args.limit}]: {error:.3g}")
    print("P, highest power first:", ", ".join(f"{c:.9g}" for c in p[::-1]))
    print("Q, highest power first:", ", ".join(f"{c:.9g}" for c in q[::-1]))

    x = np.linspace(-12.0, 12.0, 2000001).astype(np.float32)
    exact = np.tanh(x.astype(np.float64))
    print(f"float32 evaluation, greatest error on [-12, 12]: {np.max(np.abs(float32_tanh(x, p, q, args.limit) - exact)):.3g}")


if __name__ == "__main__":
    main()
