"""Preset files: the format shared with the command-line tool and the plugin."""

import warnings

import numpy as np
import pytest
from conftest import assert_bits_equal, voice

import quindle
from quindle import _library

RADIO = """# Old radio: narrow band, strong hum
# a comment line

High Cutoff = 3200
   Low Cutoff=400.5
Hum Amount = 0.6
"""


@pytest.fixture
def folder(tmp_path, monkeypatch):
    (tmp_path / "radio.preset").write_text(RADIO)
    (tmp_path / "clean.preset").write_text("#Nothing changed\n")
    (tmp_path / "notes.txt").write_text("not a preset\n")
    monkeypatch.setenv("QUINDLE_PRESETS", str(tmp_path))
    return tmp_path


def test_presets_are_read_with_description_and_listed_values(folder):
    found = quindle.presets()
    assert list(found) == ["clean", "radio"]
    radio = found["radio"]
    assert radio.description == "Old radio: narrow band, strong hum"
    assert dict(radio.params) == {"High Cutoff": 3200.0, "Low Cutoff": 400.5, "Hum Amount": 0.6}
    assert radio.path == folder / "radio.preset"
    assert found["clean"].description == "Nothing changed" and not found["clean"].params


def test_unlisted_parameters_keep_the_defaults_and_keywords_override(folder):
    defaults = quindle.Effect(16000).values
    fx = quindle.Effect(16000, preset="radio", hum_amount=0.1)
    want = defaults | {"High Cutoff": 3200.0, "Low Cutoff": 400.5, "Hum Amount": 0.1}
    assert fx.values == want
    assert quindle.Effect(16000, preset="clean").values == defaults


def test_a_preset_renders_like_its_values_set_by_hand(folder):
    x = voice(0.5, 16000)
    by_hand = quindle.process(x, 16000, **quindle.presets()["radio"].params)
    assert_bits_equal(quindle.process(x, 16000, preset="radio"), by_hand)
    assert_bits_equal(quindle.process(x, 16000, preset=quindle.presets()["radio"]), by_hand)


def test_random_params_centre_on_a_preset_by_name(folder):
    drawn = quindle.random_params(5, preset="radio", spread=0)
    assert drawn == quindle.Effect(16000, preset="radio").values


@pytest.mark.parametrize(
    "text, message",
    [
        ("# d\nInput Drive 1\n", ":2: expected 'Display Name = value'"),
        ("# d\ninput_drive = 1\n", ":2: write the parameter name exactly as 'Input Drive'"),
        ("# d\n\nInput Drve = 1\n", ":3: unknown parameter 'Input Drve'; did you mean input_drive"),
        ("# d\nInput Drive = loud\n", ":2: Input Drive: 'loud' is not a finite number"),
        ("# d\nInput Drive = nan\n", ":2: Input Drive: 'nan' is not a finite number"),
        ("# d\nInput Drive =\n", ":2: Input Drive: '' is not a finite number"),
        ("# d\nMix = 1\n\nMix = 0.5\n", ":4: Mix is already set on line 2"),
        ("# d\nMix = 0x1\n", ":2: Mix: '0x1' is not a finite number"),
        ("# d\nMix = 1_0\n", ":2: Mix: '1_0' is not a finite number"),
        ("# d\nMix = 1e400\n", ":2: Mix: '1e400' is not a finite number"),
    ],
)
def test_malformed_files_name_file_and_line(tmp_path, monkeypatch, text, message):
    (tmp_path / "bad.preset").write_text(text)
    monkeypatch.setenv("QUINDLE_PRESETS", str(tmp_path))
    with pytest.raises(ValueError) as e:
        quindle.presets()
    assert str(e.value).startswith(str(tmp_path / "bad.preset"))
    assert message in str(e.value)


def test_a_file_without_description_line_still_reads(tmp_path):
    # The other hosts take the first line as the description only when it is a comment.
    path = tmp_path / "bare.preset"
    path.write_text("Mix = 0.25\n# later comment\n")
    preset = quindle.Effect(16000, preset=path).values
    assert preset["Mix"] == 0.25
    assert quindle._presets.parse(path).description == ""


@pytest.mark.parametrize(
    "text, value",
    [("0.45", 0.45), ("+2.5", 2.5), (".5", 0.5), ("5.", 5.0), ("-0", -0.0), ("1e99", 3e38),
     ("1e-50", 0.0),
     # nearer a float32 midpoint than float64 can tell: rounding via float64 would tie
     ("1.00000005960464477539062500001", 1.0000001)],
)
def test_values_are_read_to_the_nearest_float32_in_one_rounding(text, value):
    got = quindle._presets.parse_value(text)
    assert np.float32(got).view(np.uint32) == np.float32(value).view(np.uint32)


def test_out_of_range_preset_values_clamp_with_a_warning_when_used(tmp_path, monkeypatch):
    (tmp_path / "hot.preset").write_text("# too hot\nInput Drive = 12\n")
    monkeypatch.setenv("QUINDLE_PRESETS", str(tmp_path))
    assert quindle.presets()["hot"].params["Input Drive"] == 12.0  # read as written
    with pytest.warns(quindle.ClampWarning, match="Input Drive = 12.0 is outside"):
        fx = quindle.Effect(16000, preset="hot")
    assert fx.values["Input Drive"] == 4.0


def test_unknown_preset_names_suggest(folder):
    with pytest.raises(quindle.UnknownNameError, match="unknown preset 'radi'.*did you mean radio"):
        quindle.Effect(16000, preset="radi")
    with pytest.raises(KeyError, match="known: clean, radio"):
        quindle.process(np.zeros(4, np.float32), 16000, preset="zzzz")
    with pytest.raises(FileNotFoundError):  # with a "/" it names a file, as for the CLI
        quindle.process(np.zeros(4, np.float32), 16000, preset="../radio")
    with pytest.raises(TypeError, match="preset"):
        quindle.Effect(16000, preset=3)


def test_presets_folder_lookup(tmp_path, monkeypatch):
    monkeypatch.setenv("QUINDLE_PRESETS", str(tmp_path / "missing"))
    with pytest.raises(FileNotFoundError, match="QUINDLE_PRESETS=.*missing: no such folder"):
        quindle.presets()
    monkeypatch.delenv("QUINDLE_PRESETS")
    source = _library.REPO_DIR / "presets"
    if source.is_dir():
        assert quindle.presets_dir() == source
    else:
        assert quindle.presets_dir() in (None, _library.PACKAGE_DIR / "_data" / "presets")


def test_shipped_presets_parse_and_stay_in_range(monkeypatch):
    monkeypatch.delenv("QUINDLE_PRESETS", raising=False)
    found = quindle.presets()
    if not found:
        pytest.skip(f"no preset files in {quindle.presets_dir()}")
    table = quindle.parameters()
    for name, preset in found.items():
        assert preset.description, f"{name}: empty description"
        for pname, value in preset.params.items():
            p = table[pname]
            assert p.min <= value <= p.max, f"{name}: {pname} = {value} outside its range"
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            quindle.random_params(0, preset=name)
