"""Batches through the multi-clip engine: the same bytes as the clip-by-clip path, every width."""

import numpy as np
import pytest
from conftest import assert_bits_equal, voice

import quindle
from quindle import _engine


@pytest.fixture
def widths(monkeypatch):
    """The lane counts of the engines the calls run on."""
    used = []
    made = _engine.Engine.__init__

    def spy(self, dll, sample_rate, lanes=0):
        made(self, dll, sample_rate, lanes)
        if lanes:  # not the probe of the widest
            assert self.lanes == lanes
            used.append(lanes)

    monkeypatch.setattr(_engine.Engine, "__init__", spy)
    monkeypatch.setattr(_engine, "_free", type(_engine._free)())  # no engine kept from before
    return used


def clip_by_clip(monkeypatch, *args, **kwargs):
    """process_batch as it runs without the engine: one fresh Effect start per clip."""
    with monkeypatch.context() as m:
        m.setenv(_engine.ENV_BATCH_LIBRARY, _engine.OFF)
        return quindle.process_batch(*args, **kwargs)


def own_params(count, spread=0.5):
    out = [{k: v for k, v in quindle.random_params([4, i], spread=spread).items() if k != "seed"}
           for i in range(count)]
    out[0] = None  # the shared settings only
    return out


def test_the_engine_is_found_beside_the_library(monkeypatch):
    monkeypatch.delenv(_engine.ENV_BATCH_LIBRARY, raising=False)
    path = _engine.library_path()
    assert path is not None and path.parent == quindle.library_path().parent
    monkeypatch.setenv(_engine.ENV_BATCH_LIBRARY, "/nonexistent/libquindle-batch.so")
    with pytest.raises(FileNotFoundError, match="QUINDLE_BATCH_LIBRARY"):
        quindle.process_batch(np.zeros((8, 100), np.float32), 16000)


# count, channels, seconds, rate, workers: below four clips a worker runs them one by one; from
# four, on the widest engine it fills (4, 8, 16 lanes).
CASES = [
    (3, 0, 0.3, 16000, 1),
    (4, 0, 0.3, 16000, 1),
    (9, 2, 0.25, 44100, 1),
    (21, 0, 0.5, 16000, 1),
    (37, 2, 0.2, 48000, 1),
    (40, 0, 0.2, 22050, 3),
    (24, 2, 0.2, 96000, 4),
    (8, 0, 0.2, 16000, 3),  # three clips a worker: clip by clip
    (33, 0, 0.3, 16000, 2),  # telephone's medium around the engine
]


