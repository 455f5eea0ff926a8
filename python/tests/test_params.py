"""Parameter names, values, clamping and replay."""

import json
import warnings

import numpy as np
import pytest
from conftest import assert_bits_equal, voice

import quindle
from quindle import _params


def test_every_name_form_reaches_its_own_parameter_and_only_it(direct):
    table = quindle.parameters()
    assert list(table) == list(direct.index)  # display names in module order
    for p in table.values():
        step = 0.1 * (p.max - p.min)
        target = p.default + step if p.default + step <= p.max else p.default - step
        for form in (lambda fx: fx.set(**{p.key: target}),
                     lambda fx: fx.set({p.name: target}),
                     lambda fx: fx.set(**{p.name.upper().replace(" ", "-"): target}),
                     lambda fx: fx.set(**{p.key.replace("_", ""): target})):
            fx = quindle.Effect(16000)
            before = fx.values
            form(fx)
            after = fx.values
            changed = [n for n in after if after[n] != before[n]]
            assert changed == [p.name]
            assert after[p.name] == pytest.approx(target, rel=1e-6)
            assert fx.params[p.name].value == after[p.name]


def test_keyword_names_are_the_display_names_in_snake_case():
    keys = {p.name: p.key for p in quindle.parameters().values()}
    assert keys["Input Drive"] == "input_drive"
    assert keys["AGC Amount"] == "agc_amount"
    assert keys["Pop Boom Freq"] == "pop_boom_freq"
    assert len(set(keys.values())) == len(keys)


def test_mapping_and_keywords_combine_with_keywords_last():
    fx = quindle.Effect(16000)
    fx.set({"Input Drive": 1.0, "Mix": 0.5}, input_drive=3.0)
    assert fx.values["Input Drive"] == 3.0 and fx.values["Mix"] == 0.5


@pytest.mark.parametrize("name, suggestion", [("input_drve", "input_drive"),
                                              ("Honk Freq", "honk_frequency"),
                                              ("agc amout", "agc_amount")])
def test_unknown_names_suggest_and_change_nothing(name, suggestion):
    fx = quindle.Effect(16000)
    before = fx.values
    with pytest.raises(quindle.UnknownNameError, match=f"unknown parameter '{name}'.*{suggestion}"):
        fx.set(**{"mix": 0.25, name: 1.0})
    assert fx.values == before  # the valid name in the same call was not applied either
    with pytest.raises(KeyError):  # usable as a mapping lookup failure too
        fx.params[name]
    assert name not in fx.params


def test_unknown_name_without_near_match_lists_all():
    with pytest.raises(ValueError, match="known: input_drive, clip_hardness"):
        quindle.Effect(16000, zzzz=1)


@pytest.mark.parametrize(
    "name, value, stored, warns",
    [
        ("input_drive", 9.0, 4.0, True),
        ("input_drive", -0.5, 0.0, True),
        ("input_drive", 4.0, 4.0, False),  # the ends themselves are in range
        ("honk_frequency", 200.0, 200.0, False),
        ("honk_frequency", 199.99, 200.0, True),
        ("agc_speed", 0.2, 0.2, False),  # a range end that is not exact in binary
        ("input_drive", 4.0000001, 4.0, False),  # rounds to 4.0 in float32: not clamped
        ("output_gain", float("inf"), 2.0, True),
        ("output_gain", -float("inf"), 0.0, True),
        ("output_gain", 1e40, 2.0, True),  # beyond float32
        ("bitcrush_bits", np.int64(40), 16.0, True),
        ("mix", np.float32(0.5), 0.5, False),
    ],
)
def test_out_of_range_values_are_clamped_with_a_warning(name, value, stored, warns):
    fx = quindle.Effect(16000)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        fx.set(**{name: value})
    assert fx.params[name].value == stored
    clamps = [w for w in caught if issubclass(w.category, quindle.ClampWarning)]
    assert len(clamps) == int(warns), [str(w.message) for w in caught]
    if warns:
        assert fx.params[name].name in str(clamps[0].message)
        assert "clamped" in str(clamps[0].message)


@pytest.mark.parametrize(
    "call",
    [
        lambda: quindle.Effect(16000).set(mix=5),
        lambda: quindle.Effect(16000, mix=5),
        lambda: quindle.process(np.zeros(10, np.float32), 16000, mix=5),
        lambda: quindle.Effect(16000, preset={"Mix": 5}),
    ],
)
def test_clamp_warning_points_at_the_callers_line(call):
    with pytest.warns(quindle.ClampWarning) as caught:
        call()
    assert caught[0].filename == __file__


