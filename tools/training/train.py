"""Train the conditioned LSTM that imitates the reference fuzz circuit.

Reproducible run (from the repository root):

    nice -n 19 /usr/bin/python3 tools/training/train.py --resume \
        --init tools/training/checkpoints/v7.pt

--resume continues from checkpoints/latest.pt when it exists and was trained
on the current loss; otherwise the run starts over from the weights named by
--init (or from scratch without it). --smoke runs a few steps on a few
seconds of audio in a temporary directory and exits.

Material: synthesized strings (dataset.py), sampled guitars (guitar.py), also
with the tone rolled off, steady tones and silent rows. Model: nn.LSTM(2, 32)
+ nn.Linear(32, 1), output = linear + input sample, between the pedal's fixed
couplings (coupling.py: input and interstage ahead, output after); per-sample
inputs (audio, sustain). Loss: plain ESR plus ESR after a 1 - 0.85 z^-1
pre-emphasis, each row weighted by the inverse of the output power expected at
its Sustain, plus a per-segment DC term, offset terms on steady tones and
silence, truncated back-propagation through time over segments (optionally
after a warm-up that carries no loss). Every few updates also the
anti-aliasing term (antialias.py): settled sines against the circuit's
harmonics alone, with the energy the network folds back weighed extra.
"""

import argparse
import hashlib
import json
import os
import random
import shutil
import sys
import tempfile
import time

import numpy as np
import torch
from torch import nn

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import antialias  # noqa: E402
import augment  # noqa: E402
import circuit  # noqa: E402
import coupling  # noqa: E402
import dataset  # noqa: E402
import guitar  # noqa: E402
import material  # noqa: E402
import twice_rate  # noqa: E402

SUSTAIN_GRID = (0.0, 0.25, 0.5, 0.75, 1.0)
PRE_EMPHASIS = 0.85
PLAIN_WEIGHT = 1.0
DC_WEIGHT = 1.0
# Extra weight of a row's pre-emphasised error, growing with its Sustain as
# s^2 (--high-sustain-emphasis): at full Sustain both clippers switch on
# every note and the error sits in the high end, where the pre-emphasised
# ESR was the worst figure left.
HIGH_SUSTAIN_EMPHASIS = 2.0
# Rows at or above this Sustain count as high for --high-sustain-share
# (--high-sustain-from).
HIGH_SUSTAIN = 0.75
# Bumped whenever the loss changes, so "best" is not compared across losses.
LOSS_VERSION = 13
# Silent rows added to every batch, and the weight of their output power:
# neither the ESR nor the DC term cares enough about a small offset or a
# start-up thump when there is nothing to play, but a listener does.
SILENT_ROWS = 4
SILENCE_WEIGHT = 10.0
# Held steady tones added to every batch. On them, and on the silent rows,
# the mean error of each chunk is weighted in absolute terms: an offset of
# 0.005 under a loud note or 0.0005 in silence should cost about as much as
# the ESR the network reaches elsewhere.
STEADY_ROWS = 4
STEADY_DC_WEIGHT = 50.0
SILENCE_DC_WEIGHT = 1000.0
# The anti-aliasing term: its weight against the rest of the loss, the extra
# weight of the energy off the harmonics within it, and how often it is
# added (every ALIAS_EVERY updates, on ALIAS_BATCH sines).
ALIAS_WEIGHT = 2.0
ALIAS_OFF_WEIGHT = 100.0
ALIAS_EVERY = 2
ALIAS_BATCH = 8
# With --alias-db-weight, each sine's energy off the harmonics also counts in
# dB above this floor (relative to the sine's target): the energy term alone
# stops caring once the loudest aliases are down, while a network run at one
# step per sample has to bring every sine's aliases down by about as many dB.
ALIAS_DB_FLOOR = 1e-8


class FuzzNet(nn.Module):
    """The fixed front end (not exported), the network (exported), then the
    output coupling (not exported); see coupling.py."""

    def __init__(self, hidden=32, judged_at_twice_the_rate=False, sines_at_twice_the_rate=True):
        super().__init__()
        # Whether run_model gives the output as the plug-in makes it
        # (twice_rate.py) rather than the network's at the training rate.
        self.judged_at_twice_the_rate = judged_at_twice_the_rate
        # Whether the anti-aliasing term judges the network run at twice the
        # training rate (antialias.at_twice_the_rate) or at the training rate,
        # one step per sample, where everything above its Nyquist folds back.
        self.sines_at_twice_the_rate = sines_at_twice_the_rate
        self.front = coupling.FrontEnd()
        self.rec = nn.LSTM(2, hidden, batch_first=True)
        self.lin = nn.Linear(hidden, 1)
        self.coupling = coupling.Coupling(rc=coupling.OUTPUT)

    def forward(self, x, state=None):
        """x: (batch, time, 2) = (audio, sustain). Returns (y, state)."""
        front_state, rec_state, out_state = state if state is not None else (None, None, None)
        audio, front_state = self.front(x[..., 0], x[..., 1], front_state)
        x = torch.stack([audio, x[..., 1]], dim=-1)
        h, rec_state = self.rec(x, rec_state)
        y, out_state = self.coupling((self.lin(h) + x[..., :1])[..., 0], out_state)
        return y[..., None], (front_state, rec_state, out_state)


def detach_state(state):
    return tuple(detach_state(t) if isinstance(t, tuple) else t.detach() for t in state)


def pre_emphasis(y):
    return y[:, 1:] - PRE_EMPHASIS * y[:, :-1]


