"""The binding renders a file exactly as the command-line tool does."""

import os
import re
import subprocess
from pathlib import Path

import numpy as np
import pytest
from conftest import assert_bits_equal, voice

import quindle

sf = pytest.importorskip("soundfile", reason="python3-soundfile is needed to write test files")

CLI = Path(os.environ.get("QUINDLE_CLI", ""))


@pytest.fixture(scope="module")
def cli():
    if not CLI.name or not CLI.is_file():
        pytest.skip(f"the command-line tool is not built (QUINDLE_CLI={str(CLI)!r} does not exist)")
    return CLI


def render(cli, tmp_path, audio, rate, params=None, preset=None, block=None, seed=None,
           extra=(), out_rate=None):
    """The CLI's render of audio: render IN OUT -p NAME=VALUE... --format float -f, then extra
    options; the output is expected at out_rate (default: rate)."""
    src, dst = tmp_path / "in.wav", tmp_path / "out.wav"
    sf.write(src, audio.T if audio.ndim == 2 else audio, rate, subtype="FLOAT")
    cmd = [str(cli), "-q", "--module", os.environ["QUINDLE_LIBRARY"], "render", str(src),
           str(dst), "--format", "float", "-f"]
    for name, value in (params or {}).items():
        cmd += ["-p", f"{name}={np.float32(value)}"]  # the shortest text naming the float32
    if preset is not None:
        cmd += ["--preset", str(preset)]
    if block is not None:
        cmd += ["--block", str(block)]
    if seed is not None:
        cmd += ["--seed", str(seed)]
    cmd += list(extra)
    run = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, f"{' '.join(cmd)}\n{run.stderr}"
    out, got_rate = sf.read(dst, dtype="float32", always_2d=True)
    assert got_rate == (out_rate or rate)
    return np.ascontiguousarray(out.T) if audio.ndim == 2 else out[:, 0].copy()


@pytest.mark.parametrize(
    "rate, channels",
    [(48000, 2), (16000, 0), (44100, 1)],  # stereo, 1-D mono, (1, n) mono
)
def test_same_samples_as_the_cli(cli, tmp_path, busy_params, rate, channels):
    x = voice(1.5, rate, channels=channels)
    want = render(cli, tmp_path, x, rate, busy_params)
    assert_bits_equal(quindle.process(x, rate, **busy_params), want.reshape(x.shape))


@pytest.mark.parametrize("block, max_block", [(64, 4096), (4096, 100), (512, 512)])
def test_block_sizes_change_neither_output(cli, tmp_path, busy_params, block, max_block):
    x = voice(1.0, 48000)
    want = render(cli, tmp_path, x, 48000, busy_params, block=block)
    assert_bits_equal(quindle.process(x, 48000, max_block=max_block, **busy_params), want)


def test_defaults_and_a_preset_file_as_the_cli(cli, tmp_path):
    x = voice(1.0, 22050, channels=0)
    assert_bits_equal(quindle.process(x, 22050), render(cli, tmp_path, x, 22050))
    preset = tmp_path / "band.preset"
    preset.write_text("# band test\nHigh Cutoff = 2345.678901\nMix = 0.7\nInput Drive = 3.3\n")
    override = {"Mix": 0.4}
    want = render(cli, tmp_path, x, 22050, override, preset=preset)
    assert_bits_equal(quindle.process(x, 22050, preset=preset, **override), want)


@pytest.mark.parametrize("seed", [0, 1, 2, 2**64 - 1])
def test_same_seed_same_samples_as_the_cli(cli, tmp_path, busy_params, seed):
    x = voice(1.0, 16000)
    want = render(cli, tmp_path, x, 16000, busy_params, seed=seed)
    assert_bits_equal(quindle.process(x, 16000, seed=seed, **busy_params), want)


def test_a_preset_the_readers_must_clamp_and_match_loosely_renders_as_the_cli(cli, tmp_path):
    preset = tmp_path / "loose.preset"
    preset.write_text("\ufeff# loose\r\ninput-DRIVE = 1e39\r\n  high_cutoff=-1e400\r\n"
                      "Mix = 0.70000001\r\nstatic density = 25\r\n")
    x = voice(1.0, 16000)
    with pytest.warns(quindle.ClampWarning):
        got = quindle.process(x, 16000, preset=preset)
    assert_bits_equal(got, render(cli, tmp_path, x, 16000, preset=preset))


def test_shipped_presets_by_name_as_the_cli(cli, tmp_path, monkeypatch):
    monkeypatch.delenv("QUINDLE_PRESETS", raising=False)
    names = sorted(quindle.presets())
    if not names:
        pytest.skip(f"no preset files in {quindle.presets_dir()}")
    x = voice(1.0, 16000)
    for name in names:
        want = render(cli, tmp_path, x, 16000, preset=name)
        assert_bits_equal(quindle.process(x, 16000, preset=name), want)


@pytest.mark.parametrize("channels, preset, options, kwargs", [
    (2, None, ["--medium-rate", "8000"], {"medium_rate": 8000}),
    (0, None, ["--medium-rate", "11025", "--keep-rate"], {"medium_rate": 11025, "keep_rate": True}),
    (1, None, ["--codec", "GSM"], {"codec": "GSM"}),
    (2, None, ["--codec", "opus:16k", "--loudness", "-23"], {"codec": "opus:16k", "loudness": -23}),
    # The command line wins over the preset's @codec ulaw; its @medium-rate 8000 stays.
    (0, "telephone", ["--codec", "alaw", "--loudness", "-19.5"],
     {"codec": "alaw", "loudness": -19.5}),
    (2, "walkie-talkie", ["--keep-rate"], {"keep_rate": True}),
    # The line: on its own at the file's rate, after a codec, and a preset's switched off.
    (1, None, ["--line", "dc"], {"line": "dc"}),
    (2, None, ["--medium-rate", "8000", "--codec", "gsm", "--line", "telephone"],
     {"medium_rate": 8000, "codec": "gsm", "line": "telephone"}),
    (0, "telephone", ["--line", "none"], {"line": "none"}),
])
def test_the_medium_options_as_the_cli(cli, tmp_path, monkeypatch, channels, preset, options,
                                       kwargs):
    monkeypatch.delenv("QUINDLE_PRESETS", raising=False)
    x = voice(1.0, 16000, channels=channels)
    host = quindle.presets()[preset].host if preset else {}
    rate = kwargs.get("medium_rate") or int(host.get("medium-rate", 16000))
    out_rate = rate if kwargs.get("keep_rate") else 16000
    want = render(cli, tmp_path, x, 16000, preset=preset, extra=options, out_rate=out_rate,
                  seed=3)
    got = quindle.process(x, 16000, preset=preset, seed=3, **kwargs)
    assert_bits_equal(got, want.reshape(got.shape))
    assert got.shape[-1] == round(x.shape[-1] * out_rate / 16000)


def test_the_clis_parameter_list_shows_the_same_metadata(cli):
    run = subprocess.run([str(cli), "--module", os.environ["QUINDLE_LIBRARY"], "params"],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()[1:]
    table = quindle.parameters().values()
    assert len(lines) == len(table)
    for line, p in zip(lines, table):
        scale = "log" if p.logarithmic else "integer" if p.integer else "linear"
        unit = re.escape(p.unit) + r"\s+" if p.unit else ""
        assert re.fullmatch(rf"\s*{p.index}\s+{re.escape(p.name)}\s+\S+\s+\S+\s+\S+\s+{unit}"
                            rf"{scale}\s+{re.escape(p.description)}", line), line
