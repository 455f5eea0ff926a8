"""The medium around the effect: a preset's @medium-rate / @codec and the explicit arguments.

Bit-exact agreement with the command-line tool is in test_cli.py; here: what the settings do,
how they combine, that every entry point applies them alike, and the errors.
"""

import warnings

import numpy as np
import pytest
from conftest import assert_bits_equal, voice

import quindle
from quindle import _medium

RATE = 16000
PARAMS = "High Cutoff = 7000\nMix = 0.8\nInput Drive = 2.5\nSelf Noise = 0.3\n"


@pytest.fixture
def preset_file(tmp_path):
    def make(host=""):
        path = tmp_path / f"p{abs(hash(host))}.preset"
        path.write_text("# medium test\n" + host + PARAMS)
        return path
    return make


def band_energy_above(y, rate, hz):
    """The share of y's energy above hz."""
    spectrum = np.abs(np.fft.rfft(np.asarray(y, np.float64), axis=-1)) ** 2
    freqs = np.fft.rfftfreq(y.shape[-1], 1 / rate)
    return spectrum[..., freqs > hz].sum() / spectrum.sum()


def test_a_presets_host_settings_are_applied_as_the_explicit_arguments(preset_file):
    x = voice(1.0, RATE)
    plain = quindle.process(x, RATE, preset=preset_file())
    hosted = quindle.process(x, RATE, preset=preset_file("@medium-rate 8000\n@codec ulaw\n"))
    explicit = quindle.process(x, RATE, preset=preset_file(), medium_rate=8000, codec="ulaw")
    assert_bits_equal(hosted, explicit)
    assert hosted.shape == x.shape
    # The effect's own noise reaches the top of the band; an 8 kHz channel ends at 4 kHz.
    assert band_energy_above(plain, RATE, 4200) > 1e-3
    assert band_energy_above(hosted, RATE, 4200) < 1e-5


def test_the_telephone_line_keeps_a_boom_and_dc_off_the_line():
    x = voice(2.0, RATE)
    t = np.arange(x.shape[-1]) / RATE
    # A 65 Hz pop boom as loud as the voice, and a DC offset as a coder leaves it.
    x = (x + 0.3 * np.sin(2 * np.pi * 65 * t) * (t > 1.0) + 0.05).astype(np.float32)
    dry = {"mix": 0.0}  # the input alone, so what changes is the line's doing
    y = quindle.process(x, RATE, medium_rate=8000, line="telephone", **dry)
    low = lambda z: 1 - band_energy_above(z, RATE, 100)  # noqa: E731
    assert low(quindle.process(x, RATE, medium_rate=8000, **dry)) > 0.2
    assert low(y) < 1e-3
    assert abs(float(np.mean(y))) < 1e-4
    assert band_energy_above(y, RATE, 3800) < 1e-4


def test_an_effect_says_it_does_not_apply_a_presets_medium(preset_file):
    with pytest.warns(UserWarning, match=r"@medium-rate 8000, @codec ulaw, which an Effect"):
        fx = quindle.Effect(RATE, preset=preset_file("@medium-rate 8000\n@codec ulaw\n"))
    fx.close()
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # nothing to say for a preset without host settings
        quindle.Effect(RATE, preset=preset_file()).close()


def test_explicit_arguments_win_over_the_presets(preset_file):
    x = voice(0.5, RATE, channels=0)
    hosted = preset_file("@medium-rate 6000\n@codec gsm\n")
    want = quindle.process(x, RATE, preset=preset_file(), medium_rate=11025, codec="alaw")
    assert_bits_equal(quindle.process(x, RATE, preset=hosted, medium_rate=11025, codec="ALAW"),
                      want)
    # Only the codec given: the preset's rate stays.
    assert_bits_equal(quindle.process(x, RATE, preset=hosted, codec="alaw"),
                      quindle.process(x, RATE, preset=preset_file(), medium_rate=6000,
                                      codec="alaw"))


@pytest.mark.parametrize("dtype, layout, channels", [
    (np.float32, "channels_first", 2),
    (np.int16, "channels_last", 1),
    (np.float64, "channels_first", 0),  # 1-D mono
])
def test_keep_rate_gives_the_medium_rates_length_in_the_clips_form(dtype, layout, channels):
    x = voice(0.5, RATE, channels=channels)
    x = x.T if layout == "channels_last" else x
    x = (x * 20000).astype(dtype) if dtype == np.int16 else x.astype(dtype)
    y = quindle.process(x, RATE, medium_rate=8000, keep_rate=True, layout=layout)
    want = list(x.shape)
    want[0 if layout == "channels_last" else -1] = RATE // 4  # 0.5 s at 8000 Hz
    assert y.dtype == dtype and y.shape == tuple(want)


