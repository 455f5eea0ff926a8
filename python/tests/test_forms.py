"""What audio goes in and what comes back: every accepted dtype and layout, and each refusal."""

import warnings

import numpy as np
import pytest
from conftest import assert_bits_equal, voice

import quindle

RATE = 16000


def on_int16_grid(x):
    """x rounded to the int16 grid, so that every dtype below holds exactly the same samples."""
    return (np.round(x * 32768) / 32768).astype(np.float32)


def quantised(y, dtype):
    """float32 output in an integer dtype as soundfile scales it: k / 2**(bits - 1)."""
    info = np.iinfo(dtype)
    return np.clip(np.rint(y.astype(np.float64) * -float(info.min)), info.min,
                   info.max).astype(dtype)


@pytest.fixture(scope="module")
def ref():
    """The base clip (float32, on the int16 grid) and its float32 results, stereo and mono."""
    x = on_int16_grid(voice(0.5, RATE))
    return x, quindle.process(x, RATE), quindle.process(x[0], RATE)


# (name, input from the base clip x, layout, expected from the stereo and mono results)
ACCEPTED = [
    ("float32 (samples,)", lambda x: x[0], "channels_first", lambda s, m: m),
    ("float32 (1, samples)", lambda x: x[:1], "channels_first", lambda s, m: m[None]),
    ("float32 (2, samples)", lambda x: x, "channels_first", lambda s, m: s),
    ("float32 (samples, 2)", lambda x: x.T.copy(), "channels_last", lambda s, m: s.T),
    ("float32 (samples, 1)", lambda x: x[:1].T, "channels_last", lambda s, m: m[:, None]),
    ("float32 (samples,) last", lambda x: x[0], "channels_last", lambda s, m: m),
    ("float64 (2, samples)", lambda x: x.astype(np.float64), "channels_first",
     lambda s, m: s.astype(np.float64)),
    ("float64 (samples, 2)", lambda x: x.T.astype(np.float64), "channels_last",
     lambda s, m: s.T.astype(np.float64)),
    ("int16 (2, samples)", lambda x: (x * 32768).astype(np.int16), "channels_first",
     lambda s, m: quantised(s, np.int16)),
    ("int16 (samples, 1)", lambda x: (x[:1].T * 32768).astype(np.int16), "channels_last",
     lambda s, m: quantised(m[:, None], np.int16)),
    ("int32 (samples,)", lambda x: (x[0].astype(np.float64) * 2**31).astype(np.int32),
     "channels_first", lambda s, m: quantised(m, np.int32)),
    ("list of floats", lambda x: x[0].tolist(), "channels_first",
     lambda s, m: m.astype(np.float64)),
]


@pytest.mark.parametrize("name, make, layout, expect", ACCEPTED, ids=[c[0] for c in ACCEPTED])
def test_accepted_forms_come_back_in_the_same_form(ref, name, make, layout, expect):
    x, stereo, mono = ref
    audio = make(x)
    want = np.ascontiguousarray(expect(stereo, mono))
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # quiet material: nothing clips
        got = quindle.process(audio, RATE, layout=layout)
        by_effect = quindle.Effect(RATE).process(audio, layout=layout)
    assert got.dtype == want.dtype and got.shape == want.shape
    assert got.flags.c_contiguous and got.flags.writeable
    assert np.array_equal(got.view(np.uint8), want.view(np.uint8)), name
    assert np.array_equal(by_effect.view(np.uint8), want.view(np.uint8)), name


@pytest.mark.parametrize("subtype, dtype", [("PCM_16", np.int16), ("PCM_32", np.int32)])
def test_integer_pcm_is_scaled_as_soundfile_reads_it(tmp_path, subtype, dtype):
    # A file read as integers gives the samples of the same file read as float32.
    sf = pytest.importorskip("soundfile", reason="python3-soundfile is needed to write files")
    path = tmp_path / f"{subtype}.wav"
    sf.write(path, voice(0.3, RATE, seed=3).T, RATE, subtype=subtype)
    as_int, _ = sf.read(path, dtype=np.dtype(dtype).name, always_2d=True)
    as_float, _ = sf.read(path, dtype="float32", always_2d=True)
    got = quindle.process(as_int, RATE, layout="channels_last")
    want = quindle.process(as_float, RATE, layout="channels_last")
    assert got.dtype == dtype and np.array_equal(got, quantised(want, dtype))


def test_integer_output_is_clipped_with_a_warning():
    loud = (voice(0.5, RATE) * 3 * 32767).clip(-32768, 32767).astype(np.int16)
    hot = {"Input Drive": 4.0, "Output Gain": 2.0, "Mix": 1.0}
    with pytest.warns(quindle.ClipWarning, match=r"of \d+ output samples were beyond the int16 "
                      "range and clipped") as caught:
        out = quindle.process(loud, RATE, **hot)
    assert caught[0].filename == __file__
    assert out.dtype == np.int16 and out.max() == 32767 and out.min() == -32768
    as_float = quindle.process(loud.astype(np.float32) / 32768, RATE, **hot)
    assert np.abs(as_float).max() > 1.0  # float output keeps what int16 cannot hold
    assert np.array_equal(out, quantised(as_float, np.int16))