def esr(pred, target, eps=1e-8, weights=None):
    """Error energy over target energy; `weights` (one per row) scale each row's share."""
    err, ref = (target - pred) ** 2, target ** 2
    if weights is not None:
        err, ref = err * weights[:, None], ref * weights[:, None]
    return torch.sum(err) / (torch.sum(ref) + eps)


def loss_fn(pred, target, weights=None, emphasis_weights=None):
    """Plain plus pre-emphasised ESR, plus a per-segment DC term.

    The pre-emphasis weighs 100 Hz at 0.15 of 10 kHz; alone it let the
    switching edges of loud low notes land early or late, which the plain
    ESR counts in full. The DC term is taken per segment; a batch-wide mean
    would let offsets of opposite sign cancel. `weights`: see sustain_weights;
    `emphasis_weights`, when given, replace them in the pre-emphasised term.
    """
    e = esr(pre_emphasis(pred), pre_emphasis(target),
            weights=weights if emphasis_weights is None else emphasis_weights) \
        + PLAIN_WEIGHT * esr(pred, target, weights=weights)
    dc = torch.mean(torch.mean(target - pred, dim=1) ** 2) / (torch.mean(target ** 2) + 1e-8)
    return e + DC_WEIGHT * dc


def output_power_by_sustain(s, y):
    """Mean target power of the rows nearest to each grid Sustain (s, y: rows x time)."""
    nearest = np.abs(np.mean(s, axis=1)[:, None] - np.asarray(SUSTAIN_GRID)[None, :]).argmin(1)
    return np.array([np.mean(y[nearest == i] ** 2) if np.any(nearest == i) else np.nan
                     for i in range(len(SUSTAIN_GRID))])


def sustain_weights(s, power):
    """Per-row weights 1 / (output power expected at the row's Sustain).

    The pedal is about five times louder at Sustain 1 than at 0, so in one
    batch-wide ESR the low-Sustain rows counted a fifth as much, and were
    learned worst; the accuracy that matters is the ESR at each setting.
    """
    ok = np.isfinite(power)
    expected = np.interp(np.mean(s, axis=1), np.asarray(SUSTAIN_GRID)[ok], power[ok])
    return torch.from_numpy((1.0 / expected).astype(np.float32))


def chunk_offset(err):
    """Mean over rows of the squared mean of each row: the offset's power."""
    return torch.mean(torch.mean(err, dim=1) ** 2)


def silence_loss(pred_silent, target):
    """Output power on silent input relative to the power of the real targets."""
    return torch.mean(pred_silent ** 2) / (torch.mean(target ** 2) + 1e-8)


# ---------------------------------------------------------------- data

def _sustain_versions(rng, n_seg, length, n_random, sparse=False):
    """Per segment: the fixed grid, `n_random` random constants and one ramp.

    sparse: one grid value per segment (taking turns) instead of all five,
    which renders in less than half the time.
    """
    versions = []
    if sparse:
        grid = np.asarray(SUSTAIN_GRID)
        versions.append(grid[np.arange(n_seg) % len(grid)][:, None])
    else:
        for s in SUSTAIN_GRID:
            versions.append(np.full((n_seg, 1), s))
    for _ in range(n_random):
        versions.append(rng.uniform(0, 1, (n_seg, 1)))
    a = rng.uniform(0, 1, (n_seg, 1))
    b = rng.uniform(0, 1, (n_seg, 1))
    ramp = np.linspace(0, 1, length)[None, :]
    versions.append(a + (b - a) * ramp)
    return versions


def _render_targets(x, s, chunk):
    y = np.empty_like(x)
    for i in range(0, len(x), chunk):
        y[i:i + chunk] = circuit.render(x[i:i + chunk], s[i:i + chunk])
    return y


def render_jobs(jobs, log=print, chunk=768):
    """Renders deferred sets of equal segment length in one batch, then saves them.

    The circuit's cost is its per-sample loop, nearly the same for 20 rows
    as for 100, so small sets (validation, held-out) are rendered together.
    jobs: (x, s, save) with save(y) writing the cache.
    """
    by_len = {}
    for job in jobs:
        by_len.setdefault(job[0].shape[1], []).append(job)
    for length, group in by_len.items():
        t0 = time.time()
        x = np.concatenate([np.asarray(j[0], np.float64) for j in group])
        s = np.concatenate([np.broadcast_to(j[1], j[0].shape) for j in group])
        y = _render_targets(x, s, chunk)
        at = 0
        for j in group:
            j[2](y[at:at + len(j[0])])
            at += len(j[0])
        log("rendered %d sets, %d segments x %d samples together in %.1f s"
            % (len(group), len(x), length, time.time() - t0))


def _cached_set(prefix, key, cache_dir):
    """The cache file for a set's key (None without a cache), and the set's
    (x, s, y) when it is already there."""
    if not cache_dir:
        return None, None
    path = os.path.join(cache_dir, prefix + hashlib.sha1(key.encode()).hexdigest()[:12] + ".npz")
    if not os.path.exists(path):
        return path, None
    d = np.load(path)
    return path, (d["x"], d["s"], d["y"])


def _cache_saver(x, s, path, cache_dir):
    """Returns save(y): the float32 (x, s, y) triple, written to the cache when there is one."""
    def save(y):
        arrays = tuple(a.astype(np.float32) for a in (x, s, y))
        if path:
            os.makedirs(cache_dir, exist_ok=True)
            np.savez(path + ".tmp.npz", x=arrays[0], s=arrays[1], y=arrays[2])
            os.replace(path + ".tmp.npz", path)
        return arrays
    return save