def test_a_batch_equals_its_clips_one_by_one_through_the_medium(preset_file):
    clips = np.stack([voice(0.4, RATE, seed=i) for i in range(4)])
    preset = preset_file("@medium-rate 8000\n@codec opus:12000\n")
    for kwargs in ({}, {"keep_rate": True, "loudness": -20.0}):
        batch = quindle.process_batch(clips, RATE, preset=preset, seed=5, workers=3, **kwargs)
        seeds = quindle.clip_seeds(5, len(clips))
        for clip, got, s in zip(clips, batch, seeds):
            assert_bits_equal(got, quindle.process(clip, RATE, preset=preset, seed=s, **kwargs))


def test_the_torch_transform_applies_the_medium():
    torch = pytest.importorskip("torch", reason="python3-torch is not installed")
    from quindle.torch import Degrade

    x = torch.from_numpy(voice(0.5, RATE))
    degrade = Degrade(RATE, preset="telephone", seed=9, spread=0.0)
    plan = Degrade(RATE, preset="telephone", seed=9, spread=0.0).draw()
    assert (plan.medium_rate, plan.codec, plan.loudness, plan.line) == (8000, "ulaw", None,
                                                                        "telephone")
    want = quindle.process(x.numpy(), RATE, **plan)  # the plan carries the preset's medium
    assert_bits_equal(want, quindle.process(x.numpy(), RATE, medium_rate=8000, codec="ulaw",
                                            line="telephone", seed=plan.seed, **plan.values))
    assert_bits_equal(degrade(x).numpy(), want)
    # The explicit arguments override the preset's there too.
    other = Degrade(RATE, preset="telephone", seed=9, spread=0.0, codec="gsm", loudness=-23)
    assert_bits_equal(other(x).numpy(), quindle.process(
        x.numpy(), RATE, medium_rate=8000, codec="gsm", loudness=-23, line="telephone",
        seed=plan.seed, **plan.values))
    assert_bits_equal(other(x).numpy(), quindle.process(x.numpy(), RATE, **other.last_plan))


def test_loudness_leaves_a_clip_too_short_to_measure_as_it_is_with_a_warning():
    x = voice(0.3, RATE)
    with pytest.warns(quindle.LoudnessWarning, match="left as it is: too short"):
        y = quindle.process(x, RATE, loudness=-23)
    assert_bits_equal(y, quindle.process(x, RATE))
    assert np.max(np.abs(quindle.process(voice(1.0, RATE), RATE, loudness=-40))) < 0.1


def test_none_switches_a_presets_medium_off_and_none_leaves_it(preset_file):
    x = voice(0.5, RATE)
    hosted = preset_file("@medium-rate 8000\n@codec ulaw\n@line telephone\n")
    plain = preset_file()
    phone = {"line": "telephone"}
    cases = [
        ({}, {"medium_rate": 8000, "codec": "ulaw", **phone}),
        ({"medium_rate": "none"}, {"codec": "ulaw", **phone}),
        ({"codec": "None"}, {"medium_rate": 8000, **phone}),
        ({"line": "none"}, {"medium_rate": 8000, "codec": "ulaw"}),
        ({"medium_rate": "none", "codec": "none"}, phone),
        ({"medium_rate": "none", "codec": "none", "line": "NONE"}, {}),
        ({"medium_rate": None, "codec": "none", "loudness": -20, "line": "dc"},
         {"medium_rate": 8000, "loudness": -20, "line": "dc"}),
    ]
    for given, meant in cases:
        assert_bits_equal(quindle.process(x, RATE, preset=hosted, **given),
                          quindle.process(x, RATE, preset=plain, **meant))
    assert _medium.settings({"codec": "ulaw"}, codec="none") == _medium.NONE
    assert _medium.settings({"line": "telephone"}, line="none") == _medium.NONE
    with pytest.raises(ValueError, match=r"line: 'isdn': use telephone \(300-3400 Hz\), dc"):
        quindle.process(x, RATE, line="isdn")
    with pytest.raises(TypeError, match="line: True"):
        quindle.process(x, RATE, line=True)
    with pytest.raises(ValueError, match="medium_rate='none' leaves the clip's rate"):
        quindle.process(x, RATE, preset=hosted, medium_rate="none", keep_rate=True)