@pytest.mark.parametrize(
    "value, error",
    [(float("nan"), ValueError), ("2.0", TypeError), (None, TypeError), (True, TypeError),
     ([1.0], TypeError)],
)
def test_non_numbers_are_errors(value, error):
    fx = quindle.Effect(16000)
    before = fx.values
    with pytest.raises(error, match="Input Drive"):
        fx.set(input_drive=value)
    assert fx.values == before


def test_recorded_values_replay_bit_for_bit(busy_params):
    x = voice(0.6, 16000)
    fx = quindle.Effect(16000, **busy_params)
    recorded = json.loads(json.dumps(fx.values))
    assert recorded == fx.values
    assert_bits_equal(quindle.Effect(16000, **recorded).process(x), fx.process(x))
    replay = quindle.Effect(16000)
    replay.set(recorded)
    assert replay.values == recorded


def test_values_read_as_short_decimals_that_name_the_float32():
    fx = quindle.Effect(16000)
    assert fx.values["Input Drive"] == 1.6 and repr(fx.params["AGC Speed"].min) == "0.2"
    for p in fx.params.values():
        assert np.float32(p.value) == np.float32(p.default)


def test_params_mapping_shows_ranges_and_live_values():
    fx = quindle.Effect(16000)
    assert len(fx.params) == len(quindle.parameters()) == 29
    p = fx.params["Honk Frequency"]
    assert (p.name, p.key, p.min, p.max, p.value) == (
        "Honk Frequency", "honk_frequency", 200.0, 5000.0, p.default)
    fx.set(honk_frequency=800)
    assert fx.params["honk_frequency"].value == 800.0
    assert "'Honk Frequency': 800 [200, 5000]" in repr(fx.params)


def test_params_carry_the_shared_metadata():
    table = quindle.parameters()
    assert all(p.description for p in table.values())
    picked = {n: (table[n].unit, table[n].logarithmic, table[n].integer) for n in
              ["High Cutoff", "Hum Frequency", "Static Length", "Static Density", "Bitcrush Bits",
               "Sample Hold", "Input Drive", "Mix"]}
    assert picked == {
        "High Cutoff": ("Hz", True, False),
        "Hum Frequency": ("Hz", False, False),  # 50 or 60 Hz: no use for a log scale
        "Static Length": ("ms", False, False),
        "Static Density": ("/s", False, False),
        "Bitcrush Bits": ("bits", False, False),  # takes fractions
        "Sample Hold": ("frames", False, True),
        "Input Drive": ("x", False, False),
        "Mix": ("", False, False),
    }
    # A log scale needs a range above zero.
    assert all(p.min > 0 for p in table.values() if p.logarithmic)
    live = quindle.Effect(16000).params["High Cutoff"]
    assert (live.unit, live.description) == (table["High Cutoff"].unit,
                                             table["High Cutoff"].description)


HEADER = "index\tname\tunit\tlv2_unit\tscale\tdescription\n"


@pytest.mark.parametrize(
    "text, message",
    [
        ("index\tname\n0\tMix\n", "expected the header"),
        ("", "no header line"),
        (HEADER + "0\tInput Drive\tx\tcoef\tlinear\n", "expected 6 tab-separated fields"),
        (HEADER + "1\tInput Drive\tx\tcoef\tlinear\td\n", "expected index 0"),
        (HEADER + "0\tInput Drive\tx\tcoef\tcubic\td\n", "scale 'cubic'"),
        (HEADER + "0\tInput Drive\t\tcustom:gain\tlinear\td\n", "needs a unit symbol"),
    ],
)
def test_a_malformed_metadata_table_names_its_line(text, message):
    with pytest.raises(ValueError, match=message):
        _params.read_metadata(text)


def test_the_metadata_table_reads_comments_blanks_and_crlf():
    rows = _params.read_metadata("# c\r\n\r\n" + HEADER.replace("\n", "\r\n")
                                 + "0\tA\tHz\thz\tlog\tone\r\n1\tB\t\t\tinteger\ttwo\r\n")
    assert rows == [("A", _params.Meta("Hz", "one", True, False)),
                    ("B", _params.Meta("", "two", False, True))]
