"""process_batch: every clip alone from a fresh state, whatever the workers."""

import numpy as np
import pytest
from conftest import assert_bits_equal, voice

import quindle
from quindle import _seeds

RATE = 16000


@pytest.fixture(scope="module")
def clips():
    """Eight different stereo clips of 0.4 s."""
    return np.stack([voice(0.4, RATE, seed=i) for i in range(8)])


def own_params(count):
    """Per-clip dicts, some None, one drawn with its own noise seed left out."""
    out = [None, {"Input Drive": 3.0, "mix": 0.5}, None]
    out += [{k: v for k, v in quindle.random_params([2, i], spread=0.4).items() if k != "seed"}
            for i in range(3, count)]
    return out


@pytest.mark.parametrize(
    "form, layout",
    [("(B, N)", "channels_first"), ("(B, 1, N)", "channels_first"),
     ("(B, 2, N)", "channels_first"), ("(B, N, 2)", "channels_last")],
)
def test_each_clip_equals_process_alone(clips, form, layout):
    batch = {"(B, N)": clips[:, 0], "(B, 1, N)": clips[:, :1], "(B, 2, N)": clips,
             "(B, N, 2)": clips.transpose(0, 2, 1)}[form]
    params = own_params(len(clips))
    seeds = quindle.clip_seeds(99, len(clips))
    out = quindle.process_batch(batch, RATE, preset={"Hum Amount": 0.5}, seed=99, params=params,
                                layout=layout, honk_amount=0.9)
    assert out.shape == batch.shape and out.dtype == np.float32
    for i in range(len(clips)):
        alone = quindle.process(batch[i], RATE, preset={"Hum Amount": 0.5}, seed=seeds[i],
                                layout=layout, honk_amount=0.9, **(params[i] or {}))
        assert_bits_equal(out[i], alone)


# Bases of one and two 32-bit words and the words' edges, counts from one child to many.
@pytest.mark.parametrize("base, count", [(99, 4), (0, 1), (1, 300), (2**32 - 1, 3),
                                         (2**32, 5), (2**32 + 7, 2), (2**63, 17),
                                         (2**64 - 1, 64)])
def test_clip_seeds_come_from_seedsequence_spawn(monkeypatch, base, count):
    children = np.random.SeedSequence(base).spawn(count)
    want = [int(c.generate_state(1, np.uint64)[0]) for c in children]
    assert quindle.clip_seeds(base, count) == want
    # Should numpy's children ever differ from the mixing done for all at once, numpy's count.
    monkeypatch.setattr(_seeds, "spawned", lambda base, count: [0] * count)
    assert quindle.clip_seeds(base, count) == want


def test_clip_seeds_of_other_kinds():
    assert quindle.clip_seeds(None, 3) == [None] * 3
    assert quindle.clip_seeds([5, None, 0], 3) == [5, None, 0]
    assert len(set(quindle.clip_seeds(1, 100))) == 100


@pytest.mark.parametrize("dtype", [np.float32, np.int16])
def test_worker_count_does_not_change_the_output(clips, dtype):
    batch = clips[:, 0] if dtype == np.float32 else (clips[:, 0] * 32767).astype(np.int16)
    params = own_params(len(clips))
    want = quindle.process_batch(batch, RATE, seed=5, params=params, workers=1)
    for workers in (2, 3, 8, 32):
        got = quindle.process_batch(batch, RATE, seed=5, params=params, workers=workers)
        assert got.dtype == dtype
        assert np.array_equal(got.view(np.uint8), want.view(np.uint8)), workers
    # Clips do not depend on what ran before them on the same thread.
    again = quindle.process_batch(batch[::-1], RATE, seed=[quindle.clip_seeds(5, 8)[i]
                                                           for i in range(7, -1, -1)],
                                  params=params[::-1], workers=3)
    assert np.array_equal(again[::-1], want)


def test_seed_forms_and_logged_dicts(clips):
    batch = clips[:3, 0]
    fixed = quindle.process_batch(batch, RATE)  # no seed: every clip the fixed sequence
    for i in range(3):
        assert_bits_equal(fixed[i], quindle.process(batch[i], RATE))
    ss = quindle.process_batch(batch, RATE, seed=np.random.SeedSequence(4))
    assert_bits_equal(ss, quindle.process_batch(batch, RATE, seed=4))
    drawn = [quindle.random_params([8, i]) for i in range(3)]  # each with its noise seed
    out = quindle.process_batch(batch, RATE, params=drawn)
    for i in range(3):
        assert_bits_equal(out[i], quindle.process(batch[i], RATE, **drawn[i]))


@pytest.mark.parametrize("dtype, layout, medium", [
    (np.float32, "channels_first", {}), (np.int16, "channels_last", {}),
    (np.float32, "channels_first", {"preset": "telephone"})])
