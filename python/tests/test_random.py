"""random_params: reproducible draws inside the ranges, around a preset, that replay exactly."""

import json
import warnings

import numpy as np
import pytest
from conftest import assert_bits_equal, voice

import quindle

CENTRE = {"Input Drive": 3.5, "High Cutoff": 3000.0, "Bitcrush Bits": 16.0, "Mix": 0.0}


def values_of(drawn):
    """The parameter values of a drawn dict, without its noise seed."""
    return {n: v for n, v in drawn.items() if n != "seed"}


def test_same_seed_same_set_other_seed_other_set():
    a = quindle.random_params(seed=7)
    assert quindle.random_params(seed=7) == a
    assert quindle.random_params(seed=np.random.default_rng(7)) == a
    b = quindle.random_params(seed=8)
    assert b != a
    assert all(b[n] != a[n] for n in a)  # every parameter is drawn, not just one
    assert quindle.random_params(seed=[7, 0]) != quindle.random_params(seed=[7, 1])


def test_a_generator_is_advanced_so_each_file_gets_its_own_set():
    rng = np.random.default_rng(42)
    first, second = quindle.random_params(rng), quindle.random_params(rng)
    assert first != second
    again = np.random.default_rng(42)
    assert [quindle.random_params(again), quindle.random_params(again)] == [first, second]


def test_no_seed_draws_fresh_sets():
    assert quindle.random_params() != quindle.random_params()


@pytest.mark.parametrize("spread", [0.0, 0.1, 0.5, 1.0])
@pytest.mark.parametrize("preset", [None, CENTRE])
def test_draws_stay_in_range_and_within_the_spread(spread, preset):
    table = quindle.parameters()
    centre = {n: p.default for n, p in table.items()} | (preset or {})
    for seed in range(40):
        with warnings.catch_warnings():
            warnings.simplefilter("error")  # a draw must never need clamping
            drawn = quindle.random_params(seed, preset=preset, spread=spread)
        noise = drawn.pop("seed")
        assert type(noise) is int and 1 <= noise < 2**64
        assert list(drawn) == list(table)
        for n, v in drawn.items():
            p = table[n]
            assert type(v) is float and p.min <= v <= p.max
            assert abs(v - centre[n]) <= spread * (p.max - p.min) * (1 + 1e-6) + 1e-6 * p.max


def test_zero_spread_is_the_preset_itself():
    assert values_of(quindle.random_params(1, spread=0)) == {
        n: p.default for n, p in quindle.parameters().items()}
    drawn = quindle.random_params(1, preset=CENTRE, spread=0)
    fx = quindle.Effect(16000, preset=CENTRE)
    assert values_of(drawn) == fx.values


def test_full_spread_reaches_across_the_range():
    draws = np.array([quindle.random_params(s, spread=1.0)["High Cutoff"] for s in range(300)])
    assert draws.min() < 2500 and draws.max() > 14500


def test_a_spread_mapping_varies_only_the_listed_parameters():
    defaults = {n: p.default for n, p in quindle.parameters().items()}
    drawn = values_of(quindle.random_params(3, spread={"input_drive": 0.5, "Hum Amount": 1.0}))
    varied = {n for n in drawn if drawn[n] != defaults[n]}
    assert varied == {"Input Drive", "Hum Amount"}
    # One number per parameter in table order: the listed ones match the full draw.
    full = quindle.random_params(3, spread=0.5)
    assert drawn["Input Drive"] == full["Input Drive"]


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"spread": -0.1}, ValueError, r"in \[0, 1\]"),
        ({"spread": 1.5}, ValueError, r"in \[0, 1\]"),
        ({"spread": float("nan")}, ValueError, r"in \[0, 1\]"),
        ({"spread": "wide"}, TypeError, "expected a number"),
        ({"spread": {"input_drve": 0.1}}, quindle.UnknownNameError, "input_drive"),
        ({"preset": {"Input Drve": 1.0}}, quindle.UnknownNameError, "input_drive"),
        ({"preset": "no such preset"}, KeyError, "unknown preset|no preset folder"),
    ],
)
def test_bad_arguments_are_clear_errors(kwargs, error, message):
    with pytest.raises((error, FileNotFoundError), match=message):
        quindle.random_params(1, **kwargs)


def test_a_logged_set_replays_bit_for_bit():
    x = voice(0.6, 16000)
    drawn = quindle.random_params(seed=99, preset=CENTRE, spread=0.3)
    logged = json.loads(json.dumps(drawn))
    assert logged == drawn
    assert_bits_equal(quindle.process(x, 16000, **logged), quindle.process(x, 16000, **drawn))
    # The values are already what the module stores: nothing is rounded on the way in.
    assert quindle.Effect(16000, **logged).values == values_of(drawn)


def test_ranges_by_any_spelling_draw_those_parameters_from_their_own_range():
    ranges = {"High Cutoff": (2500, 3800), "input-drive": (1.0, 1.5), "bitcrushbits": (8, 8)}
    plain = quindle.random_params(seed=3, preset="telephone")
    for seed in range(30):
        drawn = quindle.random_params(seed=seed, preset="telephone", ranges=ranges)
        assert 2500 <= drawn["High Cutoff"] <= 3800 and 1.0 <= drawn["Input Drive"] <= 1.5
        assert drawn["Bitcrush Bits"] == 8.0
    # One number per parameter, as before: the others are the draw without ranges.
    drawn = quindle.random_params(seed=3, preset="telephone", ranges=ranges)
    changed = {n for n in plain if drawn[n] != plain[n]}
    assert changed <= {"High Cutoff", "Input Drive", "Bitcrush Bits"}
    plan = quindle.random_plan(seed=3, preset="telephone", ranges=ranges)
    assert dict(plan.values, seed=plan.seed) == drawn


@pytest.mark.parametrize("kwargs", [{}, {"codec": "none"}, {"medium_rate": "none"},
                                    {"codec": "none", "medium_rate": "none", "loudness": -20}])
def test_a_plan_replays_its_own_medium_whatever_the_presets(kwargs):
    # Beside the preset's name, a medium switched off must stay off when the plan is replayed.
    x = voice(0.6, 16000)
    plan = quindle.random_plan(seed=8, preset="telephone", **kwargs)
    drawn = quindle.random_params(seed=8, preset="telephone")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", quindle.LoudnessWarning)
        want = quindle.process(x, 16000, preset="telephone", **kwargs, **drawn)
        assert_bits_equal(quindle.process(x, 16000, **plan), want)
        assert_bits_equal(quindle.process(x, 16000, **json.loads(json.dumps(dict(plan)))), want)
    assert plan.codec == (None if "codec" in kwargs else "ulaw")
    assert plan.medium_rate == (None if "medium_rate" in kwargs else 8000)


@pytest.mark.parametrize("ranges, error, message", [
    ({"High Cutof": (1, 2)}, quindle.UnknownNameError, "did you mean"),
    ({"High Cutoff": (3000, 2000)}, ValueError, "low <= high"),
    ({"Mix": (0.0, 1.5)}, ValueError, r"<= 1, the range of Mix"),
    ({"Mix": 0.5}, TypeError, r"expected \(low, high\)"),
    ({"Mix": (0.1, float("nan"))}, TypeError, "two numbers"),
    ({"Mix": (0.1, 0.2), "mix": (0.1, 0.2)}, ValueError, "given twice"),
    ([("Mix", (0, 1))], TypeError, "expected {name: "),
])
def test_bad_ranges_are_named(ranges, error, message):
    with pytest.raises(error, match=message):
        quindle.random_params(seed=1, ranges=ranges)
