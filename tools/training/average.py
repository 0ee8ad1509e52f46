"""Average the weights of several checkpoints of one run, and validate them.

    /usr/bin/python3 tools/training/average.py OUT.pt A.pt B.pt ... [--validate]

At a constant learning rate Adam keeps the weights moving around a valley
from update to update; the mean of the weights from the later part of a run
(the latest.pt files written every few minutes) lies nearer its floor than
any one of them. --validate prints the validation loss of the mean (train.validate, the
training's own figure, on the cached sets; the training log has the same
figure for the checkpoints it validated), so the choice is made on
validation material, not on the held-out sets.
"""

import argparse
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import antialias  # noqa: E402
import dataset  # noqa: E402
import guitar  # noqa: E402
import train  # noqa: E402


def average(states):
    return {k: sum(s[k].double() for s in states).div(len(states)).to(states[0][k].dtype)
            for k in states[0]}


def validation_sets(cache_dir, seconds=8.0, seg_len=88200):
    """The validation sets of a default train.py run (from its cache)."""
    sets = {
        "strings": train.render_set(dataset.VAL_SEED, seconds, seg_len, 0, cache_dir, drop_silent=False),
        "guitar": train.render_set(guitar.VAL_SEED_BASE, None, seg_len, 0, cache_dir, drop_silent=False,
                                   takes=guitar.validation_takes(seconds / 3)),
        "varied": train.render_varied(dataset.VARIED_VAL_SEED, seconds / 2 + 0.5, seg_len, 0, cache_dir,
                                      guitar.varied_validation_takes()),
    }
    vals = {}
    for name, v in sets.items():
        keep = np.isclose(v[1][:, 0], v[1][:, -1])
        vals[name] = tuple(a[keep] for a in v)
    steady = train.render_steady(4005, 10, seg_len, cache_dir)
    sines = antialias.sine_set(antialias.VAL_SEED, 64, cache_dir)
    return vals, steady, sines


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("out")
    ap.add_argument("checkpoints", nargs="+")
    ap.add_argument("--validate", action="store_true")
    ap.add_argument("--cache-dir", default=os.path.join(HERE, "cache"))
    args = ap.parse_args(argv)
    torch.set_num_threads(1)
    loaded = [torch.load(p) for p in args.checkpoints]
    states = [c["model"] if "model" in c else c for c in loaded]
    steps = [c.get("step") for c in loaded]
    mean = average(states)
    torch.save({"model": mean, "step": max(s or 0 for s in steps), "averaged": steps,
                "loss_version": train.LOSS_VERSION}, args.out)
    print("averaged steps %s -> %s" % (steps, args.out))
    if args.validate:
        vals, steady, sines = validation_sets(args.cache_dir)
        model = train.FuzzNet()
        model.load_state_dict(mean)
        loss, per = train.validate(model, vals, steady, 0, sines)
        print("mean: val %.5f alias-db %.1f" % (loss, per["alias_db"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