def render_set(seed, seconds, seg_len, n_random, cache_dir, log=print, chunk=768,
               takes=None, drop_silent=True, sparse=False, defer=None, mellow=False):
    """(inputs, sustain, targets) float32 arrays, cached on disk by parameters.

    Synthesized strings of `seed`, or, with `takes`, the sampled guitar takes
    (guitar.py) joined end to end; mellow: with the tone rolled off.
    """
    key = [seed, seconds, seg_len, n_random, SUSTAIN_GRID, circuit.OVERSAMPLE, "v2", drop_silent]
    if sparse:
        key.append("sparse")
    if takes is not None:
        key += ["guitar-v1", [list(t) for t in takes]]
    if mellow:
        key.append("mellow")
    path, cached = _cached_set("set_", json.dumps(key), cache_dir)
    if cached:
        return cached
    t0 = time.time()
    if takes is None:
        audio = dataset.performance(seed, seconds)
    else:
        audio = guitar.material(takes, cache_dir, mellow)
    segs = dataset.segments(audio, seg_len).astype(np.float64)
    # Near-silent segments teach nothing the silent rows do not.
    if drop_silent:
        segs = segs[np.max(np.abs(segs), axis=1) > 1e-3]
    label = "seed %d%s" % (seed, "" if takes is None else ", guitar")
    return _render_rows(segs, seed, n_random, sparse, path, cache_dir, defer, log, chunk, label, t0)


def render_varied(seed, seconds, seg_len, n_random, cache_dir, takes, log=print, chunk=768,
                  sparse=False, defer=None):
    """Guitars beyond the samplers' (augment.py), cached like render_set.

    The sampled takes and `seconds` of synthesized strings on other guitars
    (dataset.voice), every segment through its own pickup, tilt, level and
    playing noise."""
    key = json.dumps(["varied-v1", seed, seconds, seg_len, n_random, SUSTAIN_GRID,
                      circuit.OVERSAMPLE, sparse, [list(t) for t in takes]])
    path, cached = _cached_set("varied_", key, cache_dir)
    if cached:
        return cached
    t0 = time.time()
    sources = [guitar.take_audio(t, cache_dir) for t in takes]
    sources.append(dataset.performance(seed, seconds, voices=True))
    segs = augment.varied_segments(sources, seed + 1, seg_len).astype(np.float64)
    return _render_rows(segs, seed, n_random, sparse, path, cache_dir, defer, log, chunk,
                        "seed %d, varied guitars" % seed, t0)


def _render_rows(segs, seed, n_random, sparse, path, cache_dir, defer, log, chunk, label, t0):
    """Each segment at its Sustain versions, rendered by the circuit (or deferred)."""
    seg_len = segs.shape[1]
    rng = np.random.default_rng(seed + 17)
    versions = _sustain_versions(rng, len(segs), seg_len, n_random, sparse)
    xs, ss = [], []
    for v in versions:
        xs.append(segs)
        ss.append(np.broadcast_to(v, segs.shape))
    x = np.concatenate(xs)
    s = np.concatenate(ss)

    save = _cache_saver(x, s, path, cache_dir)

    if defer is not None and path:
        defer.append((x, s, save))
        return None
    out = save(_render_targets(x, s, chunk))
    log("rendered %d segments x %d samples (%s) in %.1f s" % (len(x), seg_len, label, time.time() - t0))
    return out


def render_steady(seed, rows, seg_len, cache_dir, log=print, chunk=768, defer=None):
    """Steady tones (dataset.steady_tones) at random constant Sustains, cached."""
    key = json.dumps(["steady-v1", seed, rows, seg_len, circuit.OVERSAMPLE])
    path, cached = _cached_set("steady_", key, cache_dir)
    if cached:
        return cached
    t0 = time.time()
    x = dataset.steady_tones(seed, rows, seg_len).astype(np.float64)
    rng = np.random.default_rng(seed + 17)
    s = np.repeat(rng.uniform(0, 1, (rows, 1)), seg_len, 1)
    k = min(rows, len(SUSTAIN_GRID))
    s[:k, :] = np.asarray(SUSTAIN_GRID[:k])[:, None]

    save = _cache_saver(x, s, path, cache_dir)

    if defer is not None and path:
        defer.append((x, s, save))
        return None
    out = save(_render_targets(x, s, chunk))
    log("rendered %d steady tones x %d samples in %.1f s" % (rows, seg_len, time.time() - t0))
    return out


# ---------------------------------------------------------------- training

def _inputs(x, s):
    return torch.from_numpy(np.stack([x, s], axis=-1))


def run_model(model, x, s, chunk=8192):
    """Model output for (batch, time) audio and sustain, state carried over
    chunks; as the plug-in makes it if the model is judged so."""
    if model.judged_at_twice_the_rate:
        return twice_rate.combine_whole(_run_network(model, x, s, chunk),
                                        _run_network(model, twice_rate.half_sample_later(x), s, chunk))
    return _run_network(model, x, s, chunk)


def _run_network(model, x, s, chunk):
    inp = _inputs(np.asarray(x, np.float32), np.asarray(s, np.float32))
    outs, state = [], None
    with torch.no_grad():
        for i in range(0, inp.shape[1], chunk):
            y, state = model(inp[:, i:i + chunk], state)
            outs.append(y[..., 0])
    return torch.cat(outs, dim=1)