REFUSED = [
    (np.zeros(100, np.float16), "channels_first", "got dtype float16"),
    (np.zeros(100, ">f2"), "channels_first", "got dtype >f2"),
    ([[0.1, 0.2], [0.3]], "channels_first", "rows differ in length.*as a list"),
    (np.zeros(100, np.uint8), "channels_first", "got dtype uint8"),
    (np.zeros(100, np.int64), "channels_first", "got dtype int64"),
    (np.zeros(100, np.complex64), "channels_first", "got dtype complex64"),
    (np.zeros(100, bool), "channels_first", "got dtype bool"),
    (np.array(["0.5"]), "channels_first", "got dtype <U3"),
    (np.zeros((3, 100), np.float32), "channels_first", "got 3 channels.*process_batch"),
    (np.zeros((100, 2), np.float32), "channels_first", "layout='channels_last' or audio.T"),
    (np.zeros((100, 1), np.float32), "channels_first", "layout='channels_last' or audio.T"),
    (np.zeros((100, 3), np.float32), "channels_last", r"\(samples, channels\).*got 3 channels"),
    (np.zeros((2, 2, 100), np.float32), "channels_first", r"got shape \(2, 2, 100\).*process_b"),
    (np.float32(0.5), "channels_first", r"got shape \(\)"),
    (np.zeros(100, np.float32), "rows", "layout must be 'channels_first' or 'channels_last'"),
    (np.ma.masked_array(np.zeros(100, np.float32)), "channels_first", "audio.filled"),
    # A NaN hidden under the mask: refused as a masked array, never rendered with the NaN.
    (np.ma.masked_invalid(np.array([0.1, np.nan, 0.2], np.float32)), "channels_first",
     "masked arrays are not accepted"),
    (np.array([0.0, 1e300, 0.0]), "channels_first", "first at channel 0, sample 1.*float32 range"),
]


@pytest.mark.parametrize("audio, layout, message", REFUSED)
def test_refused_forms_say_what_to_pass(audio, layout, message):
    with pytest.raises(ValueError, match=message):
        quindle.process(audio, RATE, layout=layout)
    with pytest.raises(ValueError, match=message):
        quindle.Effect(RATE).process(audio, layout=layout)


def test_a_stack_of_two_clips_is_one_stereo_clip_the_documented_trap():
    # (2, N) is read as stereo: clip B leaks into clip A through the mono collapse. Run as a
    # batch, each clip stays alone.
    a, b = voice(0.5, RATE, 0, seed=1), voice(0.5, RATE, 0, seed=2)
    as_stereo = quindle.process(np.stack([a, b]), RATE)
    as_batch = quindle.process_batch(np.stack([a, b]), RATE)
    assert_bits_equal(as_batch[0], quindle.process(a, RATE))
    assert not np.array_equal(as_stereo[0], as_batch[0])


@pytest.mark.parametrize("dtype", [">f4", ">f8", ">i2", ">i4"])
def test_big_endian_arrays_are_taken_and_given_back_in_their_order(dtype):
    x = voice(0.3, RATE)
    native = np.dtype(dtype).newbyteorder("=")
    if native.kind == "i":
        x = (x * 0.5 * np.iinfo(native).max).astype(native)
    else:
        x = x.astype(native)
    got = quindle.process(x.astype(dtype), RATE, seed=2)
    assert got.dtype == np.dtype(dtype)
    assert np.array_equal(got, quindle.process(x, RATE, seed=2))
    batch = quindle.process_batch(np.stack([x, x]).astype(dtype), RATE, seed=2)
    assert batch.dtype == np.dtype(dtype)
    assert np.array_equal(batch, quindle.process_batch(np.stack([x, x]), RATE, seed=2))


@pytest.mark.parametrize("preset", [None, "telephone"])
def test_a_list_of_clips_of_different_lengths_is_a_list_of_results(preset):
    clips = [voice(0.3, RATE, 0, seed=1), voice(0.5, RATE, seed=2),
             voice(0.1, RATE, 1, seed=3).astype(np.float64), np.zeros(0, np.float32)]
    params = [{"Mix": 0.5}, None, {"Input Drive": 3.0}, None]
    for workers in (1, 3):
        outs = quindle.process_batch(clips, RATE, preset=preset, seed=7, params=params,
                                     workers=workers)
        assert isinstance(outs, list) and len(outs) == len(clips)
        for clip, out, s, p in zip(clips, outs, quindle.clip_seeds(7, 4), params):
            want = quindle.process(clip, RATE, preset=preset, seed=s, **(p or {}))
            assert out.shape == clip.shape and out.dtype == clip.dtype
            assert np.array_equal(out, want)
    # Clips of one length still make one array, as before.
    same = quindle.process_batch([clips[0], clips[0]], RATE, seed=7)
    assert isinstance(same, np.ndarray) and same.shape == (2, clips[0].size)


@pytest.mark.parametrize("clips, message", [
    ([np.zeros(10, np.float32), "noise"], r"batch\[1\]: expected float32"),
    ([np.zeros(10, np.float32), np.zeros((3, 20), np.float32)], r"batch\[1\]: .*3 channels"),
    ([np.zeros(10, np.float32), [[0.1, 0.2], [0.3]]], r"batch\[1\]: .*rows differ in length"),
    ([np.zeros(10, np.float32), np.array([0.0, np.nan])], r"batch\[1\]: audio contains NaN"),
])
def test_a_bad_clip_in_a_list_is_named(clips, message):
    with pytest.raises(ValueError, match=message):
        quindle.process_batch(clips, RATE)
