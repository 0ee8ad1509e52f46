"""Tests of the circuit, the export format, the fixtures and a smoke training run.

Run from the repository root:
    /usr/bin/python3 -m unittest discover -s tools/training -p 'test_*.py'
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import antialias  # noqa: E402
import augment  # noqa: E402
import circuit  # noqa: E402
import coupling  # noqa: E402
import dataset  # noqa: E402
import export  # noqa: E402
import guitar  # noqa: E402
import material  # noqa: E402
import modal  # noqa: E402
import resample  # noqa: E402
import train  # noqa: E402
import twice_rate  # noqa: E402

FS = circuit.FS
MODEL_DATA_PREFIX = (
    '{"model_data": {"model": "SimpleRNN", "input_size": 2, "skip": 1, '
    '"output_size": 1, "unit_type": "LSTM", "num_layers": 1, "hidden_size": 32, '
    '"bias_fl": true, "sample_rate": 44100}, "state_dict": {"rec.weight_ih_l0": [[')
NUMBER = re.compile(r"-?\d+\.\d+(?:e[-+]\d+)?|-?\d+e[-+]\d+")


def _crest(y):
    return np.max(np.abs(y)) / np.sqrt(np.mean(y ** 2))


class CircuitTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Plucked-string material at moderate level, rendered at several Sustains.
        cls.audio = dataset.performance(dataset.TEST_SEED, 1.0)[FS // 2:FS // 2 + 6000]
        cls.audio = cls.audio * (0.1 / np.max(np.abs(cls.audio)))
        cls.sustains = np.array([0.0, 0.25, 0.5, 0.75, 1.0])
        batch = np.tile(cls.audio, (len(cls.sustains), 1))
        cls.out = circuit.render(batch, cls.sustains)

    def test_deterministic_and_finite(self):
        again = circuit.render(np.tile(self.audio, (len(self.sustains), 1)), self.sustains)
        self.assertTrue(np.all(np.isfinite(self.out)))
        np.testing.assert_array_equal(again, self.out)

    def test_silence_stays_silent(self):
        self.assertEqual(np.max(np.abs(circuit.render(np.zeros((2, 2000)), [0.0, 1.0]))), 0.0)

    def test_more_sustain_saturates_more(self):
        crest = [_crest(y) for y in self.out]
        rms = [np.sqrt(np.mean(y ** 2)) for y in self.out]
        self.assertTrue(all(a > b for a, b in zip(crest, crest[1:])), crest)
        self.assertTrue(all(a < b for a, b in zip(rms, rms[1:])), rms)
        # The ends of the range sound clearly different, not just a little.
        self.assertGreater(crest[0] / crest[-1], 1.3)

    def test_output_bounded_like_diodes(self):
        # Two silicon diodes clamp near 0.6-0.7 V whatever the drive.
        peak = np.max(np.abs(circuit.render(0.9 * np.sign(np.sin(
            2 * np.pi * 110 * np.arange(4000) / FS)), 1.0)))
        self.assertLess(peak, 0.9)
        self.assertGreater(peak, 0.4)

    def test_tones(self):
        n = np.arange(int(0.3 * FS))
        low = np.sin(2 * np.pi * 220 * n / FS)
        high_f = 1318.5
        high = np.sin(2 * np.pi * high_f * n / FS)
        loud, hot, quiet, screech = circuit.render(
            np.stack([0.5 * low, 0.5 * low, 0.01 * low, 0.3 * high]), [0.0, 1.0, 0.0, 1.0])
        for s, y in ((0.0, loud), (1.0, hot)):
            tail = y[-FS // 10:]  # exactly 22 periods after settling
            with self.subTest("no DC", sustain=s):
                self.assertLess(abs(np.mean(tail)) / np.sqrt(np.mean(tail ** 2)), 0.01)
        with self.subTest("in phase"):
            self.assertGreater(np.corrcoef(quiet[2000:], low[2000:])[0, 1], 0.9)
        with self.subTest("no audible aliases"):
            # Energy between the harmonics of a hard-driven high note stays far
            # below the note: folded-back diode harmonics would show up here.
            y = screech[-8192:]
            spectrum = np.abs(np.fft.rfft(y * np.blackman(len(y))))
            spectrum /= spectrum.max()
            f = np.fft.rfftfreq(len(y), 1 / FS)
            between = np.abs(f / high_f - np.round(f / high_f)) * high_f > 40
            band = between & (f > 30) & (f < 16000)
            self.assertLess(20 * np.log10(spectrum[band].max()), -70)


class CircuitRateTest(unittest.TestCase):
    def test_same_sound_at_every_rate(self):
        # Loud playing at full Sustain, where a rate-bound time constant would
        # show most; compared below 20 kHz, where the resampler is transparent.
        audio = dataset.performance(dataset.TEST_SEED, 2.0)[FS // 2:FS // 2 + 1100]
        audio = audio * (0.6 / np.max(np.abs(audio)))
        ref = circuit.render(audio, 1.0)

        def in_band_esr(y, fs):
            back = resample.resample(y, fs, FS)[:len(ref)]
            d = np.fft.rfft((back - ref)[150:-150])
            r = np.fft.rfft(ref[150:-150])
            band = np.fft.rfftfreq(len(ref) - 300, 1 / FS) < 20000
            return np.sum(np.abs(d[band]) ** 2) / np.sum(np.abs(r[band]) ** 2)

        for fs in (48000, 96000):
            x = resample.resample(audio, FS, fs)
            with self.subTest(fs=fs):
                self.assertLess(in_band_esr(circuit.render(x, 1.0, fs=fs), fs), 1e-4)
                if fs == 48000:
                    # The check is sharp enough to see a circuit that ignores the rate.
                    self.assertGreater(in_band_esr(circuit.render(x, 1.0, fs=FS), fs), 5e-4)


class GuitarMaterialTest(unittest.TestCase):
    TAKE = ("timgm6mb", 27, 5003, 3.0)  # the small soundfont keeps this quick

    def test_midi_writer(self):
        for n, want in ((0, b"\x00"), (127, b"\x7f"), (128, b"\x81\x00"), (16383, b"\xff\x7f")):
            self.assertEqual(guitar._vlq(n), want)
        data = guitar.midi_file([(5, b"\x90\x40\x64"), (2, b"\xc0\x1b"), (5, b"\x80\x40\x00")])
        self.assertEqual(data[:14], b"MThd\x00\x00\x00\x06\x00\x00\x00\x01\x01\xf4")
        # Events come out in time order, ties in the order given.
        body = data[22 + 7:]
        self.assertEqual(body, b"\x02\xc0\x1b\x03\x90\x40\x64\x00\x80\x40\x00\x00\xff\x2f\x00")

    def test_deterministic_and_in_range(self):
        a = guitar.render_take(*self.TAKE)
        b = guitar.render_take(*self.TAKE)
        np.testing.assert_array_equal(a, b)
        self.assertEqual(a.dtype, np.float32)
        self.assertEqual(len(a), int(3.0 * FS))
        self.assertTrue(np.all(np.isfinite(a)))
        self.assertLessEqual(np.max(np.abs(a)), 0.9 + 1e-6)
        self.assertGreater(np.max(np.abs(a)), 0.02)
        # Not one long note: there are onsets, quiet passages and loud ones.
        env = np.max(np.abs(a[:len(a) // 2205 * 2205].reshape(-1, 2205)), axis=1)
        self.assertGreater(env.max() / max(env.min(), 1e-9), 10)

    def test_event_peaks_log_uniform(self):
        events = guitar.plan(1, 120.0)
        peaks = np.array([e[4] for e in events])
        self.assertTrue(np.all((peaks >= 0.02) & (peaks <= 0.9)))
        # Log-uniform: about as many events below 0.134 (the geometric middle) as above.
        self.assertGreater(np.mean(peaks < np.sqrt(0.02 * 0.9)), 0.35)
        self.assertLess(np.mean(peaks < np.sqrt(0.02 * 0.9)), 0.65)
        kinds = {e[0] for e in events}
        self.assertEqual(kinds, set(guitar.KINDS) - {"gap"})

    def test_held_out_never_trained(self):
        held = guitar.held_out_takes()
        seen = (guitar.train_takes() + guitar.validation_takes() + guitar.varied_takes()
                + guitar.varied_validation_takes())
        self.assertTrue(all(t[1] == guitar.HELD_OUT_PROGRAM for t in held))
        self.assertFalse({t[2] for t in held} & {t[2] for t in seen})
        for take in seen:
            _, midi, _ = guitar.take_midi(take[1], take[2], 2.0)
            programs = {m[1] for _, m in midi if m[0] & 0xF0 == 0xC0}
            with self.subTest(take=take):
                self.assertNotIn(guitar.HELD_OUT_PROGRAM, programs)
                self.assertIn(take[1], programs)


class AugmentTest(unittest.TestCase):
    def test_chains_reproducible_and_within_their_ranges(self):
        draws = [augment.chain(np.random.default_rng(7)) for _ in range(2)]
        self.assertEqual(draws[0], draws[1])
        rng = np.random.default_rng(1)
        chains = [augment.chain(rng) for _ in range(3000)]
        for key, (lo, hi) in (("resonance_hz", augment.RESONANCE_HZ), ("resonance_q", augment.RESONANCE_Q),
                              ("low_db", (-augment.TILT_DB, augment.TILT_DB)),
                              ("high_db", (-augment.TILT_DB, augment.TILT_DB)), ("peak", augment.LEVEL)):
            v = np.array([c[key] for c in chains])
            with self.subTest(key=key):
                self.assertTrue(np.all((v >= lo) & (v <= hi)))
                # The draws reach both ends of the range, not a corner of it.
                self.assertLess(v.min(), lo + 0.05 * (hi - lo))
                self.assertGreater(v.max(), hi - 0.05 * (hi - lo))

    def test_filters_give_the_drawn_resonance_and_tilts(self):
        from scipy.signal import freqz
        for f0, q in ((2000.0, 0.7), (3500.0, 2.0), (6000.0, 4.0)):
            w, h = freqz(*augment.resonant_lowpass(f0, q), worN=8192, fs=FS)
            top = np.argmax(np.abs(h))
            with self.subTest(f0=f0, q=q):
                self.assertAlmostEqual(abs(h[0]), 1.0, places=6)
                if q > 1:
                    self.assertLess(abs(w[top] - f0) / f0, 0.1)
                    self.assertAlmostEqual(20 * np.log10(abs(h[top])), 20 * np.log10(q), delta=0.5)
        for db in (-6.0, 2.5, 6.0):
            _, lo = freqz(*augment.shelf(200.0, db, high=False), worN=[1.0, FS / 2 - 1], fs=FS)
            _, hi = freqz(*augment.shelf(2000.0, db, high=True), worN=[1.0, FS / 2 - 1], fs=FS)
            with self.subTest(db=db):
                np.testing.assert_allclose(20 * np.log10(np.abs([lo[0], lo[1], hi[1], hi[0]])),
                                           [db, 0.0, db, 0.0], atol=0.05)

    def test_varied_segments_reproducible_and_at_the_drawn_levels(self):
        sources = [dataset.performance(dataset.VARIED_SEED, 2.0, voices=True),
                   dataset.performance(dataset.VARIED_SEED, 2.0)]
        a = augment.varied_segments(sources, 3, 8192)
        np.testing.assert_array_equal(a, augment.varied_segments(sources, 3, 8192))
        self.assertFalse(np.array_equal(a, augment.varied_segments(sources, 4, 8192)))
        # Other guitars play the same notes, but sound different.
        self.assertGreater(np.max(np.abs(sources[0] - sources[1])), 0.05)
        self.assertGreater(len(a), 10)
        peaks = np.max(np.abs(a), axis=1)
        self.assertTrue(np.all(peaks >= augment.LEVEL[0] * 0.99))
        self.assertTrue(np.all(peaks <= augment.LEVEL[1] + 10 * augment.HISS[1]))
        self.assertTrue(np.all(np.isfinite(a)))

    def test_modal_guitar_reproducible_and_in_range(self):
        a = modal.take(modal.SEED_BASE, 2.0)
        np.testing.assert_array_equal(a, modal.take(modal.SEED_BASE, 2.0))
        self.assertEqual(len(a), 2 * FS)
        self.assertLessEqual(np.max(np.abs(a)), 0.9 + 1e-6)
        self.assertGreater(np.max(np.abs(a)), 0.02)


class ConditioningRampTest(unittest.TestCase):
    CASES = [
        # (blocks, per-sample values), starting from the engine's 0.5
        ([[4, 1.0]], [0.625, 0.75, 0.875, 1.0]),
        ([[4, 1.0], [3, 1.0]], [0.625, 0.75, 0.875, 1.0, 1.0, 1.0, 1.0]),
        ([[2, 0.5]], [0.5, 0.5]),
        ([[0, 0.8], [3, 0.8]], [0.8, 0.8, 0.8]),
        ([[-5, 0.0], [2, 0.0]], [0.0, 0.0]),
        ([[2, 0.0], [2, 1.0]], [0.25, 0.0, 0.5, 1.0]),
    ]

    def test_cases(self):
        for blocks, expected in self.CASES:
            with self.subTest(blocks=blocks):
                got = export.conditioning(blocks)
                self.assertEqual(got.dtype, np.float32)
                np.testing.assert_array_equal(got, np.float32(expected))

    def test_float32_arithmetic(self):
        # 0.5 -> 0.1 over 3: each value is (k+1)*step + last, rounded in float32.
        f = np.float32
        step = f(f(f(0.1) - f(0.5)) / f(3))
        want = [f(f(f(k + 1) * step) + f(0.5)) for k in range(3)]
        np.testing.assert_array_equal(export.conditioning([[3, 0.1]]), want)

    def test_nan_always_ramps(self):
        self.assertTrue(np.all(np.isnan(export.conditioning([[2, float("nan")], [2, float("nan")]]))))


class ExportFormatTest(unittest.TestCase):
    def check_document(self, text):
        self.assertTrue(text.startswith(MODEL_DATA_PREFIX), text[:200])
        self.assertNotIn("\n", text)
        self.assertTrue(text.endswith("]}}"))
        self.assertTrue(text.isascii())
        doc = json.loads(text)
        self.assertEqual(list(doc), ["model_data", "state_dict"])
        self.assertEqual(list(doc["state_dict"]), [n for n, _ in export.TENSORS])
        # Separators and number spelling are exactly those of Python's repr.
        self.assertEqual(json.dumps(doc, separators=(", ", ": ")), text)
        for name, shape in export.TENSORS:
            self.assertEqual(np.asarray(doc["state_dict"][name]).shape, shape, name)
        for tok in NUMBER.findall(text):
            v = float(tok)
            self.assertEqual(float(np.float32(v)), v, tok)
            self.assertEqual(repr(v), tok)

    def test_written_document(self):
        torch.manual_seed(3)
        model = train.FuzzNet()
        with torch.no_grad():
            model.lin.bias.fill_(9.5e-05)  # exponent form must survive as repr
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "m.json")
            text = export.write_document(model.state_dict(), path)
            with open(path, "rb") as f:
                self.assertEqual(f.read(), text.encode("ascii"))
            self.check_document(text)
            self.assertTrue('"lin.bias": [9.500000305706635e-05]}}' in text)
            back = export.read_document(path)
        for name, _ in export.TENSORS:
            np.testing.assert_array_equal(back[name], model.state_dict()[name].numpy())

    def test_wrong_shape_rejected(self):
        sd = dict(train.FuzzNet().state_dict())
        sd["lin.weight"] = torch.zeros(2, 32)
        with self.assertRaises(ValueError):
            export.document_text(sd)

    @unittest.skipUnless(os.path.exists(export.DOC_PATH), "no shipped document yet")
    def test_shipped_document(self):
        with open(export.DOC_PATH, "rb") as f:
            self.check_document(f.read().decode("ascii"))


@unittest.skipUnless(os.path.exists(export.DOC_PATH), "no shipped document yet")
class FixtureTest(unittest.TestCase):
    def test_fixtures_match_shipped_document(self):
        weights = export.read_document()
        for name in ("lstm_constant.json", "lstm_ramp.json"):
            with self.subTest(fixture=name):
                with open(os.path.join(export.FIXTURE_DIR, name)) as f:
                    fx = json.load(f)
                audio = np.asarray(fx["input"], dtype=np.float32)
                self.assertEqual(sum(max(n, 0) for n, _ in fx["blocks"]), len(audio))
                self.assertEqual(len(fx["expected"]), len(audio))
                cond = export.conditioning(fx["blocks"])
                want = export.run_reference(weights, audio, cond)
                np.testing.assert_allclose(np.asarray(fx["expected"], np.float32), want,
                                           rtol=0, atol=1e-6)

    def test_ramp_fixture_covers_jumps(self):
        with open(os.path.join(export.FIXTURE_DIR, "lstm_ramp.json")) as f:
            values = [v for n, v in json.load(f)["blocks"] if n > 0]
        pairs = set(zip(values, values[1:]))
        self.assertIn((0.5, 1.0), pairs)
        self.assertIn((1.0, 0.5), pairs)
        self.assertEqual(min(values), 0.0)
        self.assertEqual(max(values), 1.0)


@unittest.skipUnless(os.path.exists(export.DOC_PATH), "no shipped document yet")
class ShippedModelTest(unittest.TestCase):
    def test_quiet_on_silence(self):
        # An offset on silence would thump on every bypass switch and eat headroom.
        weights = export.read_document()
        for s in (0.0, 0.25, 0.5, 0.75, 1.0):
            n = 8192
            y = export.run_reference(weights, np.zeros(n, np.float32), np.full(n, s, np.float32))
            with self.subTest(sustain=s):
                self.assertTrue(np.all(np.isfinite(y)))
                self.assertLess(abs(float(np.mean(y[n // 2:]))), 0.02)
                self.assertLess(float(np.std(y[n // 2:])), 1e-3)


class CouplingTest(unittest.TestCase):
    def test_closed_form_is_the_recursion_across_pieces_and_calls(self):
        # Lengths across the closed form's pieces, state carried between calls,
        # at the training rate and at 384 kHz where the pole is closest to 1.
        rng = np.random.default_rng(4)
        for rc in (coupling.OUTPUT, coupling.INPUT):
            for fs in (44100, 384000):
                with self.subTest(rc=rc, fs=fs):
                    x = rng.normal(0.3, 0.5, (3, 1700))  # an offset, as the network leaves
                    stage = coupling.Coupling(fs, rc)
                    with torch.no_grad():
                        a, state = stage(torch.from_numpy(x[:, :700]).float())
                        b, _ = stage(torch.from_numpy(x[:, 700:]).float(), state)
                    got = torch.cat([a, b], dim=1).numpy()
                    np.testing.assert_allclose(got, coupling.apply_numpy(x, fs, rc), atol=2e-5)

    def test_front_end_follows_the_sustain_across_calls(self):
        # Torch (pieces, state carried) against numpy, with a Sustain ramp:
        # at 0 both couplings act, at 1 only the input's.
        rng = np.random.default_rng(5)
        x = rng.normal(0.0, 0.5, (2, 1500))
        sustain = np.stack([np.linspace(0, 1, 1500), np.full(1500, 0.3)])
        front = coupling.FrontEnd()
        with torch.no_grad():
            a, state = front(torch.from_numpy(x[:, :600]).float(), torch.from_numpy(sustain[:, :600]).float())
            b, _ = front(torch.from_numpy(x[:, 600:]).float(), torch.from_numpy(sustain[:, 600:]).float(), state)
        got = torch.cat([a, b], dim=1).numpy()
        np.testing.assert_allclose(got, coupling.front_end_numpy(x, sustain, 44100), atol=2e-5)
        coupled = coupling.apply_numpy(x, 44100, coupling.INPUT)
        np.testing.assert_allclose(coupling.front_end_numpy(x, [1.0, 1.0], 44100), coupled)
        np.testing.assert_allclose(coupling.front_end_numpy(x, [0.0, 0.0], 44100),
                                   coupling.apply_numpy(coupled, 44100, coupling.INTERSTAGE))

    def test_corners_are_the_circuits(self):
        # -3 dB at 1 / (2 pi R C): 7.2 Hz at the output, 15.9 Hz at the input,
        # 33.9 Hz between the stages.
        from scipy.signal import freqz
        for rc, corner in ((coupling.OUTPUT, 7.23), (coupling.INPUT, 15.92), (coupling.INTERSTAGE, 33.86)):
            pole, gain = coupling.coefficients(44100, rc)
            _, h = freqz([gain, -gain], [1.0, -pole], worN=[corner], fs=44100)
            self.assertAlmostEqual(20 * np.log10(abs(h[0])), -3.01, delta=0.02)

    def test_blocks_dc_and_is_not_exported(self):
        y = coupling.apply_numpy(np.ones(44100), 44100)
        self.assertLess(abs(y[-1]), 1e-3)
        self.assertAlmostEqual(y[0], 1.0, delta=1e-3)
        self.assertEqual(sorted(train.FuzzNet().state_dict()), sorted(n for n, _ in export.TENSORS))


class AntiAliasingTest(unittest.TestCase):
    """The sines' targets keep the harmonics alone, and the loss counts what folds back."""

    window = 1024

    def _tone(self, bin_number, amplitude=1.0):
        return amplitude * np.cos(2 * np.pi * bin_number * np.arange(self.window) / self.window)

    def test_pitches_are_odd_bins_that_keep_aliases_off_the_harmonics(self):
        bins = antialias.pitches_in_bins(np.random.default_rng(1), 200, self.window)
        self.assertTrue(np.all(bins % 2 == 1))
        mask = antialias.harmonic_mask(bins, self.window)
        for k, row in zip(bins, mask):
            # Harmonics past the Nyquist frequency fold to window - m k: never a harmonic bin.
            folded = [(self.window - m * k) % self.window for m in range(1, 40) if m * k > self.window // 2]
            folded = [abs(f) if f <= self.window // 2 else self.window - f for f in folded]
            self.assertFalse(any(row[f] for f in folded if f > 0), k)

    def test_harmonics_only_removes_exactly_the_folded_part(self):
        k = 37
        harmonics = self._tone(k) + self._tone(3 * k, 0.3) + 0.1
        alias = self._tone(self.window - 15 * k, 0.05)  # the 15th harmonic, folded
        kept = antialias.harmonics_only((harmonics + alias)[None, :], np.array([k]))[0]
        np.testing.assert_allclose(kept, harmonics, atol=1e-12)

    def test_window_loss_is_esr_plus_weighted_off_harmonic_energy(self):
        k = 37
        target = self._tone(k) + self._tone(3 * k, 0.3)
        off = self._tone(self.window - 15 * k, 0.05)  # the 15th harmonic, folded
        mask = torch.from_numpy(antialias.harmonic_mask(np.array([k]), self.window))
        as_tensor = lambda y: torch.from_numpy(y[None, :])
        energy = np.sum(target ** 2)
        self.assertAlmostEqual(float(antialias.window_loss(as_tensor(target), as_tensor(target), mask, 10.0)), 0.0)
        # Error only on harmonics: the ESR alone.
        wrong_level = 1.1 * target
        self.assertAlmostEqual(float(antialias.window_loss(as_tensor(wrong_level), as_tensor(target), mask, 10.0)),
                               np.sum((0.1 * target) ** 2) / energy, places=9)
        # A folded component counts once as error and ten times more as off-harmonic energy.
        self.assertAlmostEqual(float(antialias.window_loss(as_tensor(target + off), as_tensor(target), mask, 10.0)),
                               11 * np.sum(off ** 2) / energy, places=9)
        self.assertAlmostEqual(antialias.off_harmonic_db((target + off)[None, :], mask.numpy())[0],
                               10 * np.log10(np.sum(off ** 2) / np.sum((target + off) ** 2)), places=6)

    def test_twice_the_rate_keeps_what_does_not_fold_there_and_drops_what_lies_above(self):
        # A cube makes a third harmonic that folds back at the training rate
        # (3k past the window's Nyquist bin) but not at twice it, where the
        # low-pass then removes it: the interleaved halves give the sine's
        # share of the cube and nothing off the harmonics.
        k = 201
        n = np.arange(self.window)
        x = np.cos(2 * np.pi * k * n / self.window)
        x_half = np.cos(2 * np.pi * k * (n + 0.5) / self.window)
        as_tensor = lambda y: torch.from_numpy(y[None, :])
        mask = antialias.harmonic_mask(np.array([k]), self.window)

        once = (x ** 3)[None, :]
        self.assertGreater(antialias.off_harmonic_db(once, mask)[0], -10.0)

        twice = antialias.at_twice_the_rate(as_tensor(x ** 3), as_tensor(x_half ** 3)).numpy()
        np.testing.assert_allclose(twice[0], 0.75 * x, atol=1e-9)
        self.assertLess(antialias.off_harmonic_db(twice, mask)[0], -200.0)

        # A linear network passes its input through unchanged.
        np.testing.assert_allclose(antialias.at_twice_the_rate(as_tensor(x), as_tensor(x_half)).numpy()[0], x, atol=1e-9)


    def test_decades_off_the_harmonics_count_a_quiet_sine_as_a_loud_one(self):
        k = 37
        target = self._tone(k) + self._tone(3 * k, 0.3)
        off = self._tone(self.window - 15 * k, 0.05)  # the 15th harmonic, folded
        mask = torch.from_numpy(antialias.harmonic_mask(np.array([k]), self.window))
        as_tensor = lambda y: torch.from_numpy(y[None, :])
        decades = lambda pred, tgt: float(antialias.off_harmonic_decades(as_tensor(pred), as_tensor(tgt), mask, 1e-8))
        # Nothing off the harmonics, whatever the error on them.
        self.assertAlmostEqual(decades(1.1 * target, target), 0.0, places=9)
        loud = decades(target + off, target)
        self.assertAlmostEqual(loud, np.log10(1.0 + np.sum(off ** 2) / (1e-8 * np.sum(target ** 2))), places=6)
        self.assertAlmostEqual(decades(0.01 * (target + off), 0.01 * target), loud, places=6)
        # Ten times less alias energy, about a decade less (well above the floor).
        self.assertAlmostEqual(decades(target + off / np.sqrt(10.0), target), loud - 1.0, places=4)
        # Several rows: the mean of each row's own figure.
        two = antialias.off_harmonic_decades(torch.from_numpy(np.stack([target + off, 0.01 * target])),
                                             torch.from_numpy(np.stack([target, 0.01 * target])), mask, 1e-8)
        self.assertAlmostEqual(float(two), loud / 2, places=6)


class OneStepPerSampleTest(unittest.TestCase):
    def test_sines_judged_as_the_network_runs_at_the_training_rate(self):
        # The shipped model's own output on sines, run over each whole row as
        # the plug-in runs it at 44.1 kHz: the harmonics it makes above the
        # Nyquist frequency fold back there, far above what the twice-the-rate
        # judgement (its steps half a sample apart, low-passed) lets through.
        window, settle = 1024, 1024
        n = np.arange(settle + window)
        bins = np.array([29, 61])  # about 1.25 and 2.6 kHz
        x = 0.5 * np.sin(2 * np.pi * bins[:, None] * n / window)
        x_half = 0.5 * np.sin(2 * np.pi * bins[:, None] * (n + 0.5) / window)
        s = np.ones(2)
        target = np.zeros((2, window))  # not used by alias_rows
        sines = (x.astype(np.float32), s.astype(np.float32), target, bins, x_half.astype(np.float32))
        weights = torch.load(os.path.join(HERE, "checkpoints", "v15.pt"))["model"]
        mask = antialias.harmonic_mask(bins, window)
        judged = {}
        for twice in (False, True):
            model = train.FuzzNet(sines_at_twice_the_rate=twice)
            model.load_state_dict(weights)
            with torch.no_grad():
                judged[twice] = train.alias_rows(model, sines, np.arange(2)).numpy()
        whole = train.run_model(model, x, np.ones_like(x)).numpy()[:, settle:]
        np.testing.assert_allclose(judged[False], whole, atol=1e-5)
        once_db = antialias.off_harmonic_db(judged[False], mask)
        twice_db = antialias.off_harmonic_db(judged[True], mask)
        self.assertTrue(np.all(once_db > -45.0), once_db)
        self.assertTrue(np.all(once_db > twice_db + 15.0), (once_db, twice_db))


class TwiceTheRateTest(unittest.TestCase):
    def test_a_linear_network_gives_its_input_back_and_chunks_add_up_to_the_whole(self):
        # Guitar-like audio below 18 kHz: the odd steps moved back half a
        # sample land on the even ones, so a network that passes its input
        # through gives the input (moved the wrong way, the top octave would
        # cancel instead: an error-to-signal ratio of 0.39 against 3e-5).
        rng = np.random.default_rng(5)
        n = np.arange(8192)
        hz = rng.uniform(80, 18000, (3, 12))
        x = np.sum(np.sin(2 * np.pi * hz[:, :, None] * n / FS + rng.uniform(0, 6.3, (3, 12, 1))), axis=1)
        x = (x * np.hanning(len(n))[None, :] / 12).astype(np.float32)
        even = torch.from_numpy(x)
        odd = torch.from_numpy(twice_rate.half_sample_later(x))
        whole = twice_rate.combine_whole(even, odd)
        self.assertLess(float(train.esr(whole, even)), 1e-4)

        # Chunk by chunk (the last chunk short), the same REACH samples late.
        outs, history = [], None
        for start in range(0, len(n), 1000):
            out, history = twice_rate.combine(even[:, start:start + 1000], odd[:, start:start + 1000], history)
            outs.append(out)
        chunked = torch.cat(outs, dim=1)
        torch.testing.assert_close(chunked, twice_rate.late(whole), atol=1e-6, rtol=0)
        self.assertFalse(history[0].requires_grad or history[1].requires_grad)


class BatchScheduleAndMeanTest(unittest.TestCase):
    def test_learning_rate_warms_up_then_follows_the_schedule(self):
        import types
        args = types.SimpleNamespace(lr=1e-3, min_lr=1e-5, lr_warmup=10, max_steps=110,
                                     schedule="cosine")
        cases = ((0, 1e-4), (9, 1e-3), (10, 1e-3), (60, (1e-3 + 1e-5) / 2), (110, 1e-5), (500, 1e-5))
        for step, expected in cases:
            self.assertAlmostEqual(train.scheduled_lr(step, args), expected, places=12, msg=step)
        args.schedule = "plateau"
        self.assertAlmostEqual(train.scheduled_lr(4, args), 5e-4, places=12)
        self.assertIsNone(train.scheduled_lr(60, args))

    def test_rows_at_high_sustain_take_their_share_of_the_batch(self):
        high = np.arange(0, 100, 4)
        for share, expected_high in ((0.5, 10), (1.0, 20)):
            idx = train.draw_rows(np.random.default_rng(3), 100, 20, high, share)
            self.assertEqual(len(np.unique(idx)), 20)
            self.assertTrue(np.all(np.diff(idx) > 0))
            self.assertEqual(np.isin(idx, high).sum(), expected_high, share)
        # More asked of the high rows than there are: all of them, the rest from the others.
        idx = train.draw_rows(np.random.default_rng(3), 100, 40, high, 1.0)
        self.assertEqual(np.isin(idx, high).sum(), 25)

    def test_mean_of_the_weights_moves_towards_the_model(self):
        model, averaged = train.FuzzNet(), train.FuzzNet()
        before = [p.detach().clone() for p in averaged.parameters()]
        train.update_mean(averaged, model, 0.9)
        for a, b, w in zip(averaged.parameters(), before, model.parameters()):
            torch.testing.assert_close(a, 0.9 * b + 0.1 * w)


class SmokeTrainingTest(unittest.TestCase):
    def test_smoke_run(self):
        # The default plateau rule; the cosine schedule with a mean of the
        # weights, the silent rows counted after their start and the output
        # judged as the plug-in makes it.
        for extra in ([], ["--schedule", "cosine", "--ema", "0.9", "--silence-from", "1024", "--twice-the-rate"],
                      ["--one-step-per-sample", "--alias-db-weight", "0.1", "--alias-every", "1"]):
            with self.subTest(extra=extra), tempfile.TemporaryDirectory() as tmp:
                env = dict(os.environ, TMPDIR=tmp)
                r = subprocess.run([sys.executable, os.path.join(HERE, "train.py"), "--smoke"] + extra,
                                   capture_output=True, text=True, env=env, timeout=120)
                self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                self.assertIn("finished at step 6", r.stdout)

    def test_one_rate_at_a_time(self):
        r = subprocess.run([sys.executable, os.path.join(HERE, "train.py"), "--smoke", "--twice-the-rate",
                            "--one-step-per-sample"], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 2)
        self.assertIn("different rates", r.stderr)


if __name__ == "__main__":
    unittest.main()