def _chunked_offset(err, chunk):
    n = err.shape[1] // chunk * chunk
    return float(torch.mean(torch.mean(err[:, :n].reshape(err.shape[0], -1, chunk), dim=2) ** 2))


def validate(model, vals, steady, warmup, sines=None, chunk=1024, silence_from=0):
    """Validation loss over several sets, plain ESR per grid Sustain of each.

    vals: {name: (x, s, y)} at constant grid Sustains; steady: (x, s, y).
    The loss is the training loss on every part, including silence and the
    offset terms, so "best" follows what training optimises.
    """
    out = {}
    total = 0.0
    model.eval()
    for name, (x, s, y) in vals.items():
        pred = run_model(model, x, s)[:, warmup:]
        tgt = torch.from_numpy(y)[:, warmup:]
        sus = s[:, 0]
        part = 0.0
        for g in SUSTAIN_GRID:
            idx = torch.from_numpy(np.nonzero(np.isclose(sus, g) & np.isclose(s[:, -1], g))[0])
            p, t = pred[idx], tgt[idx]
            out[(name, g)] = float(esr(p, t))
            part += float(loss_fn(p, t))
        total += part / len(SUSTAIN_GRID)
    x, s, y = steady
    pred = run_model(model, x, s)
    tgt = torch.from_numpy(y)
    total += STEADY_DC_WEIGHT * _chunked_offset(tgt - pred, chunk)
    # Offset on the settled second half of each steady tone.
    half = x.shape[1] // 2
    out["steady_dc"] = float(torch.max(torch.abs(torch.mean((pred - tgt)[:, half:], dim=1))))
    # Silence from rest at every grid Sustain: start-up thump and offset.
    zeros = np.zeros((len(SUSTAIN_GRID), 16384), np.float32)
    quiet = run_model(model, zeros, np.repeat(np.float32(SUSTAIN_GRID)[:, None], 16384, 1))
    # Counted from where training counts the silent rows (--silence-from).
    counted = quiet[:, min(silence_from, quiet.shape[1] - chunk):]
    ref = torch.from_numpy(next(iter(vals.values()))[2])
    total += SILENCE_WEIGHT * float(silence_loss(counted, ref))
    total += SILENCE_DC_WEIGHT * _chunked_offset(counted, chunk)
    out["silence_peak"] = float(torch.max(torch.abs(quiet)))
    out["silence_dc"] = float(torch.max(torch.abs(torch.mean(quiet[:, 8192:], dim=1))))
    model.train()
    if sines is not None:
        loss, out["alias_db"] = alias_report(model, sines)
        total += ALIAS_WEIGHT * loss
    return total, out


def alias_rows(model, sines, rows):
    """Output, as the plug-in makes it (at twice the training rate unless the
    model's sines are judged at the training rate), on the settled windows of
    sine rows (x, s, target, bins, x_half)[rows].

    The settling part runs without gradients: only the window is judged."""
    x, s, target, _, x_half = sines
    settle = x.shape[1] - target.shape[1]
    sustain = np.repeat(s[rows][:, None], x.shape[1], 1)
    halves = []
    for signal in ((x, x_half) if model.sines_at_twice_the_rate else (x,)):
        inp = _inputs(signal[rows], sustain)
        with torch.no_grad():
            _, state = model(inp[:, :settle])
        pred, _ = model(inp[:, settle:], state)
        halves.append(pred[..., 0])
    return antialias.at_twice_the_rate(*halves) if model.sines_at_twice_the_rate else halves[0]


def alias_loss(model, sines, rows, off_weight, db_weight=0.0):
    target, bins = sines[2], sines[3]
    pred = alias_rows(model, sines, rows)
    mask = torch.from_numpy(antialias.harmonic_mask(bins[rows], target.shape[1]))
    loss = antialias.window_loss(pred, torch.from_numpy(target[rows]), mask, off_weight)
    if db_weight > 0:
        loss = loss + db_weight * antialias.off_harmonic_decades(pred, torch.from_numpy(target[rows]), mask,
                                                                 ALIAS_DB_FLOOR)
    return loss


def alias_report(model, sines):
    """Validation loss on the sines, and the mean energy off the harmonics
    (dB of the total) of the rows at Sustain 1 above 1 kHz, network and target."""
    model.eval()
    rows = np.arange(len(sines[0]))
    with torch.no_grad():
        pred = alias_rows(model, sines, rows)
        s, target, bins = sines[1], sines[2], sines[3]
        mask = antialias.harmonic_mask(bins, target.shape[1])
        loss = float(antialias.window_loss(pred, torch.from_numpy(target), torch.from_numpy(mask),
                                           ALIAS_OFF_WEIGHT))
    high = (s > 0.99) & (bins * antialias.FS / target.shape[1] > 1000)
    if not np.any(high):
        high[:] = True
    db = antialias.off_harmonic_db(pred.numpy()[high], mask[high])
    model.train()
    return loss, float(np.mean(db))


def held_out_report(model, sets):
    """Plain / pre-emphasised ESR per grid Sustain on the held-out sets, one line each."""
    lines = []
    model.eval()
    for name, (x, y) in sets.items():
        parts = []
        for i, g in enumerate(SUSTAIN_GRID):
            pred = run_model(model, x, np.full(x.shape, g, np.float32)).numpy()
            plain, pre = material.esr_pair(pred, y[i])
            parts.append("%.2f:%.4f/%.4f" % (g, plain, pre))
        lines.append("held-out %s plain/pre-emph esr[%s]" % (name, " ".join(parts)))
    model.train()
    return lines


