"""Accuracy of the network stage against the reference circuit, at several rates.

    /usr/bin/python3 tools/training/evaluate.py [--quick]
        [--network-command build/tools/network/vaskgrun-network]
        [--document resources/vasker_model.json]

Prints, network against circuit:
- plain and pre-emphasised ESR per Sustain 0/0.25/0.5/0.75/1 at 44.1, 48,
  88.2, 96 and 192 kHz, on the held-out synthesized strings, the held-out
  guitar program, the guitars of the held-out soundfont and the modal
  guitars (material.py), then the worst cell per set and rate and per set
  and Sustain. The 44.1 kHz material is resampled to the
  rate, played through the network there, and the output resampled back and
  compared with the circuit at 44.1 kHz (the circuit sounds the same at any
  rate: see CircuitRateTest). Every 2 s segment starts from rest.
- energy off the harmonics (dB of the total) of 1009/3001/4999 Hz sines of
  amplitude 0.5 at Sustain 1, at 44.1 and 48 kHz, network and circuit (the
  circuit run at that rate);
- the offset (mean of the settled second half) on steady sines and on
  silence, at 44.1 and 48 kHz.

--network-command runs the plug-in's own network stage: a program reading
mono float32 samples on stdin, with arguments --rate HZ --sustain S, writing
the stage's float32 output (same length, latency compensated) on stdout; it
is started once per segment, so every segment starts from rest. Without it,
the exported document runs in PyTorch with one network step per host sample
at every rate (what the engine did before it knew about sample rates),
between the fixed couplings (coupling.py) as the plug-in runs them.

WAVs of circuit and network at 44.1 kHz go to --wav-dir for listening.
"""

import argparse
import hashlib
import json
import os
import shlex
import subprocess
import sys
import time
import wave

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import circuit  # noqa: E402
import coupling  # noqa: E402
import dataset  # noqa: E402
import export  # noqa: E402
import material  # noqa: E402
from resample import resample  # noqa: E402

FS = dataset.FS
GRID = material.GRID
RATES = (44100, 48000, 88200, 96000, 192000)
TONE_RATES = (44100, 48000)
TONES = (1009.0, 3001.0, 4999.0)
TONE_AMPLITUDE = 0.5


class TorchNetwork:
    """The exported document in PyTorch, one step per host sample at any rate,
    between the fixed couplings at that rate."""

    name = "PyTorch, exported document, one step per host sample"

    def __init__(self, document):
        self.rec, self.lin = export.reference_net(export.read_document(document))

    def run(self, rows, sustain, rate):
        rows = coupling.front_end_numpy(rows, sustain, rate).astype(np.float32)
        cond = np.broadcast_to(np.asarray(sustain, np.float32).reshape(-1, 1), rows.shape)
        x = torch.from_numpy(np.ascontiguousarray(np.stack([rows, cond], axis=-1)))
        outs, state = [], None
        with torch.no_grad():
            for i in range(0, x.shape[1], 8192):
                h, state = self.rec(x[:, i:i + 8192], state)
                outs.append((self.lin(h) + x[:, i:i + 8192, :1])[..., 0])
        return coupling.apply_numpy(torch.cat(outs, dim=1).numpy(), rate)


class CommandNetwork:
    """The plug-in's network stage behind a command-line filter, one run per row."""

    def __init__(self, command):
        self.command = shlex.split(command)
        self.name = "command: " + command

    def run(self, rows, sustain, rate):
        rows = np.atleast_2d(np.asarray(rows, np.float32))
        sustain = np.broadcast_to(np.asarray(sustain, np.float64).reshape(-1), (len(rows),))
        out = np.empty(rows.shape)
        for i, (row, s) in enumerate(zip(rows, sustain)):
            r = subprocess.run(self.command + ["--rate", str(int(rate)), "--sustain", repr(float(s))],
                               input=row.astype("<f4").tobytes(), capture_output=True)
            if r.returncode != 0:
                raise RuntimeError("%s failed (%d): %s" % (self.command[0], r.returncode,
                                                           r.stderr.decode(errors="replace")[-500:]))
            y = np.frombuffer(r.stdout, dtype="<f4")
            if len(y) != len(row):
                raise RuntimeError("%s returned %d samples for %d" % (self.command[0], len(y), len(row)))
            out[i] = y
        return out