def test_the_mediums_notes_are_warnings():
    x = voice(2.0, RATE)
    with pytest.warns(quindle.LoudnessWarning,
                      match=r"not the target -3.0: the limiter held the true peak under -1.0 dBTP"):
        quindle.process(x, RATE, loudness=-3)
    hot = x.copy()
    hot[0, 100] = 1.5
    with pytest.warns(quindle.MediumWarning,
                      match=r"codec ulaw: 1 sample\(s\) beyond full scale were clipped"):
        quindle.process(hot, RATE, codec="ulaw", mix=0.0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # nothing to say for a quiet target
        quindle.process(x, RATE, loudness=-30, codec="gsm")


@pytest.mark.parametrize("kwargs, error, match", [
    ({"medium_rate": 1000}, ValueError, r"medium_rate=1000 Hz is out of range: give a whole "
                                        r"number of Hz above 1000 and at most 1536000"),
    ({"medium_rate": 1536001}, ValueError, "out of range"),
    ({"medium_rate": "8000"}, TypeError, "'8000' is not a whole number of Hz"),
    ({"medium_rate": 8000.5}, TypeError, "8000.5 is not a whole number of Hz"),
    ({"medium_rate": True}, TypeError, "not a whole number"),
    ({"codec": "mp3"}, ValueError, r"codec: .*mp3"),
    ({"codec": "opus:100"}, ValueError, r"codec: .*500"),
    ({"codec": "ulaw\0gsm"}, ValueError, "NUL"),
    ({"codec": 8}, TypeError, "codec: expected ulaw, alaw, gsm or opus:BITRATE"),
    ({"loudness": 3}, ValueError, r"loudness=3 LUFS is out of range: give -70 to 0 LUFS"),
    ({"loudness": float("nan")}, ValueError, "not a finite number of LUFS"),
    ({"loudness": "-23"}, TypeError, "not a number of LUFS"),
    ({"keep_rate": True}, ValueError, r"keep_rate=True keeps the rate of medium_rate=HZ"),
    ({"keep_rate": 1, "medium_rate": 8000}, TypeError, "keep_rate: expected True or False"),
])
def test_bad_medium_values_are_refused_before_anything_runs(kwargs, error, match):
    x = voice(0.1, RATE)
    with pytest.raises(error, match=match):
        quindle.process(x, RATE, **kwargs)
    with pytest.raises(error, match=match):
        quindle.process_batch(x[None], RATE, **kwargs)


def test_the_medium_needs_a_whole_sample_rate():
    with pytest.raises(ValueError, match="16000.5 Hz: the medium .* whole number of Hz"):
        quindle.process(voice(0.1, RATE), 16000.5, codec="ulaw")


def test_without_the_medium_library_only_host_settings_fail_and_say_what_to_build(
        preset_file, monkeypatch, tmp_path):
    x = voice(0.2, RATE)
    want = quindle.process(x, RATE, preset=preset_file())
    monkeypatch.setenv(_medium.ENV_MEDIUM_LIBRARY, str(tmp_path / "gone" / "libquindle-medium.so"))
    assert_bits_equal(quindle.process(x, RATE, preset=preset_file()), want)
    quindle.process(x, RATE, preset="default")
    hosted = preset_file("@medium-rate 8000\n@codec ulaw\n")
    with pytest.raises(FileNotFoundError) as e:
        quindle.process_batch(x[None], RATE, preset=hosted)
    message = str(e.value)
    assert f"preset '{hosted.stem}' sets @medium-rate 8000 and @codec ulaw" in message
    assert "--target quindle-medium" in message and _medium.ENV_MEDIUM_LIBRARY in message
    with pytest.raises(FileNotFoundError, match=r"^medium_rate=8000, which needs the medium"):
        quindle.process(x, RATE, medium_rate=8000)
    # Nothing looked for elsewhere: with the variable unset the build tree or the package is used.
    monkeypatch.delenv(_medium.ENV_MEDIUM_LIBRARY)
    monkeypatch.setattr(_medium._library, "_in_source_tree", lambda: False)
    monkeypatch.setattr(_medium._library, "INSTALLED_DIR", tmp_path)
    with pytest.raises(FileNotFoundError, match=str(tmp_path / "libquindle-medium.so")):
        quindle.process(x, RATE, codec="gsm")


def test_augment_applies_and_records_the_presets_host_settings(preset_file, tmp_path):
    sf = pytest.importorskip("soundfile", reason="python3-soundfile is needed for augment")
    from quindle import augment

    clean = tmp_path / "clean"
    clean.mkdir()
    x = voice(0.5, RATE)
    sf.write(clean / "a.wav", x.T, RATE, subtype="FLOAT")
    (row,) = augment.plan(clean, tmp_path / "out", preset_file("@medium-rate 8000\n"), spread=0.1)
    assert row["medium"] == {"medium-rate": "8000"}
    (plain,) = augment.plan(clean, tmp_path / "out", preset_file(), spread=0.1)
    assert "medium" not in plain  # rows of presets without host settings are as they were
    data, rate, _ = augment.render(row, clean)
    want = quindle.process(x, RATE, medium_rate=8000, seed=row["seed"], **row["params"])
    assert rate == RATE
    assert_bits_equal(np.ascontiguousarray(data.T), want)