def scheduled_lr(step, args):
    """The learning rate for update `step`, or None where the plateau rule sets it.

    A linear warm-up over args.lr_warmup updates, then either the plateau
    rule's rate or a half cosine from args.lr down to args.min_lr at
    args.max_steps: a run that ends at a low rate settles into its valley
    instead of stopping wherever the last halving left it.
    """
    if step < args.lr_warmup:
        return args.lr * (step + 1) / args.lr_warmup
    if args.schedule != "cosine":
        return None
    done = min((step - args.lr_warmup) / max(args.max_steps - args.lr_warmup, 1), 1.0)
    return args.min_lr + (args.lr - args.min_lr) * 0.5 * (1.0 + np.cos(np.pi * done))


def update_mean(averaged, model, decay):
    """averaged <- decay * averaged + (1 - decay) * model, parameter by parameter.

    Adam keeps the weights moving about the floor of a valley; their running
    mean lies nearer it than any one update's."""
    with torch.no_grad():
        for a, w in zip(averaged.parameters(), model.parameters()):
            a.mul_(decay).add_(w, alpha=1.0 - decay)


def draw_rows(rng, count, n, high, high_share):
    """n sorted row indices of `count`, drawn without replacement; with high_share > 0,
    that share of them from `high` (the rows at high Sustain) and the rest from the others."""
    if high_share <= 0 or len(high) == 0 or len(high) == count:
        return np.sort(rng.choice(count, size=n, replace=False))
    low = np.setdiff1d(np.arange(count), high)
    n_high = min(int(round(high_share * n)), len(high))
    n_low = min(n - n_high, len(low))
    return np.sort(np.concatenate([rng.choice(high, size=n_high, replace=False),
                                   rng.choice(low, size=n_low, replace=False)]))


