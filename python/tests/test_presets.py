"""Preset files: the format shared with the command-line tool and the plugin."""

import os
import sys
import warnings
from pathlib import Path

import numpy as np
import pytest
from conftest import assert_bits_equal, voice

import quindle
from quindle import _library, _presets

# The shared table of preset cases and its parser live in common/, beside the table.
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "common"))
import preset_cases  # noqa: E402  (needs the path above)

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
    del drawn["seed"]
    assert drawn == quindle.Effect(16000, preset="radio").values


def shared_cases():
    return [pytest.param(c, id=f"{c.line}-{c.name}") for c in preset_cases.read()]


@pytest.mark.parametrize("case", shared_cases())
def test_the_shared_table_of_preset_cases(tmp_path, case):
    """The cases the other hosts' reader passes too: the same value, clamp or error each."""
    path = tmp_path / "case.preset"
    path.write_bytes(case.text)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        if case.errors:
            with pytest.raises(ValueError) as e:
                _presets.parse(path)
            message = str(e.value)
            assert message.startswith(f"{path}:"), message
            for part in case.errors:
                assert part in message
            assert not seen
            return
        preset = _presets.parse(path)
    got_warnings = [str(w.message) for w in seen]
    assert all(issubclass(w.category, quindle.ClampWarning) for w in seen)
    assert [(n, np.float32(v)) for n, v in preset.params.items()] == [
        (n, np.float32(v)) for n, v, _ in case.values]
    warned = [n for n, _, clamped in case.values if clamped]
    assert len(got_warnings) == len(warned), got_warnings
    for message, name in zip(got_warnings, warned):
        assert message.startswith(f"{path}:") and f"{name} = " in message, message
    for part in case.warnings:
        assert any(part in m for m in got_warnings), (part, got_warnings)
    assert list(preset.host.items()) == case.host
    assert preset.description == case.description


def test_the_shared_table_is_there_and_large():
    assert len(shared_cases()) > 50


@pytest.mark.parametrize("kind", ["directory", "fifo", "device", "large", "missing"])
def test_only_small_regular_files_are_read(tmp_path, kind):
    path = tmp_path / "p.preset"
    if kind == "directory":
        path.mkdir()
    elif kind == "fifo":
        os.mkfifo(path)
    elif kind == "device":
        path = Path("/dev/zero")
    elif kind == "large":
        path.write_bytes(b"# big\n" + b"#" * (64 * 1024))
    error = FileNotFoundError if kind == "missing" else ValueError
    message = {"directory": "is a directory", "fifo": "is a FIFO", "device": "is a device",
               "large": "is larger than 64 KiB", "missing": "no such preset file"}[kind]
    with pytest.raises(error, match=message) as e:  # at once: a FIFO would block, /dev/zero fill
        quindle.Effect(16000, preset=path)
    assert str(e.value).startswith(f"{path}: ")


def test_a_file_of_exactly_64_kib_is_read(tmp_path):
    path = tmp_path / "p.preset"
    body = b"Mix = 0.5\n"
    path.write_bytes(body + b"#" * (64 * 1024 - len(body)))
    assert _presets.parse(path).params == {"Mix": 0.5}


def test_a_file_without_description_line_still_reads(tmp_path):
    path = tmp_path / "bare.preset"
    path.write_text("Mix = 0.25\n# later comment\n")
    assert quindle.Effect(16000, preset=path).values["Mix"] == 0.25
    assert _presets.parse(path).description == ""


def test_values_are_read_as_the_other_hosts_read_them():
    # Through the nearest double, as the C++ reader (and the module's float argument) does: a
    # text just above a float32 midpoint becomes the midpoint, then rounds to even.
    assert _presets.parse_decimal("1.00000005960464477539062500001") == 1.0000000596046448
    assert _presets.clamp(1.0000000596046448, 0.0, 4.0) == (1.0, False)
    assert _presets.clamp(0.45, 0.0, 1.0) == (0.45, False)  # the short float32 name


def test_out_of_range_preset_values_are_clamped_with_a_warning_each_time(tmp_path, monkeypatch):
    (tmp_path / "hot.preset").write_text("# too hot\nInput Drive = 12\n")
    monkeypatch.setenv("QUINDLE_PRESETS", str(tmp_path))
    for _ in range(2):  # also when the file comes from the cache
        with pytest.warns(quindle.ClampWarning, match=r"hot.preset:2: Input Drive = 12 is "
                          r"outside its range \[0, 4\]; 4 is used"):
            fx = quindle.Effect(16000, preset="hot")
        assert fx.values["Input Drive"] == 4.0
    with pytest.warns(quindle.ClampWarning):
        assert quindle.presets()["hot"].params["Input Drive"] == 4.0


def test_a_preset_is_parsed_once_and_again_only_when_it_changes(tmp_path, monkeypatch):
    path = tmp_path / "p.preset"
    path.write_text("# one\nMix = 0.5\n")
    reads = []
    real = _presets.read_bytes
    monkeypatch.setattr(_presets, "read_bytes",
                        lambda p, *checked: reads.append(p) or real(p, *checked))
    x = voice(0.1, 16000)
    for _ in range(3):
        quindle.process(x, 16000, preset=str(path))
    assert len(reads) == 1
    path.write_text("# two, longer\nMix = 0.25\n")
    assert quindle.Effect(16000, preset=path).values["Mix"] == 0.25
    assert len(reads) == 2


def test_host_settings_are_kept_and_not_applied(tmp_path):
    path = tmp_path / "phone.preset"
    path.write_text("# Phone\n@medium-rate = 8000\n@codec = gsm\nHigh Cutoff = 3400\n")
    preset = _presets.parse(path)
    assert dict(preset.host) == {"medium-rate": "8000", "codec": "gsm"}
    fx = quindle.Effect(16000, preset=path)
    assert fx.values == quindle.Effect(16000, high_cutoff=3400).values
    assert fx.sample_rate == 16000.0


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
