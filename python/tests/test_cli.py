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


def cli_file(cli, src, dst, *options):
    """The CLI's render of the file src into dst, keeping its format unless options say."""
    cmd = [str(cli), "-q", "--module", os.environ["QUINDLE_LIBRARY"], "render", str(src),
           str(dst), "-f", *options]
    run = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, f"{' '.join(cmd)}\n{run.stderr}"
    return dst.read_bytes()


@pytest.mark.parametrize("subtype, bits", [("PCM_16", 16), ("PCM_24", 24)])
def test_integer_files_round_to_nearest_as_the_cli_writes_them(cli, tmp_path, subtype, bits):
    from quindle import augment

    # Every 16-bit step and the half, quarter and three-quarter points between (24-bit: the
    # steps float32 holds so finely near 0, and the halves up to full scale), and beyond full
    # scale, through Mix 0, which passes the input untouched: what is left is the writer's
    # rounding.
    top = 2 ** (bits - 1)
    k = np.arange(-32768, 32768, dtype=np.float64)
    near = np.arange(top - 2000, top, dtype=np.float64)
    frac = np.concatenate([k + f for f in (0.0, 0.25, 0.5, 0.75)]
                          + [near, near + 0.5, [top, 1.5 * top]])
    values = (frac / top).astype(np.float32)
    assert np.array_equal(values.astype(np.float64) * top, frac)  # exact in float32
    x = np.stack([values, -values[::-1]], axis=1)
    sf.write(tmp_path / "in.wav", x, 16000, subtype="FLOAT")
    cli_bytes = cli_file(cli, tmp_path / "in.wav", tmp_path / "cli.wav", "-p", "Mix=0",
                         "--format", f"pcm{bits}")

    out = quindle.process(x, 16000, layout="channels_last", mix=0)
    assert np.array_equal(out, x)  # -0.0 comes back as 0.0
    data, clipped = augment.encode(out, subtype)
    augment.write(tmp_path / "py.wav", data, 16000, {"subtype": subtype, "endian": "FILE",
                                                     "format": "WAV"})
    assert (tmp_path / "py.wav").read_bytes() == cli_bytes
    got, _ = sf.read(tmp_path / "cli.wav", dtype="int32")
    want = np.clip(np.rint(x.astype(np.float64) * top), -top, top - 1)  # ties to even
    assert np.array_equal(got >> (32 - bits), want)
    assert clipped > 0
    if bits == 16:  # the int16 that process() gives an int16 caller: the same steps
        q, _ = quindle._audio.quantize(out, 16)
        assert np.array_equal(q, want)


@pytest.mark.parametrize("fmt, subtype, ext", [
    ("WAV", "PCM_16", "wav"), ("FLAC", "PCM_16", "flac"), ("AIFF", "PCM_24", "aiff"),
    ("WAV", "PCM_32", "wav"), ("WAV", "PCM_U8", "wav"), ("AIFF", "PCM_S8", "aiff"),
    # Float: the PEAK chunk left out, or (AIFF, RF64) kept with its time stamp 0.
    ("WAV", "FLOAT", "wav"), ("AIFF", "FLOAT", "aiff"), ("RF64", "FLOAT", "rf64"),
    ("CAF", "FLOAT", "caf"), ("W64", "DOUBLE", "w64")])
def test_augment_writes_the_same_file_as_the_cli(cli, tmp_path, fmt, subtype, ext):
    from quindle import augment

    clean = tmp_path / "clean"
    clean.mkdir()
    sf.write(clean / f"a.{ext}", (1.5 * voice(1.0, 16000)).T, 16000, subtype=subtype, format=fmt)
    summary = augment.run(clean, tmp_path / "out", seed=11, spread=0.4, workers=1,
                          progress=False)
    assert summary.rendered == 1
    _, rows = augment.read_manifest(tmp_path / "out" / augment.MANIFEST)
    row = rows[f"a.v0.{ext}"]
    options = ["--seed", str(row["seed"])]
    for name, value in row["params"].items():
        options += ["-p", f"{name}={np.float32(value)}"]
    want = cli_file(cli, clean / f"a.{ext}", tmp_path / f"cli.{ext}", *options)
    assert (tmp_path / "out" / f"a.v0.{ext}").read_bytes() == want


@pytest.mark.parametrize("subtype, ext", [("VORBIS", "ogg"), ("OPUS", "opus")])
def test_augment_writes_the_same_ogg_file_as_the_cli(cli, tmp_path, subtype, ext):
    from quindle import augment

    # Both replace libsndfile's random stream serial with one derived from the pages, and hand
    # libsndfile the frames in the same writes (a Vorbis stream depends on them): five seconds
    # are more than one. A quiet input: beyond full scale augment clips what it hands a lossy
    # encoder, and the CLI does not.
    clean = tmp_path / "clean"
    clean.mkdir()
    sf.write(clean / f"a.{ext}", (0.05 * voice(5.0, 16000)).T, 16000, format="OGG",
             subtype=subtype)
    summary = augment.run(clean, tmp_path / "out", seed=11, spread=0.4, workers=1,
                          progress=False)
    assert summary.rendered == 1
    _, rows = augment.read_manifest(tmp_path / "out" / augment.MANIFEST)
    row = rows[f"a.v0.{ext}"]
    assert row["subtype"] == subtype and row["clipped"] == 0
    options = ["--seed", str(row["seed"])]
    for name, value in row["params"].items():
        options += ["-p", f"{name}={np.float32(value)}"]
    want = cli_file(cli, clean / f"a.{ext}", tmp_path / f"cli.{ext}", *options)
    assert (tmp_path / "out" / f"a.v0.{ext}").read_bytes() == want
