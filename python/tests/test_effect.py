"""Effect.process: the module's own output, bit for bit, in every layout and chunking."""

import numpy as np
import pytest
from conftest import assert_bits_equal, voice

import quindle

RATES = [16000, 44100, 48000]


@pytest.mark.parametrize("rate", RATES)
@pytest.mark.parametrize("layout", ["stereo", "mono-1d", "mono-2d"])
def test_output_is_the_modules_own(direct, busy_params, rate, layout):
    x = voice(1.2, rate, channels=0 if layout == "mono-1d" else 2)
    if layout == "mono-2d":
        x = x[:1]
    want = direct.render(x[0] if layout == "mono-2d" else x, rate, busy_params)
    got = quindle.Effect(rate, **busy_params).process(x)
    assert_bits_equal(got, want.reshape(x.shape))


def test_defaults_and_module_level_process_match(direct):
    x = voice(0.8, 16000)
    assert_bits_equal(quindle.process(x, 16000), direct.render(x, 16000))


@pytest.mark.parametrize("max_block", [1, 64, 512, 4096, 100000])
def test_max_block_changes_the_calls_not_the_output(direct, busy_params, max_block):
    # The block size given to tesk_mod_init sizes the delay line and changes the output, so it
    # is fixed; max_block only sets how many frames go into one call.
    x = voice(1.0, 48000)
    want = direct.render(x, 48000, busy_params)
    fx = quindle.Effect(48000, max_block=max_block, **busy_params)
    assert_bits_equal(fx.process(x), want)
    assert_bits_equal(quindle.process(x, 48000, max_block=max_block, **busy_params), want)


def test_mono_is_the_float32_average_of_both_channels(direct, busy_params):
    # Mono input runs as L = R = x; the result is 0.5 * (L + R) computed in float32, which
    # differs from either channel once Mono Collapse and the noise make them diverge.
    x = voice(1.0, 16000, channels=0)
    stereo = direct.render(np.stack([x, x]), 16000, busy_params)
    got = quindle.Effect(16000, **busy_params).process(x)
    assert_bits_equal(got, np.float32(0.5) * (stereo[0] + stereo[1]))
    assert not np.array_equal(stereo[0], stereo[1])


@pytest.mark.parametrize("layout", ["stereo", "mono"])
@pytest.mark.parametrize(
    "max_block, cuts",
    [
        (4096, [1, 1, 2, 4093, 4096, 4097, 10000]),  # around one block
        (64, [63, 64, 65, 1, 127, 1000]),  # many blocks per call
        (1, [5, 17]),  # one frame per block
        (512, [70000, 3]),  # past one scratch segment
    ],
)
def test_chunked_stream_equals_one_call(busy_params, layout, max_block, cuts):
    x = voice(2.0, 48000, channels=0 if layout == "mono" else 2)
    whole = quindle.Effect(48000, **busy_params).process(x)
    fx = quindle.Effect(48000, max_block=max_block, **busy_params)
    edges = np.cumsum([0] + cuts)
    edges = edges[edges < x.shape[-1]].tolist() + [x.shape[-1]]
    parts = [fx.process(x[..., a:b]) for a, b in zip(edges[:-1], edges[1:])]
    assert_bits_equal(np.concatenate(parts, axis=-1), whole)


def test_reset_restarts_and_keeps_the_parameters(busy_params):
    x = voice(0.5, 16000)
    fx = quindle.Effect(16000, **busy_params)
    first = fx.process(x)
    fx.process(x)  # state moved on
    values = fx.values
    fx.reset()
    assert fx.values == values
    assert_bits_equal(fx.process(x), first)


def test_input_is_left_alone_and_layout_does_not_matter(busy_params):
    x = voice(0.5, 16000)
    keep = x.copy()
    fortran = np.asfortranarray(x)
    strided = np.repeat(x, 2, axis=1)[:, ::2]  # non-contiguous view of the same samples
    want = quindle.process(x, 16000, **busy_params)
    assert_bits_equal(x, keep)
    assert_bits_equal(quindle.process(fortran, 16000, **busy_params), want)
    assert_bits_equal(quindle.process(strided, 16000, **busy_params), want)
    out = quindle.process(x, 16000)
    assert out.flags.c_contiguous and out.flags.writeable and not np.shares_memory(out, x)


