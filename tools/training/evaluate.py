"""Held-out accuracy of the exported model document against the circuit.

    /usr/bin/python3 tools/training/evaluate.py [--document resources/vasker_model.json]

Prints plain ESR (no pre-emphasis) per Sustain on test-seed material and
writes circuit/model WAV pairs to /tmp/vask_eval for listening.
"""

import argparse
import os
import sys
import wave

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import circuit  # noqa: E402
import dataset  # noqa: E402
import export  # noqa: E402

GRID = (0.0, 0.25, 0.5, 0.75, 1.0)
# Circuit and network both start from rest, so the very first samples count.
WARMUP = 0


def write_wav(path, audio):
    pcm = (np.clip(audio, -1.0, 1.0) * 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(dataset.FS)
        w.writeframes(pcm.tobytes())


def model_output(weights, segs, sustain):
    rec, lin = export.reference_net(weights)
    cond = np.full(segs.shape, sustain, dtype=np.float32)
    x = torch.from_numpy(np.stack([segs.astype(np.float32), cond], axis=-1))
    outs, state = [], None
    with torch.no_grad():
        for i in range(0, x.shape[1], 8192):
            h, state = rec(x[:, i:i + 8192], state)
            outs.append((lin(h) + x[:, i:i + 8192, :1])[..., 0])
    return torch.cat(outs, dim=1).numpy().astype(np.float64)


def esr(pred, target):
    return float(np.sum((target - pred) ** 2) / (np.sum(target ** 2) + 1e-12))


def main(argv=None):
    ap = argparse.ArgumentParser(description="held-out ESR of the model document")
    ap.add_argument("--document", default=export.DOC_PATH)
    ap.add_argument("--seconds", type=float, default=20.0)
    ap.add_argument("--wav-dir", default="/tmp/vask_eval")
    args = ap.parse_args(argv)
    torch.set_num_threads(1)

    weights = export.read_document(args.document)
    audio = dataset.performance(dataset.TEST_SEED, args.seconds)
    # Short segments, all Sustains in one batch: the circuit's cost is its
    # per-sample loop, so this is what keeps the evaluation quick.
    segs = dataset.segments(audio, 2 * dataset.FS).astype(np.float64)
    os.makedirs(args.wav_dir, exist_ok=True)
    write_wav(os.path.join(args.wav_dir, "input.wav"), segs.reshape(-1))
    sustain = np.repeat(GRID, len(segs))
    targets = circuit.render(np.tile(segs, (len(GRID), 1)), sustain)
    print("%-8s %-10s %-10s" % ("sustain", "ESR", "ESR(dB)"))
    results = {}
    for i, s in enumerate(GRID):
        target = targets[i * len(segs):(i + 1) * len(segs)]
        pred = model_output(weights, segs, s)
        e = esr(pred[:, WARMUP:], target[:, WARMUP:])
        results[s] = e
        print("%-8.2f %-10.4f %-10.1f" % (s, e, 10 * np.log10(e)))
        if s in (0.0, 0.5, 1.0):
            tag = "s%03d" % int(round(s * 100))
            write_wav(os.path.join(args.wav_dir, tag + "_circuit.wav"), target.reshape(-1))
            write_wav(os.path.join(args.wav_dir, tag + "_model.wav"), pred.reshape(-1))
    print("mean ESR %.4f; WAVs in %s" % (np.mean(list(results.values())), args.wav_dir))
    return 0


if __name__ == "__main__":
    sys.exit(main())
