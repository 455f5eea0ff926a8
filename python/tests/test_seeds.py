"""Noise seeds: the fixed sequence by default, another sequence of events by seed."""

import json
import multiprocessing
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import pytest
from conftest import assert_bits_equal, plain_library, voice

import quindle

RATE = 16000
# Dropouts at every other check on average, twelve checks a second.
DROPOUTS = {"Connection Amount": 0.5, "Connection Rate": 12.0, "Connection Length": 40.0}


def dropout_windows(out):
    """The 10 ms windows where a steady tone went (nearly) silent."""
    w = out[: len(out) // 160 * 160].reshape(-1, 160)
    rms = np.sqrt((w.astype(np.float64) ** 2).mean(axis=1))
    return frozenset(np.flatnonzero(rms < 0.25 * np.median(rms)).tolist())


@pytest.fixture(scope="module")
def tone():
    t = np.arange(3 * RATE) / RATE
    return (0.3 * np.sin(2 * np.pi * 440 * t)).astype(np.float32)


def test_different_seeds_drop_out_at_different_moments(tone):
    patterns = {s: dropout_windows(quindle.process(tone, RATE, seed=s, **DROPOUTS))
                for s in (None, 0, 1, 2, 3, 2**64 - 1)}
    assert all(len(p) > 10 for p in patterns.values())
    assert patterns[None] == patterns[0]
    takes = [patterns[s] for s in (None, 1, 2, 3, 2**64 - 1)]
    assert len(set(takes)) == len(takes), "two seeds gave the same dropouts"
    again = dropout_windows(quindle.process(tone, RATE, seed=2, **DROPOUTS))
    assert again == patterns[2]


@pytest.mark.parametrize("seed", [None, 0, np.uint64(0), np.int8(0)])
def test_no_seed_and_seed_zero_are_libquindle_bit_for_bit(direct, busy_params, seed):
    x = voice(1.0, RATE)
    want = direct.render(x, RATE, busy_params)  # the plain library, fixed sequence
    assert_bits_equal(quindle.process(x, RATE, seed=seed, **busy_params), want)
    fx = quindle.Effect(RATE, seed=7, **busy_params)
    fx.reset(seed=seed)
    assert_bits_equal(fx.process(x), want)


@pytest.mark.parametrize("seed", [1, 987654321, 2**64 - 1, np.uint64(2**63)])
def test_same_seed_same_output_across_block_sizes_calls_and_chunks(busy_params, seed):
    x = voice(1.5, RATE)
    want = quindle.process(x, RATE, seed=seed, **busy_params)
    assert not np.array_equal(want, quindle.process(x, RATE, **busy_params))
    for max_block in (1, 64, 512, 100000):
        fx = quindle.Effect(RATE, max_block=max_block, seed=seed, **busy_params)
        assert_bits_equal(fx.process(x), want)
    fx = quindle.Effect(RATE, max_block=300, seed=seed, **busy_params)
    parts = [fx.process(x[:, a:b]) for a, b in [(0, 7), (7, 5000), (5000, x.shape[1])]]
    assert_bits_equal(np.concatenate(parts, axis=1), want)
    assert_bits_equal(quindle.process_batch(x[None], RATE, seed=[seed], **busy_params)[0], want)


def test_same_seed_same_output_in_other_processes(busy_params):
    x = voice(1.0, RATE)
    seeds = [5, 6, 2**64 - 2]
    with ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as pool:
        outs = [f.result(timeout=120) for f in
                [pool.submit(quindle.process, x, RATE, seed=s, **busy_params) for s in seeds]]
    for got, s in zip(outs, seeds):
        assert_bits_equal(got, quindle.process(x, RATE, seed=s, **busy_params))


def test_reset_keeps_the_seed_or_takes_a_new_one(busy_params):
    x = voice(0.5, RATE)
    fx = quindle.Effect(RATE, seed=11, **busy_params)
    first = fx.process(x)
    fx.reset()
    assert fx.seed == 11
    assert_bits_equal(fx.process(x), first)
    fx.reset(seed=12)
    assert_bits_equal(fx.process(x), quindle.process(x, RATE, seed=12, **busy_params))
    fx.reset(seed=None)
    assert fx.seed is None
    assert_bits_equal(fx.process(x), quindle.process(x, RATE, **busy_params))


def test_one_random_params_dict_reproduces_the_whole_render():
    x = voice(1.0, RATE)
    drawn = quindle.random_params(seed=[3, 1], spread=0.5)
    drawn.update(DROPOUTS)
    logged = json.loads(json.dumps(drawn))
    out = quindle.process(x, RATE, **drawn)
    assert_bits_equal(quindle.process(x, RATE, **logged), out)
    assert quindle.Effect(RATE, **logged).seed == drawn["seed"]
    other = dict(drawn, seed=drawn["seed"] + 1)  # the same values, another take
    assert not np.array_equal(quindle.process(x, RATE, **other), out)
    with pytest.raises(quindle.UnknownNameError, match="'seed' is not a parameter"):
        quindle.Effect(RATE).set(drawn)


RULE = r"a seed is a whole number from 0 to 2\*\*64 - 1"


@pytest.mark.parametrize(
    "seed, error",
    [(-1, ValueError), (2**64, ValueError), (-(2**70), ValueError), (1.0, TypeError),
     (float("nan"), TypeError), (True, TypeError), (np.bool_(False), TypeError),
     ("5", TypeError), (np.float64(3), TypeError), ([1], TypeError)],
)
def test_bad_seeds_state_the_rule_everywhere(seed, error):
    x = np.zeros(64, np.float32)
    calls = [lambda: quindle.Effect(RATE, seed=seed),
             lambda: quindle.Effect(RATE).reset(seed=seed),
             lambda: quindle.process(x, RATE, seed=seed),
             lambda: quindle.process_batch(x[None], RATE, seed=[seed]),
             lambda: quindle.process_batch(x[None], RATE, params=[{"seed": seed}])]
    if not isinstance(seed, list):
        calls.append(lambda: quindle.process_batch(x[None], RATE, seed=seed))
    for call in calls:
        with pytest.raises(error, match=RULE):
            call()


def test_the_fixed_seed_library_refuses_seeds_but_not_zero(monkeypatch, direct):
    monkeypatch.setenv("QUINDLE_LIBRARY", plain_library())
    assert not quindle.seeded()
    x = voice(0.3, RATE)
    with pytest.raises(ValueError, match="has only the fixed noise sequence"):
        quindle.Effect(RATE, seed=5)
    with pytest.raises(ValueError, match="has only the fixed noise sequence"):
        quindle.process(x, RATE, **quindle.random_params(1))
    assert_bits_equal(quindle.process(x, RATE, seed=0), direct.render(x, RATE))
    monkeypatch.undo()
    assert quindle.seeded()