def test_a_padded_batch_with_lengths_renders_each_clip_on_its_own_frames(clips, dtype, layout,
                                                                         medium):
    lengths = [6400, 0, 1, 3000, 6399, 512, 4097, 6400]
    batch = (clips * 20000).astype(np.int16) if dtype is np.int16 else clips.copy()
    for i, k in enumerate(lengths):  # padding is never read, not even a NaN of it
        batch[i, :, k:] = 12345 if dtype is np.int16 else 0.9 if i % 2 else np.nan
    if layout == "channels_last":
        batch = batch.transpose(0, 2, 1)
    seeds = quindle.clip_seeds(5, len(clips))
    out = quindle.process_batch(batch, RATE, seed=5, lengths=np.array(lengths), layout=layout,
                                workers=3, **medium)
    assert out.shape == batch.shape and out.dtype == dtype
    for i, k in enumerate(lengths):
        clip = batch[i, :k] if layout == "channels_last" else batch[i, :, :k]
        row = out[i, :k] if layout == "channels_last" else out[i, :, :k]
        rest = out[i, k:] if layout == "channels_last" else out[i, :, k:]
        if k:
            alone = quindle.process(clip, RATE, seed=seeds[i], layout=layout, **medium)
            assert row.tobytes() == alone.tobytes()
        assert not rest.any()
    for lengths, error, message in (([1, 2], ValueError, "got 2 lengths for 8 clips"),
                                    ([6401] + [1] * 7, ValueError, r"lengths\[0\] = 6401"),
                                    ([1.5] + [1] * 7, TypeError, r"lengths\[0\]: expected"),
                                    (3, TypeError, "one length per clip")):
        with pytest.raises(error, match=message):
            quindle.process_batch(clips, RATE, lengths=lengths)
    with pytest.raises(ValueError, match="keep_rate"):
        quindle.process_batch(clips, RATE, medium_rate=8000, keep_rate=True, lengths=[1] * 8)
    with pytest.raises(TypeError, match="padded batch array"):
        quindle.process_batch([clips[0], clips[1, :, :9]], RATE, lengths=[1, 1])
    nan = clips.copy()
    nan[3, 1, 10] = np.nan
    with pytest.raises(ValueError, match=r"batch\[3\]: .*channel 1, sample 10"):
        quindle.process_batch(nan, RATE, lengths=[11] * 8)


def test_empty_batches_give_empty_batches():
    for shape in [(0, 100), (3, 0), (0, 2, 10), (2, 2, 0)]:
        out = quindle.process_batch(np.zeros(shape, np.float32), RATE)
        assert out.shape == shape and out.dtype == np.float32


def bad_clip():
    b = np.zeros((4, 100), np.float32)
    b[2, 5] = np.nan
    return b


@pytest.mark.parametrize(
    "batch, kwargs, error, message",
    [
        (np.zeros(100, np.float32), {}, ValueError, r"got shape \(100,\) \(one clip: quindle"),
        (np.zeros((2, 2, 2, 9), np.float32), {}, ValueError, "got shape"),
        (np.zeros((2, 3, 9), np.float32), {}, ValueError, "got 3 channels"),
        (np.zeros((2, 9, 2), np.float32), {}, ValueError, "layout='channels_last'"),
        (np.zeros((2, 9), np.float64), {"layout": "x"}, ValueError, "layout must be"),
        (bad_clip(), {}, ValueError, "first at clip 2, channel 0, sample 5"),
        (np.zeros((2, 9), np.float32), {"params": [{}]}, ValueError, "got 1 dicts for 2 clips"),
        (np.zeros((2, 9), np.float32), {"params": {"mix": 1}}, TypeError, "one parameter dict"),
        (np.zeros((2, 9), np.float32), {"params": [{}, 3]}, TypeError, r"params\[1\]"),
        (np.zeros((2, 9), np.float32), {"params": [{}, {"mx": 1}]}, quindle.UnknownNameError,
         "did you mean mix"),
        (np.zeros((2, 9), np.float32), {"seed": [1, 2, 3]}, ValueError, "got 3 seeds for 2"),
        (np.zeros((2, 9), np.float32), {"seed": [1, -2]}, ValueError, "seed for clip 1"),
        (np.zeros((2, 9), np.float32), {"seed": 1, "params": [{"seed": 2}, {}]}, ValueError,
         "give one of them"),
        (np.zeros((2, 9), np.float32), {"workers": 0}, ValueError, "at least 1"),
        (np.zeros((2, 9), np.float32), {"workers": 1.5}, TypeError, "whole number"),
        (np.ma.masked_array(np.zeros((2, 9), np.float32)), {}, ValueError, "masked"),
    ],
)
def test_bad_batches_and_arguments_are_clear_errors(batch, kwargs, error, message):
    with pytest.raises(error, match=message):
        quindle.process_batch(batch, RATE, **kwargs)


@pytest.mark.parametrize("form", ["(B, N)", "(B, 2, N)"])
def test_the_engine_gives_the_clip_by_clip_bytes(clips, form, monkeypatch):
    from quindle import _engine

    if _engine.library_path() is None:
        pytest.skip("no libquindle-batch.so beside the library in use")
    batch = clips[:, 0] if form == "(B, N)" else clips
    batch = np.concatenate([batch, batch[:3] * 1.5])  # eleven clips: lanes left over
    params = own_params(len(batch))
    used = []
    render = _engine.render
    monkeypatch.setattr(_engine, "render", lambda *a: used.append(1) or render(*a))
    for workers in (1, 3):
        got = quindle.process_batch(batch, RATE, seed=7, params=params, workers=workers)
        assert used, "process_batch did not use the engine"
        with monkeypatch.context() as m:
            m.setenv(_engine.ENV_BATCH_LIBRARY, _engine.OFF)
            want = quindle.process_batch(batch, RATE, seed=7, params=params, workers=workers)
        assert_bits_equal(got, want)