@pytest.mark.parametrize("shape", [(0,), (1, 0), (2, 0)])
def test_empty_audio_gives_empty_audio(shape):
    out = quindle.Effect(16000).process(np.zeros(shape, np.float32))
    assert out.shape == shape and out.dtype == np.float32


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_non_finite_audio_is_refused_before_it_reaches_the_state(busy_params, bad):
    x = voice(0.5, 16000)
    fx = quindle.Effect(16000, **busy_params)
    want = quindle.process(x, 16000, **busy_params)
    poisoned = x.copy()
    poisoned[1, 1234] = bad
    with pytest.raises(ValueError, match="NaN or infinite"):
        fx.process(poisoned)
    assert_bits_equal(fx.process(x), want)  # the effect is untouched


def test_huge_finite_audio_is_not_mistaken_for_non_finite(direct):
    x = np.full((2, 1000), 3e38, np.float32)  # its sum overflows, its samples do not
    assert_bits_equal(quindle.Effect(16000).process(x), direct.render(x, 16000))


@pytest.mark.parametrize(
    "rate, error",
    [
        (1000, ValueError),
        (999.9, ValueError),
        (0, ValueError),
        (-48000, ValueError),
        (float("nan"), ValueError),
        (float("inf"), ValueError),
        (1536000.5, ValueError),  # above the bound, beyond any audio format
        (1e10, ValueError),  # accepted by the module, at about 10 GB of delay line
        ("48000", TypeError),
        (True, TypeError),
    ],
)
def test_sample_rates_the_module_would_replace_are_errors(rate, error):
    with pytest.raises(error, match="sample_rate"):
        quindle.Effect(rate)
    with pytest.raises(error, match="sample_rate"):
        quindle.process(np.zeros(10, np.float32), rate)
    with pytest.raises(error, match="sample_rate"):
        quindle.process_batch(np.zeros((2, 10), np.float32), rate)


def test_the_rate_bound_is_documented_and_can_be_lifted():
    assert quindle.MAX_SAMPLE_RATE == 1536000.0
    assert quindle.Effect(1536000).sample_rate == 1536000.0
    with pytest.raises(ValueError, match="pass max_rate= a higher bound"):
        quindle.Effect(3072000)
    assert quindle.Effect(3072000, max_rate=4e6).sample_rate == 3072000.0
    # Lifted without limit, a rate whose delay line cannot be sized is the module's refusal.
    with pytest.raises(ValueError, match="delay buffer would be too large"):
        quindle.Effect(1e12, max_rate=float("inf"))


@pytest.mark.parametrize("rate", [1000.5, 8000, 192000])
def test_rates_above_1000_hz_are_kept(rate, direct):
    # Were the rate replaced by 48000, the cutoffs would move and the output differ.
    x = voice(0.2, 8000)
    assert_bits_equal(quindle.process(x, rate), direct.render(x, rate))
    assert quindle.Effect(rate).sample_rate == rate


@pytest.mark.parametrize("block, error", [(0, ValueError), (-1, ValueError),
                                          (2**31, ValueError), (64.0, TypeError)])
def test_bad_max_block_is_an_error(block, error):
    with pytest.raises(error, match="max_block"):
        quindle.Effect(16000, max_block=block)


def test_closed_effect_refuses_work():
    fx = quindle.Effect(16000)
    with fx:
        fx.process(np.zeros(10, np.float32))
    fx.close()  # twice is fine
    for call in (lambda: fx.process(np.zeros(10, np.float32)), fx.reset,
                 lambda: fx.set(mix=0.5), lambda: fx.values):
        with pytest.raises(ValueError, match="closed"):
            call()
    assert "closed" in repr(fx)