def write_wav(path, audio, rate=FS):
    pcm = (np.clip(audio, -1.0, 1.0) * 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm.tobytes())


def network_at_rate(net, segs, sustains, rate):
    """Network output for 44.1 kHz rows played at `rate`, back at 44.1 kHz."""
    rows = np.repeat(segs[None], len(sustains), axis=0).reshape(-1, segs.shape[1])
    s = np.repeat(np.asarray(sustains, np.float64), len(segs))
    y = net.run(resample(rows, FS, rate), s, rate)
    y = resample(y, rate, FS)[:, :segs.shape[1]]
    return y.reshape(len(sustains), len(segs), -1)


def esr_tables(net, seconds, rates, wav_dir, sets=material.HELD_OUT):
    print("ESR against the circuit, plain / pre-emphasised, %g s per set, network: %s"
          % (seconds, net.name))
    print("%-8s %-7s " % ("material", "rate") + " ".join("%-15s" % ("S=%g" % g) for g in GRID))
    results = {}
    for name in sets:
        segs, targets = material.grid_set(name, seconds)
        for rate in rates:
            pred = network_at_rate(net, segs, GRID, rate)
            row = [material.esr_pair(pred[i], targets[i]) for i in range(len(GRID))]
            results[(name, rate)] = row
            print("%-8s %-7d " % (name, rate) + " ".join("%-15s" % ("%.4f/%.4f" % p) for p in row))
            if rate == FS and wav_dir:
                for i, g in enumerate(GRID):
                    if g in (0.0, 0.5, 1.0):
                        tag = "%s_s%03d" % (name, int(round(g * 100)))
                        write_wav(os.path.join(wav_dir, tag + "_circuit.wav"), targets[i].reshape(-1))
                        write_wav(os.path.join(wav_dir, tag + "_network.wav"), pred[i].reshape(-1))
        base = results[(name, rates[0])]
        for rate in rates[1:]:
            ratio = max(results[(name, rate)][i][0] / base[i][0] for i in range(len(GRID)))
            print("%-8s %-7d worst plain-ESR ratio to %d Hz over Sustain: %.2f"
                  % (name, rate, rates[0], ratio))
    worst_cells(results, sets, rates)
    return results


def worst_cells(results, sets, rates):
    """The worst plain and pre-emphasised ESR per set and rate (over Sustain),
    per set and Sustain (over rates), and per set."""
    def cell(cells):
        plain = max(cells, key=lambda c: c[2][0])
        pre = max(cells, key=lambda c: c[2][1])
        return "%.4f (%g kHz, S=%g) / %.4f (%g kHz, S=%g)" % (
            plain[2][0], plain[0] / 1000, plain[1], pre[2][1], pre[0] / 1000, pre[1])

    print("\nWorst cell, plain / pre-emphasised (where)")
    for name in sets:
        every = [(r, g, results[(name, r)][i]) for r in rates for i, g in enumerate(GRID)]
        for r in rates:
            print("%-11s %-7d %s" % (name, r, cell([c for c in every if c[0] == r])))
        for g in GRID:
            print("%-11s S=%-5g %s" % (name, g, cell([c for c in every if c[1] == g])))
        print("%-11s all     %s" % (name, cell(every)))


def _blackman_harris(n):
    k = 2 * np.pi * np.arange(n) / n
    return 0.35875 - 0.48829 * np.cos(k) + 0.14128 * np.cos(2 * k) - 0.01168 * np.cos(3 * k)


def off_harmonic_db(y, rate, f0, half_width_bins=6):
    """Energy away from DC and the harmonics of f0, dB of the total."""
    y = np.asarray(y, np.float64)
    p = np.abs(np.fft.rfft(y * _blackman_harris(len(y)))) ** 2
    f = np.fft.rfftfreq(len(y), 1.0 / rate)
    near = np.abs(f - np.round(f / f0) * f0) <= half_width_bins * rate / len(y)
    return 10 * np.log10(np.sum(p[~near]) / np.sum(p) + 1e-30)


def _tone_inputs(rate, window):
    settle = int(0.1 * rate)
    n = np.arange(settle + window)
    return settle, np.stack([TONE_AMPLITUDE * np.sin(2 * np.pi * f * n / rate) for f in TONES])


