"""python -m quindle augment: K takes of every file, a manifest that replays, resume."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest
from conftest import voice

import quindle

sf = pytest.importorskip("soundfile", reason="python3-soundfile is needed for augment")
from quindle import augment  # noqa: E402

FILES = {  # name: (rate, channels (0: mono), subtype)
    "a.wav": (16000, 0, "PCM_16"),
    "sub/b.flac": (44100, 2, "PCM_24"),
    "sub/c.wav": (22050, 2, "FLOAT"),
    "d.aiff": (8000, 0, "PCM_U8"),
}


@pytest.fixture(scope="module")
def clean(tmp_path_factory):
    folder = tmp_path_factory.mktemp("clean")
    for i, (name, (rate, channels, subtype)) in enumerate(FILES.items()):
        (folder / name).parent.mkdir(exist_ok=True)
        sf.write(folder / name, (1.5 * voice(0.4, rate, channels, seed=i)).T, rate,
                 subtype=subtype)
    (folder / "notes.txt").write_text("not audio\n")
    (folder / ".hidden.wav").write_bytes(b"")
    return folder


def run(*args):
    cmd = [sys.executable, "-m", "quindle", *map(str, args)]
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=300, env=os.environ)
    return done.returncode, done.stdout, done.stderr


def outputs(folder):
    """Every output file by relative path, with its bytes."""
    return {p.relative_to(folder).as_posix(): p.read_bytes()
            for p in sorted(folder.rglob("*")) if p.is_file() and p.name != augment.MANIFEST}


@pytest.fixture(scope="module")
def rendered(clean, tmp_path_factory):
    out = tmp_path_factory.mktemp("out")
    code, stdout, stderr = run("augment", clean, out, "--preset", "telephone", "--variants", 2,
                               "--seed", 11, "--workers", 3)
    assert code == 0, stderr
    assert "8 rendered, 0 already done, 0 failed" in stdout
    return out


def test_every_file_gets_k_takes_and_a_complete_manifest(clean, rendered):
    header, rows = augment.read_manifest(rendered / augment.MANIFEST)
    assert header["seed"] == 11 and header["in_dir"] == str(clean)
    names = sorted(f"{n.rsplit('.', 1)[0]}.v{k}.{n.rsplit('.', 1)[1]}" for n in FILES
                   for k in (0, 1))
    assert sorted(rows) == names == sorted(outputs(rendered))
    table = quindle.parameters()
    for name, row in rows.items():
        assert set(row["params"]) == set(table)  # every parameter, by display name
        assert 1 <= row["seed"] < 2**64
        src = FILES[row["file"]]
        assert (row["sample_rate"], row["subtype"]) == (src[0], src[2])
        info = sf.info(rendered / name)
        assert (info.samplerate, info.channels, info.subtype) == (src[0], max(src[1], 1), src[2])
    # Takes differ: in their parameters, in their noise seeds.
    assert rows["a.v0.wav"]["params"] != rows["a.v1.wav"]["params"]
    assert len({r["seed"] for r in rows.values()}) == len(rows)
    # No temporary file is left anywhere.
    assert not [p for p in rendered.rglob(".*")]


def test_the_manifest_replays_any_output_byte_for_byte(clean, rendered, tmp_path):
    for name in ("sub/b.v1.flac", "a.v0.wav", "sub/c.v1.wav", "d.v0.aiff"):
        target = tmp_path / name.replace("/", "_")
        code, stdout, stderr = run("replay", rendered / augment.MANIFEST, name, "--to", target)
        assert code == 0, stderr
        assert target.read_bytes() == (rendered / name).read_bytes(), name
    # The function, from the row alone: the samples as written.
    _, row = augment.find_row(rendered / augment.MANIFEST, "c.v0.wav")
    data, rate, _ = augment.render(row, clean)
    assert np.array_equal(data, sf.read(rendered / "sub/c.v0.wav", dtype="float32",
                                        always_2d=True)[0])


def test_same_outputs_whatever_the_worker_count(clean, rendered, tmp_path):
    code, _, stderr = run("augment", clean, tmp_path, "--preset", "telephone", "--variants", 2,
                          "--seed", 11, "--workers", 1)
    assert code == 0, stderr
    assert outputs(tmp_path) == outputs(rendered)


def test_resume_skips_finished_outputs_and_redoes_the_rest(clean, tmp_path):
    args = ["augment", clean, tmp_path, "--variants", 2, "--seed", 3, "--workers", 2]
    assert run(*args)[0] == 0
    first = outputs(tmp_path)
    stamps = {n: (tmp_path / n).stat().st_mtime_ns for n in first}
    (tmp_path / "a.v1.wav").unlink()  # as if the run had been stopped before it
    (tmp_path / "sub/c.v0.wav").write_bytes(b"cut short")  # damaged since
    with open(tmp_path / augment.MANIFEST, "a") as f:
        f.write('{"output": "d.v0.aiff", "trunc')  # a line cut by a kill
    code, stdout, _ = run(*args)
    assert code == 0 and "2 rendered, 6 already done" in stdout
    assert outputs(tmp_path) == first
    for name in set(first) - {"a.v1.wav", "sub/c.v0.wav"}:
        assert (tmp_path / name).stat().st_mtime_ns == stamps[name], name
    lines = (tmp_path / augment.MANIFEST).read_text().splitlines()
    assert len(lines) == 1 + 8 and all(json.loads(line) for line in lines)
    # Other settings are other outputs: everything is rendered again.
    code, stdout, _ = run("augment", clean, tmp_path, "--variants", 2, "--seed", 4)
    assert code == 0 and "8 rendered, 0 already done" in stdout


def test_a_bad_file_fails_alone(clean, tmp_path):
    src = tmp_path / "in"
    src.mkdir()
    (src / "good.wav").write_bytes((clean / "a.wav").read_bytes())
    (src / "broken.wav").write_bytes(b"RIFF\x10\x00\x00\x00WAVEjunk")
    sf.write(src / "quad.wav", np.zeros((100, 4), np.float32), 16000)
    code, stdout, stderr = run("augment", src, tmp_path / "out", "--seed", 1)
    assert code == 1 and "1 rendered, 0 already done, 2 failed" in stdout
    assert "broken.wav" in stderr and "quad.wav" in stderr and "4 channels" in stderr
    assert sorted(outputs(tmp_path / "out")) == ["good.v0.wav"]


@pytest.mark.parametrize(
    "args, message",
    [(["--variants", "0"], "at least 1"), (["--seed", "-1"], "a seed is a whole number"),
     (["--spread", "2"], "[0, 1]"), (["--preset", "nope"], "unknown preset 'nope'")],
)
def test_bad_arguments_are_clear_errors(clean, tmp_path, args, message):
    code, _, stderr = run("augment", clean, tmp_path, *args)
    assert code in (1, 2) and message in stderr, stderr


@pytest.mark.parametrize(
    "fmt, subtype, bits",
    [("WAV", "PCM_16", 16), ("FLAC", "PCM_24", 24), ("WAV", "PCM_32", 32),
     ("AIFF", "PCM_S8", 8), ("WAV", "PCM_U8", 8), ("WAV", "FLOAT", None), ("WAV", "ULAW", None)],
)
def test_outputs_beyond_full_scale_are_rounded_and_clipped_not_wrapped(tmp_path, fmt, subtype,
                                                                        bits):
    # The effect's output reaches 4x full scale; libsndfile's own float conversion would wrap.
    y = np.array([[0.0], [0.25], [-0.5], [0.99], [1.0], [-1.0], [1.7], [-3.9], [1e-6], [0.5]],
                 np.float32)
    data, clipped = augment.encode(y, subtype)
    path = tmp_path / f"out.{fmt.lower()}"
    augment.write(path, data, 8000, {"format": fmt, "subtype": subtype, "endian": "FILE"})
    back, _ = sf.read(path, dtype="float64", always_2d=True)
    if subtype == "FLOAT":
        assert clipped == 0 and np.array_equal(back, y)
    elif bits is None:  # companded: clipped to full scale before encoding
        assert clipped == 2 and back.max() <= 1.0 and back.min() >= -1.0
        assert np.all(np.sign(back[1:8]) == np.sign(y[1:8]))
    else:
        top = 2.0 ** (bits - 1)
        want = np.clip(np.rint(y.astype(np.float64) * top), -top, top - 1) / top
        assert np.array_equal(back, want)
        assert clipped == 3  # 1.0 is one step beyond the largest code, like 1.7 and -3.9