@pytest.mark.parametrize("count, channels, seconds, rate, workers", CASES)
def test_a_batch_gives_the_clip_by_clip_bytes(monkeypatch, widths, count, channels, seconds,
                                              rate, workers):
    batch = np.stack([voice(seconds, rate, channels, seed=i) for i in range(count)])
    args = dict(seed=1234, params=own_params(count), workers=workers, preset="telephone"
                if rate == 16000 and channels == 0 else None, input_drive=2.5)
    got = quindle.process_batch(batch, rate, **args)
    widest = _engine.widest(_engine.library_path())
    expect = max((w for w in _engine.WIDTHS if w <= min(-(-count // workers), widest)), default=0)
    if args["preset"] and workers == 1:
        expect = 0  # through the medium, one worker renders clip by clip
    assert set(widths) == ({expect} if expect else set())
    assert_bits_equal(got, clip_by_clip(monkeypatch, batch, rate, **args))


def test_clips_of_any_length_mono_and_stereo_mixed(monkeypatch, widths):
    rng = np.random.default_rng(3)
    lengths = [0, 1, 5, 511, 512, 513, 4096, 10007, 16000, 3, 0, 777]
    clips = [voice(n / 16000, 16000, 2 if i % 3 else 0, seed=i) for i, n in enumerate(lengths)]
    clips[4] = (rng.standard_normal(512) * 40).astype(np.float64)  # driven hard, float64 in
    clips[5] = (clips[5] * 32767).astype(np.int16)
    # The fixed sequence (None, 0) beside seeds, and extreme values, which are clamped.
    seeds = [None, 0, 1, 2**64 - 1] + list(range(5, 5 + len(clips) - 4))
    params = own_params(len(clips), spread=1.0)
    params[1] = {"Input Drive": 1e9, "mix": -5.0}
    with pytest.warns(quindle.ClampWarning):
        got = quindle.process_batch(clips, 16000, seed=seeds, params=params, workers=2)
    with pytest.warns(quindle.ClampWarning):
        want = clip_by_clip(monkeypatch, clips, 16000, seed=seeds, params=params, workers=2)
    assert widths
    for g, w, c in zip(got, want, clips):
        assert g.dtype == w.dtype == c.dtype and g.shape == w.shape == c.shape
        assert g.tobytes() == w.tobytes()


def test_each_width_gives_the_same_bytes(monkeypatch, widths):
    batch = np.stack([voice(0.3, 16000, 0, seed=i) for i in range(16)])
    params = own_params(16)
    runs = {}
    for count in (4, 8, 16):  # the widest engine each count fills
        runs[count] = quindle.process_batch(batch[:count], 16000, seed=8, params=params[:count])
    want = clip_by_clip(monkeypatch, batch, 16000, seed=8, params=params)
    for count, got in runs.items():
        assert_bits_equal(got, want[:count])
    ran = sorted(set(widths))
    assert ran == [w for w in _engine.WIDTHS if w <= max(ran)] and ran[0] == 4


def test_torch_batches_run_on_the_engine(monkeypatch, widths):
    torch = pytest.importorskip("torch")
    from quindle.torch import Degrade

    batch = torch.from_numpy(np.stack([voice(0.25, 16000, 1, seed=i) for i in range(12)]))
    for preset, workers, lanes in ((None, 1, 8), ("telephone", 2, 4)):
        widths.clear()
        got = Degrade(16000, preset=preset, seed=21, workers=workers)(batch)
        assert set(widths) == {lanes}
        with monkeypatch.context() as m:
            m.setenv(_engine.ENV_BATCH_LIBRARY, _engine.OFF)
            want = Degrade(16000, preset=preset, seed=21, workers=workers)(batch)
        assert_bits_equal(got.numpy(), want.numpy())


@pytest.mark.parametrize("medium", [dict(medium_rate=8000, codec="ulaw"),
                                    dict(medium_rate=11025, keep_rate=True),
                                    dict(codec="alaw", loudness=-20.0)])
def test_the_medium_around_the_engine_gives_the_same_bytes(monkeypatch, widths, medium):
    lengths = [0, 1, 300, 4000, 4001, 2500, 7, 4000, 999, 1200]
    clips = [voice(n / 16000, 16000, 2 if i % 2 else 0, seed=i) for i, n in enumerate(lengths)]
    args = dict(seed=77, params=own_params(len(clips)), workers=2, **medium)
    got = quindle.process_batch(clips, 16000, **args)
    want = clip_by_clip(monkeypatch, clips, 16000, **args)
    for g, w in zip(got, want):
        assert_bits_equal(g, w)
    same = np.stack([voice(0.2, 16000, 2, seed=i) for i in range(9)])
    args["params"] = args["params"][:9]
    assert_bits_equal(quindle.process_batch(same, 16000, **args),
                      clip_by_clip(monkeypatch, same, 16000, **args))
    assert set(widths) == {4}  # five clips a worker


@pytest.mark.parametrize("preset", [None, "telephone"])
def test_augment_on_the_engine_writes_the_clip_by_clip_files(monkeypatch, widths, tmp_path,
                                                             preset):
    sf = pytest.importorskip("soundfile")
    from quindle import augment

    clean = tmp_path / "clean"
    clean.mkdir()
    for i in range(14):
        rate, channels = (16000, 0) if i % 3 else (22050, 2)
        sf.write(clean / f"u{i:02d}.wav", 1.5 * voice(0.2 + 0.01 * i, rate, channels, seed=i).T,
                 rate, subtype=("PCM_16", "FLOAT")[i % 2])
    (clean / "broken.wav").write_bytes(b"RIFF\x10\x00\x00\x00WAVEjunk")
    sf.write(clean / "quad.wav", np.zeros((100, 4), np.float32), 16000)

    def files(folder):
        return {p.name: p.read_bytes() for p in sorted(folder.iterdir())
                if p.name != augment.MANIFEST}

    summary = augment.run(clean, tmp_path / "engine", preset, variants=2, seed=5, workers=1)
    # One group: ten clips at 22050 Hz, eighteen at 16000; through the medium one by one.
    assert sorted(set(widths)) == ([] if preset else [8, 16])
    with monkeypatch.context() as m:
        m.setenv(_engine.ENV_BATCH_LIBRARY, _engine.OFF)
        again = augment.run(clean, tmp_path / "alone", preset, variants=2, seed=5, workers=1)
    assert (summary.rendered, len(summary.failed)) == (28, 4)
    assert (again.rendered, len(again.failed)) == (28, 4)
    assert files(tmp_path / "engine") == files(tmp_path / "alone")
    rows = augment.read_manifest(tmp_path / "engine" / augment.MANIFEST)[1]
    assert rows == augment.read_manifest(tmp_path / "alone" / augment.MANIFEST)[1]
    assert "4 channels" in rows["quad.v1.wav"]["error"]
    # A row replays (clip by clip) to the bytes the engine wrote.
    made = augment.replay(tmp_path / "engine" / augment.MANIFEST, "u04.v1.wav",
                          to=tmp_path / "replayed.wav")
    assert made.read_bytes() == (tmp_path / "engine" / "u04.v1.wav").read_bytes()


@pytest.mark.parametrize("channels, workers, medium", [(0, 1, {}), (2, 1, {}),
                                                       (0, 2, dict(medium_rate=8000))])
def test_a_padded_batch_with_lengths_gives_the_clip_by_clip_bytes(monkeypatch, widths, channels,
                                                                  workers, medium):
    batch = np.stack([voice(0.3, 16000, channels, seed=i) for i in range(12)])
    lengths = [4800, 0, 1, 3000, 4799, 512, 4097, 4800, 7, 2000, 100, 4321]
    for i, k in enumerate(lengths):
        batch[i, ..., k:] = np.nan  # the padding is never read
    args = dict(seed=9, params=own_params(12), lengths=lengths, workers=workers, **medium)
    got = quindle.process_batch(batch, 16000, **args)
    assert set(widths) == {8 if workers == 1 else 4}
    assert_bits_equal(got, clip_by_clip(monkeypatch, batch, 16000, **args))
