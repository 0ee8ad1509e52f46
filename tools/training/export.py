"""Export the trained network as the plug-in's model document, plus fixtures.

    /usr/bin/python3 tools/training/export.py            # document + fixtures
    /usr/bin/python3 tools/training/export.py --fixtures-only

The document is one line without a trailing newline; every number is a
float32 value written as the repr of the equal double, so narrowing to float
on load is exact. The fixtures are computed from the weights read back from
the written document, so they always match what ships.
"""

import argparse
import json
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)

import dataset  # noqa: E402

TENSORS = (
    ("rec.weight_ih_l0", (128, 2)),
    ("rec.weight_hh_l0", (128, 32)),
    ("rec.bias_ih_l0", (128,)),
    ("rec.bias_hh_l0", (128,)),
    ("lin.weight", (1, 32)),
    ("lin.bias", (1,)),
)
MODEL_DATA = {
    "model": "SimpleRNN", "input_size": 2, "skip": 1, "output_size": 1,
    "unit_type": "LSTM", "num_layers": 1, "hidden_size": 32, "bias_fl": True,
    "sample_rate": 44100,
}
INITIAL_CONDITION = 0.5
DOC_PATH = os.path.join(REPO, "resources", "vasker_model.json")
FIXTURE_DIR = os.path.join(REPO, "tests", "fixtures")


def _f32_list(a):
    """Nested lists of doubles equal to the float32 values (json writes repr)."""
    return np.asarray(a, dtype=np.float32).astype(np.float64).tolist()


def document_text(state_dict):
    sd = {}
    for name, shape in TENSORS:
        t = state_dict[name].detach().cpu().numpy() if hasattr(state_dict[name], "detach") \
            else np.asarray(state_dict[name])
        if t.shape != shape:
            raise ValueError("%s has shape %s, expected %s" % (name, t.shape, shape))
        sd[name] = _f32_list(t)
    doc = {"model_data": MODEL_DATA, "state_dict": sd}
    text = json.dumps(doc, separators=(", ", ": "), allow_nan=False)
    assert "\n" not in text
    return text


def write_document(state_dict, path=DOC_PATH):
    text = document_text(state_dict)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="ascii", newline="") as f:
        f.write(text)
    return text


def read_document(path=DOC_PATH):
    """The six tensors of a document as float32 arrays."""
    with open(path, encoding="ascii") as f:
        doc = json.load(f)
    return {name: np.asarray(doc["state_dict"][name], dtype=np.float32)
            for name, _ in TENSORS}


def conditioning(blocks, last=INITIAL_CONDITION):
    """Per-sample conditioning values of a block sequence, as the engine ramps them.

    Per block (n, v): n <= 0 only takes v over; otherwise, if v differs from
    the last value (NaN counts as different) the block ramps in float32 steps
    of (v - last) / n and reaches v on its last sample.
    """
    f32 = np.float32
    last = f32(last)
    out = []
    for n, v in blocks:
        v = f32(v)
        n = int(n)
        if n > 0:
            ramping = not (v == last)
            if ramping:
                step = f32(f32(v - last) / f32(n))
                for k in range(n):
                    out.append(f32(f32(f32(k + 1) * step) + last))
            else:
                out.extend([v] * n)
        last = v
    return np.asarray(out, dtype=np.float32)


def reference_net(weights):
    """nn.LSTM + nn.Linear in float32 carrying the given tensors."""
    rec = torch.nn.LSTM(2, 32, batch_first=True)
    lin = torch.nn.Linear(32, 1)
    with torch.no_grad():
        rec.weight_ih_l0.copy_(torch.from_numpy(weights["rec.weight_ih_l0"]))
        rec.weight_hh_l0.copy_(torch.from_numpy(weights["rec.weight_hh_l0"]))
        rec.bias_ih_l0.copy_(torch.from_numpy(weights["rec.bias_ih_l0"]))
        rec.bias_hh_l0.copy_(torch.from_numpy(weights["rec.bias_hh_l0"]))
        lin.weight.copy_(torch.from_numpy(weights["lin.weight"]))
        lin.bias.copy_(torch.from_numpy(weights["lin.bias"]))
    return rec, lin


def run_reference(weights, audio, cond):
    """Output of the network (state from zero) over one continuous sequence."""
    rec, lin = reference_net(weights)
    audio = np.asarray(audio, dtype=np.float32)
    x = torch.from_numpy(np.stack([audio, cond], axis=-1)[None])
    with torch.no_grad():
        h, _ = rec(x)
        y = lin(h)[0, :, 0] + x[0, :, 0]
    return y.numpy().astype(np.float32)


def fixture_input(length=12000, offset_seconds=3.0):
    """Held-out guitar-like material, taken where something is playing."""
    audio = dataset.performance(dataset.TEST_SEED, 20.0)
    start = int(offset_seconds * dataset.FS)
    # Step forward to a loud enough stretch so the fixture exercises the fuzz.
    while np.max(np.abs(audio[start:start + length])) < 0.2 and start + length < len(audio):
        start += length // 4
    return audio[start:start + length].astype(np.float32)


def ramp_blocks():
    values = [0.5, 0.5, 0.25, 0.25, 0.25, 0.0, 0.0, 0.5, 0.5, 1.0, 1.0, 1.0,
              0.5, 0.5, 0.75, 0.75, 0.1, 0.1, 0.9, 0.9, 1.0, 0.6, 0.6]
    blocks = [[512, v] for v in values]
    # A zero-length block takes a value over without a ramp of its own.
    blocks.insert(14, [0, 0.3])
    blocks.append([224, 0.3])
    return blocks


def fixture_doc(weights, blocks, audio):
    cond = conditioning(blocks)
    assert len(cond) == len(audio)
    expected = run_reference(weights, audio, cond)
    return {"blocks": [[int(n), float(np.float32(v))] for n, v in blocks],
            "input": _f32_list(audio), "expected": _f32_list(expected)}


def write_fixtures(doc_path=DOC_PATH, out_dir=FIXTURE_DIR):
    weights = read_document(doc_path)
    audio = fixture_input()
    fixtures = {
        "lstm_constant.json": ([[0, 0.8], [12000, 0.8]], audio),
        "lstm_ramp.json": (ramp_blocks(), None),
    }
    os.makedirs(out_dir, exist_ok=True)
    written = []
    for name, (blocks, a) in fixtures.items():
        if a is None:
            a = audio[:sum(max(int(n), 0) for n, _ in blocks)]
        text = json.dumps(fixture_doc(weights, blocks, a), separators=(", ", ": "))
        path = os.path.join(out_dir, name)
        with open(path, "w", encoding="ascii", newline="") as f:
            f.write(text + "\n")
        written.append(path)
    return written


def load_checkpoint_state(path):
    ck = torch.load(path)
    return ck["model"] if "model" in ck else ck


def main(argv=None):
    ap = argparse.ArgumentParser(description="write the model document and engine fixtures")
    ap.add_argument("--checkpoint", default=os.path.join(HERE, "checkpoints", "best.pt"))
    ap.add_argument("--output", default=DOC_PATH)
    ap.add_argument("--fixture-dir", default=FIXTURE_DIR)
    ap.add_argument("--fixtures-only", action="store_true",
                    help="only recompute the fixtures from the existing document")
    args = ap.parse_args(argv)
    torch.set_num_threads(1)
    if not args.fixtures_only:
        text = write_document(load_checkpoint_state(args.checkpoint), args.output)
        print("wrote %s (%d bytes)" % (args.output, len(text)))
    for path in write_fixtures(args.output, args.fixture_dir):
        print("wrote %s" % path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