def circuit_tones(rate, window, cache_dir=material.DEFAULT_CACHE):
    key = json.dumps(["tones-v1", rate, window, TONES, TONE_AMPLITUDE, circuit.OVERSAMPLE])
    path = os.path.join(cache_dir, "tones_" + hashlib.sha1(key.encode()).hexdigest()[:12] + ".npy")
    if os.path.exists(path):
        return np.load(path)
    _, x = _tone_inputs(rate, window)
    y = circuit.render(x, 1.0, fs=rate)
    os.makedirs(cache_dir, exist_ok=True)
    np.save(path + ".tmp.npy", y)
    os.replace(path + ".tmp.npy", path)
    return y


def tone_table(net, window):
    print("\nOff-harmonic energy, sines of amplitude %.1f at Sustain 1 (dB of total)" % TONE_AMPLITUDE)
    print("%-7s %-7s %-9s %-9s %s" % ("rate", "f0", "network", "circuit", "network - circuit"))
    out = {}
    for rate in TONE_RATES:
        settle, x = _tone_inputs(rate, window)
        y_net = net.run(x, 1.0, rate)
        y_cir = circuit_tones(rate, window)
        for i, f in enumerate(TONES):
            a = off_harmonic_db(y_net[i, settle:], rate, f)
            b = off_harmonic_db(y_cir[i, settle:], rate, f)
            out[(rate, f)] = (a, b)
            print("%-7d %-7g %-9.1f %-9.1f %+.1f" % (rate, f, a, b, a - b))
    return out


def dc_table(net, seconds=1.0):
    print("\nOffset (mean of the settled second half), worst over Sustain 0..1")
    print("%-7s %-22s %-22s %s" % ("rate", "steady sines", "(worst tone)", "silence"))
    out = {}
    for rate in TONE_RATES:
        tones = material.steady_inputs(rate, seconds)
        rows = np.stack([t[2] for t in tones])
        worst, label = 0.0, ""
        for g in GRID:
            y = net.run(rows, g, rate)
            for (f, a, _), row in zip(tones, y):
                m = abs(material.settled_mean(row, rate, f))
                if m > worst:
                    worst, label = m, "%g Hz x %.1f, S=%g" % (f, a, g)
        quiet = net.run(np.zeros((len(GRID), int(seconds * rate))), np.asarray(GRID), rate)
        silence = max(abs(material.settled_mean(q, rate)) for q in quiet)
        out[rate] = (worst, silence)
        print("%-7d %-22.5f %-22s %.6f" % (rate, worst, label, silence))
    return out


def main(argv=None):
    ap = argparse.ArgumentParser(description="network stage against the circuit, at several rates")
    ap.add_argument("--document", default=export.DOC_PATH)
    ap.add_argument("--network-command", default=None,
                    help="filter program: float32 stdin -> stdout, --rate HZ --sustain S")
    ap.add_argument("--seconds", type=float, default=20.0, help="per held-out set")
    ap.add_argument("--quick", action="store_true", help="10 s per set (the sets the training log reports)")
    ap.add_argument("--rates", default=",".join(str(r) for r in RATES))
    ap.add_argument("--sets", default=",".join(material.HELD_OUT),
                    help="held-out sets to measure (%s)" % ", ".join(material.HELD_OUT))
    ap.add_argument("--no-tones", action="store_true", help="ESR tables only: no aliasing or offsets")
    ap.add_argument("--wav-dir", default="/tmp/vask_eval")
    args = ap.parse_args(argv)
    torch.set_num_threads(1)
    seconds = 10.0 if args.quick else args.seconds
    # The same window in --quick: the off-harmonic figure depends on it (at
    # 48 kHz the aliases of 3001 Hz land 16 Hz from its harmonics).
    window = 16384
    rates = [int(r) for r in args.rates.split(",")]
    net = CommandNetwork(args.network_command) if args.network_command else TorchNetwork(args.document)
    if args.wav_dir:
        os.makedirs(args.wav_dir, exist_ok=True)
    t0 = time.time()
    esr_tables(net, seconds, rates, args.wav_dir, args.sets.split(","))
    if not args.no_tones:
        tone_table(net, window)
        dc_table(net)
    print("\n(%.0f s%s)" % (time.time() - t0, "; WAVs in " + args.wav_dir if args.wav_dir else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