def save_checkpoint(path, **state):
    tmp = path + ".tmp"
    torch.save(state, tmp)
    os.replace(tmp, path)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--smoke", action="store_true", help="few steps on a few seconds, then exit")
    ap.add_argument("--resume", action="store_true", help="continue from latest.pt if present")
    ap.add_argument("--init", default=None,
                    help="weights to start a new run from (fine-tuning) when there is "
                         "no latest.pt of the current loss to resume")
    ap.add_argument("--ckpt-dir", default=os.path.join(HERE, "checkpoints"))
    ap.add_argument("--cache-dir", default=os.path.join(HERE, "cache"))
    ap.add_argument("--log", default=None, help="log file (default: <ckpt-dir>/train.log)")
    ap.add_argument("--seed", type=int, default=1234)
    ap.add_argument("--train-seconds", type=float, default=60.0,
                    help="synthesized strings for training")
    ap.add_argument("--guitar-seconds", type=float, default=8.0,
                    help="sampled guitar per training take (12 takes)")
    ap.add_argument("--val-seconds", type=float, default=8.0)
    ap.add_argument("--held-out-seconds", type=float, default=10.0)
    ap.add_argument("--steady-rows", type=int, default=128)
    ap.add_argument("--sparse", type=int, default=1,
                    help="1: each training segment at one grid Sustain, not all five")
    ap.add_argument("--n-random", type=int, default=1, help="random sustain constants per segment")
    ap.add_argument("--seg-len", type=int, default=22050)
    ap.add_argument("--val-seg-len", type=int, default=88200)
    # Targets are rendered per segment from a circuit at rest, exactly like
    # the network's zero state, so no warm-up is needed; training from the
    # first sample also teaches a click-free start after a reset.
    ap.add_argument("--warmup", type=int, default=0)
    ap.add_argument("--tbptt", type=int, default=1024)
    ap.add_argument("--silence-from", type=int, default=0,
                    help="the silent rows count from this sample on: the plug-in starts its "
                         "networks at rest, so their start from the zero state is not heard")
    ap.add_argument("--batch", type=int, default=32)
    ap.add_argument("--guitar-share", type=float, default=0.7,
                    help="share of sampled guitar among the batch's played rows")
    ap.add_argument("--mellow-share", type=float, default=0.4,
                    help="share of the sampled guitar rows played with the tone rolled off")
    ap.add_argument("--varied-share", type=float, default=0.4,
                    help="share of varied guitars (augment.py) among the batch's played rows")
    ap.add_argument("--varied-seconds", type=float, default=40.0,
                    help="synthesized strings on other guitars, beside the varied sampled takes")
    # Fine-tuning: a fresh Adam at a high rate throws a trained model far off
    # before it settles (tried: 5e-4 without warm-up doubled every error;
    # 2e-4 after the warm-up did better than 1e-4).
    ap.add_argument("--high-sustain-emphasis", type=float, default=HIGH_SUSTAIN_EMPHASIS,
                    help="extra weight of the pre-emphasised error at Sustain s: 1 + this x s^2")
    ap.add_argument("--high-sustain-share", type=float, default=0.0,
                    help="share of each source's rows drawn from those at Sustain >= "
                         "--high-sustain-from (0: every row alike)")
    ap.add_argument("--high-sustain-from", type=float, default=HIGH_SUSTAIN)
    ap.add_argument("--lr", type=float, default=2e-4)
    ap.add_argument("--lr-warmup", type=int, default=100, help="updates of linear LR warm-up")
    ap.add_argument("--min-lr", type=float, default=2e-5)
    ap.add_argument("--max-steps", type=int, default=10 ** 9)
    ap.add_argument("--schedule", choices=("plateau", "cosine"), default="plateau",
                    help="plateau: halve the rate when validation stalls; cosine: from --lr "
                         "down to --min-lr at --max-steps (a run that ends annealed)")
    ap.add_argument("--ema", type=float, default=0.0,
                    help="decay of an exponential mean of the weights kept beside them "
                         "(e.g. 0.999); when set, validation, best.pt and the held-out "
                         "report use the mean")
    ap.add_argument("--twice-the-rate", action="store_true",
                    help="judge the output as the plug-in makes it at twice the training "
                         "rate (twice_rate.py), in training and validation alike")
    ap.add_argument("--one-step-per-sample", action="store_true",
                    help="judge the output as the plug-in makes it running the network at the "
                         "training rate, one step per host sample: the main loss on the network "
                         "alone (as without --twice-the-rate) and the anti-aliasing term too, "
                         "where without the option it takes the network at twice the rate")
    ap.add_argument("--alias-off-weight", type=float, default=ALIAS_OFF_WEIGHT,
                    help="weight of the energy off the harmonics within the anti-aliasing term "
                         "in training (validation keeps the default)")
    ap.add_argument("--alias-db-weight", type=float, default=0.0,
                    help="weight of each sine's energy off the harmonics in decades above %g of "
                         "its target's, within the anti-aliasing term in training" % ALIAS_DB_FLOOR)
    ap.add_argument("--alias-every", type=int, default=ALIAS_EVERY,
                    help="updates between anti-aliasing terms")
    ap.add_argument("--threads", type=int, default=1, help="torch threads")
    ap.add_argument("--val-every", type=int, default=150, help="updates between validations")
    ap.add_argument("--ckpt-minutes", type=float, default=4.0)
    ap.add_argument("--alias-weight", type=float, default=ALIAS_WEIGHT,
                    help="weight of the anti-aliasing term in training (validation keeps the default)")
    ap.add_argument("--alias-rows", type=int, default=384, help="sines for the anti-aliasing term")
    ap.add_argument("--alias-val-rows", type=int, default=64)
    args = ap.parse_args(argv)
    if args.twice_the_rate and args.warmup > 0:
        ap.error("--twice-the-rate starts every row from rest: no --warmup")
    if args.twice_the_rate and args.one_step_per_sample:
        ap.error("--twice-the-rate and --one-step-per-sample judge the network at different rates")

    torch.set_num_threads(args.threads)
    tmpdir = None
    if args.smoke:
        tmpdir = tempfile.mkdtemp(prefix="vask_smoke_")
        args.ckpt_dir = tmpdir
        args.cache_dir = None
        args.train_seconds, args.val_seconds = 1.0, 0.5
        args.guitar_seconds, args.held_out_seconds = 1.0, 0.0
        args.varied_seconds = 1.0
        args.steady_rows = 2
        args.seg_len, args.val_seg_len = 2048, 2048
        args.n_random = 0
        args.tbptt, args.batch = 512, 6
        args.max_steps, args.val_every = 6, 3
        args.alias_rows, args.alias_val_rows = 4, 2
    os.makedirs(args.ckpt_dir, exist_ok=True)
    log_path = args.log or os.path.join(args.ckpt_dir, "train.log")

    def log(msg):
        line = time.strftime("%Y-%m-%d %H:%M:%S ") + msg
        print(line, flush=True)
        with open(log_path, "a") as f:
            f.write(line + "\n")

    random.seed(args.seed)
    np.random.seed(args.seed)
    torch.manual_seed(args.seed)

    strings = render_set(dataset.TRAIN_SEED, args.train_seconds, args.seg_len,
                         args.n_random, args.cache_dir, log, sparse=args.sparse)
    takes = guitar.train_takes(args.guitar_seconds)
    if args.smoke:
        takes = [t for t in takes if t[0] == "timgm6mb"][:1]  # the small soundfont
    sampled = render_set(guitar.TRAIN_SEED_BASE, None, args.seg_len, args.n_random,
                         args.cache_dir, log, takes=takes, sparse=args.sparse)
    mellow = render_set(guitar.MELLOW_SEED_BASE, None, args.seg_len, args.n_random,
                        args.cache_dir, log, takes=takes, sparse=args.sparse, mellow=True)
    varied_takes = guitar.varied_takes(args.guitar_seconds)
    if args.smoke:
        varied_takes = [t for t in varied_takes if t[0] == "timgm6mb"][:1]
    varied = render_varied(dataset.VARIED_SEED, args.varied_seconds, args.seg_len, args.n_random,
                           args.cache_dir, varied_takes, log, sparse=args.sparse)
    steady = render_steady(4004, args.steady_rows, args.seg_len, args.cache_dir, log)
    if not args.smoke:
        # Validation and held-out sets share one pass of the circuit.
        jobs = []
        render_set(dataset.VAL_SEED, args.val_seconds, args.val_seg_len, 0, args.cache_dir,
                   log, drop_silent=False, defer=jobs)
        render_set(guitar.VAL_SEED_BASE, None, args.val_seg_len, 0, args.cache_dir, log,
                   drop_silent=False, takes=guitar.validation_takes(args.val_seconds / 3),
                   defer=jobs)
        render_varied(dataset.VARIED_VAL_SEED, args.val_seconds / 2 + 0.5, args.val_seg_len, 0,
                      args.cache_dir, guitar.varied_validation_takes(), log, defer=jobs)
        render_steady(4005, 10, args.val_seg_len, args.cache_dir, log, defer=jobs)
        if args.held_out_seconds > 0:
            for name in material.HELD_OUT:
                material.grid_set(name, args.held_out_seconds, args.cache_dir, defer=jobs)
        render_jobs(jobs, log)
    if args.smoke:
        # The loop alone is under test: validate on the training rows.
        val_sets = (("strings", strings), ("guitar", sampled), ("varied", varied))
        steady_val = steady
    else:
        val_sets = (("strings", render_set(dataset.VAL_SEED, args.val_seconds, args.val_seg_len,
                                           0, args.cache_dir, log, drop_silent=False)),
                    ("guitar", render_set(guitar.VAL_SEED_BASE, None, args.val_seg_len, 0,
                                          args.cache_dir, log, drop_silent=False,
                                          takes=guitar.validation_takes(args.val_seconds / 3))),
                    ("varied", render_varied(dataset.VARIED_VAL_SEED, args.val_seconds / 2 + 0.5,
                                             args.val_seg_len, 0, args.cache_dir,
                                             guitar.varied_validation_takes(), log)))
        steady_val = render_steady(4005, 10, args.val_seg_len, args.cache_dir, log)
    vals = {}
    for name, v in val_sets:
        # Validation on the constant grid only (the ramp version is dropped).
        keep = np.isclose(v[1][:, 0], v[1][:, -1])
        vals[name] = tuple(a[keep] for a in v)
    if args.smoke:
        sines = antialias.sine_set(antialias.TRAIN_SEED, args.alias_rows, None, window=512, settle=512)
        val_sines = sines
    else:
        sines = antialias.sine_set(antialias.TRAIN_SEED, args.alias_rows, args.cache_dir)
        val_sines = antialias.sine_set(antialias.VAL_SEED, args.alias_val_rows, args.cache_dir)
    held_out = {}
    if args.held_out_seconds > 0:
        for name in material.HELD_OUT:
            held_out[name] = material.grid_set(name, args.held_out_seconds, args.cache_dir)

    judged = dict(judged_at_twice_the_rate=args.twice_the_rate,
                  sines_at_twice_the_rate=not args.one_step_per_sample)
    model = FuzzNet(**judged)
    averaged = FuzzNet(**judged) if args.ema > 0 else None
    opt = torch.optim.Adam(model.parameters(), lr=args.lr)
    sched = torch.optim.lr_scheduler.ReduceLROnPlateau(
        opt, factor=0.5, patience=4, min_lr=args.min_lr)
    rng = np.random.default_rng(args.seed)
    step, best, elapsed = 0, float("inf"), 0.0
    latest = os.path.join(args.ckpt_dir, "latest.pt")
    best_path = os.path.join(args.ckpt_dir, "best.pt")
    ck = torch.load(latest) if args.resume and os.path.exists(latest) else None
    if ck is not None and ck.get("loss_version", 1) != LOSS_VERSION and args.init:
        log("latest.pt was trained on another loss (version %s): starting over from %s"
            % (ck.get("loss_version", 1), args.init))
        ck = None
    if ck is not None:
        model.load_state_dict(ck["model"])
        opt.load_state_dict(ck["optimizer"])
        sched.load_state_dict(ck["scheduler"])
        step, best, elapsed = ck["step"], ck["best"], ck.get("elapsed", 0.0)
        rng.bit_generator.state = ck["np_rng"]
        torch.set_rng_state(ck["torch_rng"])
        log("resumed at step %d (best val %.5f)" % (step, best))
        if ck.get("loss_version", 1) != LOSS_VERSION:
            best = float("inf")
            sched.best = sched.mode_worse
            sched.num_bad_epochs = 0
            log("loss changed since the checkpoint: best value reset")
    else:
        if args.init:
            init = torch.load(args.init)
            model.load_state_dict(init["model"] if "model" in init else init)
            log("fine-tuning from %s (its step %s)" % (args.init, init.get("step", "?")))
        log("new run: %s" % vars(args))
    if averaged is not None:
        # The mean starts from the weights the run starts from.
        saved = ck.get("ema") if ck is not None else None
        averaged.load_state_dict(saved if saved is not None else model.state_dict())

    def checkpoint():
        save_checkpoint(latest, model=model.state_dict(), optimizer=opt.state_dict(),
                        scheduler=sched.state_dict(), step=step, best=best,
                        elapsed=elapsed, np_rng=rng.bit_generator.state,
                        torch_rng=torch.get_rng_state(), args=vars(args),
                        loss_version=LOSS_VERSION,
                        ema=averaged.state_dict() if averaged is not None else None)

    seg_len = args.seg_len
    n_steady = min(STEADY_ROWS, len(steady[0]))
    n_played = max(args.batch - n_steady, 1)
    n_varied = min(int(round(args.varied_share * n_played)), len(varied[0]))
    n_played = max(n_played - n_varied, 1)
    n_guitar = int(round(args.guitar_share * n_played))
    n_guitar = min(max(n_guitar, 1), len(sampled[0]))
    n_strings = min(n_played - n_guitar, len(strings[0]))
    n_mellow = min(int(round(args.mellow_share * n_guitar)), len(mellow[0]))
    n_guitar -= n_mellow
    sources = (strings, sampled, mellow, varied, steady)
    counts = (n_strings, n_guitar, n_mellow, n_varied, n_steady)
    power = [output_power_by_sustain(a[1], a[2]) for a in sources]
    high_rows = [np.nonzero(np.mean(a[1], axis=1) >= args.high_sustain_from)[0] for a in sources]
    log("rows per batch (strings / guitar / mellow guitar / varied / steady): %s"
        % " / ".join(str(n) for n in counts))
    log("output power by Sustain (strings / guitar / mellow guitar / varied / steady): %s"
        % " / ".join(" ".join("%.3f" % v for v in p) for p in power))
    last_ckpt = time.time()
    t_start = time.time()
    samples = 0
    running = []
    while step < args.max_steps:
        parts = []
        weights = []
        for (xa, sa, ya), n, table, high in zip(sources, counts, power, high_rows):
            idx = draw_rows(rng, len(xa), n, high, args.high_sustain_share)
            parts.append((xa[idx], sa[idx], ya[idx]))
            weights.append(sustain_weights(sa[idx], table))
        weights = torch.cat(weights)
        row_sustain = torch.from_numpy(np.concatenate([p[1].mean(axis=1) for p in parts]).astype(np.float32))
        emphasis_weights = weights * (1.0 + args.high_sustain_emphasis * row_sustain ** 2)
        x = torch.from_numpy(np.concatenate([p[0] for p in parts]))
        s = torch.from_numpy(np.concatenate([p[1] for p in parts]))
        y = torch.from_numpy(np.concatenate([p[2] for p in parts]))
        n_real = len(x)
        steady_rows = slice(n_real - n_steady, n_real)
        # Silent rows at random Sustain, appended after the real ones.
        quiet_s = np.repeat(rng.uniform(0, 1, (SILENT_ROWS, 1)), seg_len, 1).astype(np.float32)
        x = torch.cat([x, torch.zeros(SILENT_ROWS, seg_len)])
        s = torch.cat([s, torch.from_numpy(quiet_s)])
        n_rows = len(x)
        if args.twice_the_rate:
            # The network runs on each row and on the row half a sample later.
            x = torch.cat([x, torch.from_numpy(twice_rate.half_sample_later(x.numpy()))])
            s = torch.cat([s, s])
            y = twice_rate.late(y)
        inp = torch.stack([x, s], dim=-1)
        state = None
        combined = None
        if args.warmup > 0:
            with torch.no_grad():
                _, state = model(inp[:, :args.warmup])
        for start in range(args.warmup, seg_len - args.tbptt + 1, args.tbptt):
            stop = start + args.tbptt
            lr = scheduled_lr(step, args)
            if lr is not None:
                for group in opt.param_groups:
                    group["lr"] = lr
            pred, state = model(inp[:, start:stop], state)
            if args.twice_the_rate:
                pred, combined = twice_rate.combine(pred[:n_rows, :, 0], pred[n_rows:, :, 0], combined)
                pred = pred[..., None]
            target = y[:, start:stop]
            real = pred[:n_real, :, 0]
            quiet = pred[n_real:, :, 0]
            loss = loss_fn(real, target, weights, emphasis_weights) \
                + STEADY_DC_WEIGHT * chunk_offset(target[steady_rows] - real[steady_rows])
            if start >= args.silence_from:
                loss = loss + SILENCE_WEIGHT * silence_loss(quiet, target) \
                    + SILENCE_DC_WEIGHT * chunk_offset(quiet)
            if step % args.alias_every == 0:
                rows = rng.choice(len(sines[0]), size=min(ALIAS_BATCH, len(sines[0])), replace=False)
                loss = loss + args.alias_weight * alias_loss(model, sines, np.sort(rows), args.alias_off_weight,
                                                             args.alias_db_weight)
            opt.zero_grad()
            loss.backward()
            nn.utils.clip_grad_norm_(model.parameters(), 1.0)
            opt.step()
            if averaged is not None:
                update_mean(averaged, model, args.ema)
            state = detach_state(state)
            step += 1
            samples += n_real * args.tbptt
            running.append(float(loss))
            if step % args.val_every == 0:
                now = time.time()
                elapsed += now - t_start
                rate = samples / (now - t_start)
                t_start, samples = now, 0
                judged = averaged if averaged is not None else model
                vloss, per = validate(judged, vals, steady_val, args.warmup, val_sines,
                                      silence_from=args.silence_from)
                if args.schedule == "plateau":
                    sched.step(vloss)
                table = " ".join("%s %s" % (name, " ".join(
                    "%.2f:%.4f" % (g, per[(name, g)]) for g in SUSTAIN_GRID)) for name in vals)
                table += " steady-dc:%.4f silence-dc:%.5f silence-peak:%.4f alias-db:%.1f" % (
                    per["steady_dc"], per["silence_dc"], per["silence_peak"], per["alias_db"])
                log("step %d train %.5f val %.5f lr %.2e %.0f samples/s esr[%s]"
                    % (step, np.mean(running), vloss, opt.param_groups[0]["lr"],
                       rate, table))
                running = []
                if vloss < best:
                    best = vloss
                    torch.save({"model": judged.state_dict(), "step": step,
                                "val": vloss, "esr": per, "loss_version": LOSS_VERSION},
                               best_path + ".tmp")
                    os.replace(best_path + ".tmp", best_path)
                    log("new best %.5f at step %d" % (vloss, step))
                    for line in held_out_report(judged, held_out):
                        log(line)
            if time.time() - last_ckpt > args.ckpt_minutes * 60:
                checkpoint()
                last_ckpt = time.time()
            if step >= args.max_steps:
                break
    checkpoint()
    log("finished at step %d" % step)
    if tmpdir:
        assert os.path.exists(best_path) and os.path.exists(latest)
        shutil.rmtree(tmpdir)
    return 0


if __name__ == "__main__":
    sys.exit(main())
