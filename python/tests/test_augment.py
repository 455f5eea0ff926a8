"""python -m quindle augment: K takes of every file, a manifest that replays, resume."""

import hashlib
import json
import os
import re
import signal
import subprocess
import sys
import time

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
    # Other settings would mix other draws in: refused, unless asked to render everything.
    for changed in (["--seed", 4], ["--seed", 3, "--preset", "telephone"],
                    ["--seed", 3, "--spread", 0.5]):
        code, stdout, stderr = run("augment", clean, tmp_path, "--variants", 2, *changed)
        assert code == 1 and "give --overwrite" in stderr, stderr
        assert f"{changed[-2][2:]} " in stderr.split("made with", 1)[1]
    assert outputs(tmp_path) == first
    code, stdout, _ = run("augment", clean, tmp_path, "--variants", 2, "--seed", 4,
                          "--overwrite")
    assert code == 0 and "8 rendered, 0 already done" in stdout
    # More variants with the same settings are fine: the first two are kept.
    code, stdout, _ = run("augment", clean, tmp_path, "--variants", 3, "--seed", 4)
    assert code == 0 and "4 rendered, 8 already done" in stdout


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
    # The failures are in the manifest with their errors, and a resume tries them again.
    manifest = tmp_path / "out" / augment.MANIFEST
    _, rows = augment.read_manifest(manifest)
    assert sorted(rows) == ["broken.v0.wav", "good.v0.wav", "quad.v0.wav"]
    assert "4 channels" in rows["quad.v0.wav"]["error"] and "error" not in rows["good.v0.wav"]
    assert rows["broken.v0.wav"]["file"] == "broken.wav" and rows["broken.v0.wav"]["error"]
    code, _, stderr = run("replay", manifest, "quad.v0.wav")
    assert code == 1 and "failed when it was rendered" in stderr and "4 channels" in stderr
    code, stdout, stderr = run("augment", src, tmp_path / "out", "--seed", 1)
    assert code == 1 and "0 rendered, 1 already done, 2 failed" in stdout
    assert len(augment.read_manifest(manifest)[1]) == 3


def test_ogg_outputs_are_the_same_bytes_on_every_run(tmp_path):
    # libsndfile draws each stream's serial at random; augment sets one from the pages.
    src = tmp_path / "in"
    src.mkdir()
    sf.write(src / "a.ogg", voice(0.6, 16000).T, 16000, format="OGG", subtype="VORBIS")
    sf.write(src / "b.opus", voice(0.6, 48000, 0).T, 48000, format="OGG", subtype="OPUS")
    for out in ("one", "two"):
        code, _, stderr = run("augment", src, tmp_path / out, "--seed", 4, "--variants", 2)
        assert code == 0, stderr
    first = outputs(tmp_path / "one")
    assert sorted(first) == ["a.v0.ogg", "a.v1.ogg", "b.v0.opus", "b.v1.opus"]
    assert first == outputs(tmp_path / "two")
    serials = {name: data[14:18] for name, data in first.items()}
    assert len(set(serials.values())) == 4  # from each output's own content
    # Every page's CRC is right: libogg drops a page whose CRC is wrong, so the samples decode
    # as from the file libsndfile wrote.
    _, rows = augment.read_manifest(tmp_path / "one" / augment.MANIFEST)
    for name in first:
        data, rate, info = augment.render(rows[name], src)
        plain = tmp_path / f"plain.{name.rsplit('.', 1)[1]}"
        sf.write(plain, data, rate, format=info["format"], subtype=info["subtype"])
        got = sf.read(tmp_path / "one" / name, dtype="float32")[0]
        assert np.array_equal(got, sf.read(plain, dtype="float32")[0]), name


def test_a_long_vorbis_output_is_written_whole(tmp_path):
    # libvorbis puts a buffer as long as one write on the stack: a minute at 44.1 kHz in one
    # write overflowed it and killed the process.
    x = np.tile(voice(1.0, 44100, 0)[:, None], (60, 1))
    path = tmp_path / "long.ogg"
    augment.write(path, x, 44100, {"format": "OGG", "subtype": "VORBIS", "endian": "FILE"})
    assert sf.info(path).frames == len(x)


def test_a_stream_that_is_not_one_whole_ogg_stream_is_refused(tmp_path):
    from quindle import _ogg

    def ogg(seconds):
        path = tmp_path / f"{seconds}.ogg"
        sf.write(path, voice(seconds, 16000).T, 16000, format="OGG", subtype="VORBIS")
        return bytearray(path.read_bytes())

    one, other = ogg(0.3), ogg(0.4)
    for data in (one, other):
        _ogg.serial_from_content(data)
    assert one[14:18] != other[14:18]
    cases = [(bytearray(), "no pages"), (one[:-5], "a page is cut short"),
             (one[:20], "a page is cut short"), (b"RIFF" + one[4:], "no page at byte 0"),
             (one + b"\0" * 3, "a page is cut short"), (one + other, "more than one logical")]
    for data, message in cases:
        with pytest.raises(ValueError, match=message):
            _ogg.serial_from_content(bytearray(data))


@pytest.mark.filterwarnings("ignore::quindle.LoudnessWarning")
def test_the_medium_options_apply_to_every_output_and_replay(tmp_path):
    src = tmp_path / "in"
    src.mkdir()
    sf.write(src / "a.wav", voice(1.0, 16000).T, 16000, subtype="FLOAT")
    out = tmp_path / "out"
    args = ["augment", src, out, "--preset", "telephone", "--seed", 2, "--workers", 1]
    code, stdout, stderr = run(*args, "--codec", "ALAW", "--loudness", -23)
    assert code == 0 and "1 rendered" in stdout, stderr
    header, rows = augment.read_manifest(out / augment.MANIFEST)
    row = rows["a.v0.wav"]
    # The preset's @medium-rate and @line stay, its @codec gives way; the loudness comes last.
    assert row["medium"] == {"medium-rate": "8000", "codec": "alaw", "line": "telephone",
                             "loudness": -23.0}
    assert (header["codec"], header["loudness"], header["medium_rate"]) == ("alaw", -23.0, None)
    audio, _ = sf.read(src / "a.wav", dtype="float32", always_2d=True)
    want = quindle.process(audio, 16000, layout="channels_last", medium_rate=8000, codec="alaw",
                           line="telephone", loudness=-23, seed=row["seed"], **row["params"])
    got, _ = sf.read(out / "a.v0.wav", dtype="float32", always_2d=True)
    assert np.array_equal(got, want)
    code, _, stderr = run("replay", out / augment.MANIFEST, "a.v0.wav", "--to", tmp_path / "r.wav")
    assert code == 0 and (tmp_path / "r.wav").read_bytes() == (out / "a.v0.wav").read_bytes()
    # Another medium would mix other outputs in: refused like another seed.
    code, _, stderr = run(*args, "--codec", "ulaw", "--loudness", -23)
    assert code == 1 and "codec 'alaw' (now 'ulaw')" in stderr, stderr
    code, _, stderr = run(*args, "--codec", "alaw")
    assert code == 1 and "loudness -23.0 (now not given)" in stderr, stderr
    # none switches the preset's settings off: the effect alone, at the file's rate.
    code, _, stderr = run(*args, "--codec", "none", "--medium-rate", "none", "--line", "none",
                          "--overwrite")
    assert code == 0, stderr
    row = augment.read_manifest(out / augment.MANIFEST)[1]["a.v0.wav"]
    assert "medium" not in row
    got, _ = sf.read(out / "a.v0.wav", dtype="float32", always_2d=True)
    assert np.array_equal(got, quindle.process(audio, 16000, layout="channels_last",
                                               seed=row["seed"], **row["params"]))
    for bad, message in ((["--codec", "mp9"], "codec"), (["--loudness", "5"], "out of range"),
                         (["--medium-rate", "999"], "out of range"),
                         (["--medium-rate", "fast"], "whole number of Hz or none"),
                         (["--line", "cable"], "use telephone")):
        code, _, stderr = run("augment", src, tmp_path / "bad", "--seed", 2, *bad)
        assert code in (1, 2) and message in stderr and "Traceback" not in stderr, stderr
        assert not (tmp_path / "bad" / "a.v0.wav").exists()


def test_outputs_no_longer_planned_are_listed_and_pruned_on_request(clean, tmp_path):
    src = tmp_path / "in"
    src.mkdir()
    for name in ("a.wav", "d.aiff"):
        (src / name).write_bytes((clean / name).read_bytes())
    out = tmp_path / "out"
    manifest = out / augment.MANIFEST
    assert run("augment", src, out, "--variants", 3, "--seed", 5)[0] == 0
    first = outputs(out)
    # Fewer variants and a removed input: four outputs of the first run are no longer planned.
    (src / "d.aiff").unlink()
    code, stdout, stderr = run("augment", src, out, "--variants", 2, "--seed", 5)
    assert code == 0 and "0 rendered, 2 already done" in stdout, stderr
    assert "4 stale outputs of an earlier run kept" in stdout and "--prune" in stderr
    assert outputs(out) == first  # kept, and still in the manifest, marked
    _, rows = augment.read_manifest(manifest)
    stale = {"a.v2.wav", "d.v0.aiff", "d.v1.aiff", "d.v2.aiff"}
    assert {k for k, r in rows.items() if r.get("stale")} == stale
    # A stale row naming a path out of the folder is never followed.
    victim = tmp_path / "victim.wav"
    victim.write_bytes(b"keep")
    with open(manifest, "a") as f:
        f.write(json.dumps({**rows["a.v2.wav"], "output": "../victim.wav"}) + "\n")
    # Planned again, a stale output is an output like any other.
    code, stdout, stderr = run("augment", src, out, "--variants", 3, "--seed", 5, "--prune")
    assert code == 0 and "0 rendered, 3 already done" in stdout, stderr
    assert "3 stale outputs of an earlier run deleted" in stdout
    assert "is ignored" in stderr and "climbs out of" in stderr
    assert victim.read_bytes() == b"keep"
    assert sorted(outputs(out)) == ["a.v0.wav", "a.v1.wav", "a.v2.wav"]
    _, rows = augment.read_manifest(manifest)
    assert sorted(rows) == ["a.v0.wav", "a.v1.wav", "a.v2.wav"]
    assert not any("stale" in r for r in rows.values())


def test_the_header_names_the_version_the_libraries_and_the_command(clean, rendered):
    header, _ = augment.read_manifest(rendered / augment.MANIFEST)
    assert header["quindle"] == quindle.__version__
    library = os.path.realpath(os.environ["QUINDLE_LIBRARY"])  # the file the link names
    with open(library, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    assert header["library"] == {"file": os.path.basename(library), "sha256": digest}
    # telephone has a medium: the medium library is named too.
    with open(os.environ["QUINDLE_MEDIUM_LIBRARY"], "rb") as f:
        assert header["medium_library"]["sha256"] == hashlib.sha256(f.read()).hexdigest()
    assert header["command"][:4] == ["python3", "-m", "quindle", "augment"]
    assert header["command"][4:] == [str(clean), str(rendered), "--preset", "telephone",
                                     "--variants", "2", "--seed", "11", "--workers", "3"]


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


def one_row_manifest(rendered, folder, **changes):
    """A manifest in folder holding one row of the rendered run, with changes."""
    header, rows = augment.read_manifest(rendered / augment.MANIFEST)
    row = {**rows["a.v0.wav"], **changes}
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / augment.MANIFEST
    path.write_text(json.dumps(header) + "\n" + json.dumps(row) + "\n")
    return path, row["output"]


@pytest.mark.parametrize(
    "changes, message",
    [({"output": "../../escaped/f.wav"}, "climbs out of"),
     ({"output": "sub/../../f.wav"}, "climbs out of"),
     ({"output": "{tmp}/abs/f.wav"}, "is an absolute path"),
     ({"output": "manifest.jsonl"}, "is the manifest itself"),
     ({"output": "./manifest.jsonl"}, "is the manifest itself"),
     ({"output": "link/f.wav"}, "through a symbolic link"),
     ({"output": "linked.wav"}, "through a symbolic link"),
     ({"output": "."}, "names the folder itself"),
     ({"output": "f.wav", "file": "{tmp}/secret/s.wav"}, "is an absolute path"),
     ({"output": "f.wav", "file": "../secret/s.wav"}, "climbs out of"),
     ({"output": "f.wav", "file": "out.wav"}, "through a symbolic link")],
)
def test_replay_keeps_every_manifest_path_inside_its_folders(clean, rendered, tmp_path, changes,
                                                            message):
    # What a manifest names is data: it never reads or writes outside its two folders.
    secret = tmp_path / "secret"
    secret.mkdir()
    (secret / "s.wav").write_bytes((clean / "a.wav").read_bytes())
    changes = {k: v.replace("{tmp}", str(tmp_path)) for k, v in changes.items()}
    inputs = tmp_path / "in"
    inputs.mkdir()
    (inputs / "a.wav").write_bytes((clean / "a.wav").read_bytes())
    (inputs / "out.wav").symlink_to(secret / "s.wav")
    folder = tmp_path / "deep" / "er" / "m"
    folder.mkdir(parents=True)
    (folder / "link").symlink_to(tmp_path / "elsewhere", target_is_directory=True)
    (folder / "linked.wav").symlink_to(tmp_path / "elsewhere.wav")
    manifest, name = one_row_manifest(rendered, folder, **changes)
    before = manifest.read_bytes()
    code, _, stderr = run("replay", manifest, name, "--in-dir", inputs)
    assert code == 1 and message in stderr, stderr
    assert stderr.startswith("quindle replay: ") and "Traceback" not in stderr
    assert manifest.read_bytes() == before
    assert not (tmp_path / "escaped").exists() and not (tmp_path / "abs").exists()
    assert not (tmp_path / "elsewhere").exists() and not (tmp_path / "elsewhere.wav").exists()
    assert not (tmp_path / "deep" / "f.wav").exists()


def test_replay_still_writes_where_the_row_says_inside_the_folder_or_to(clean, rendered,
                                                                        tmp_path):
    manifest, _ = one_row_manifest(rendered, tmp_path / "m", output="new/sub/x.v0.wav")
    code, stdout, stderr = run("replay", manifest, "x.v0.wav")
    assert code == 0, stderr
    assert (tmp_path / "m/new/sub/x.v0.wav").read_bytes() == (rendered / "a.v0.wav").read_bytes()
    code, _, stderr = run("replay", manifest, "x.v0.wav", "--to", manifest)
    assert code == 1 and "the manifest itself" in stderr, stderr
    broken, _ = one_row_manifest(rendered, tmp_path / "n", seed=None)
    lines = broken.read_text().splitlines()
    row = json.loads(lines[1])
    del row["seed"]
    broken.write_text(lines[0] + "\n" + json.dumps(row) + "\n")
    code, _, stderr = run("replay", broken, "a.v0.wav")
    assert code == 1 and "the row of a.v0.wav lacks 'seed'" in stderr, stderr
    code, _, stderr = run("replay", manifest, "nope.wav")
    assert code == 1 and stderr == f"quindle replay: {manifest}: no output is named 'nope.wav'\n"
    code, _, stderr = run("replay", tmp_path / "gone.jsonl", "a.v0.wav")
    assert code == 1 and stderr == f"quindle replay: {tmp_path / 'gone.jsonl'}: no such manifest\n"


@pytest.mark.parametrize("where", ["same", "out inside in", "in inside out"])
def test_overlapping_input_and_output_folders_are_refused(clean, tmp_path, where):
    src = tmp_path / "in"
    (src / "deeper").mkdir(parents=True)
    (src / "a.wav").write_bytes((clean / "a.wav").read_bytes())
    in_dir, out_dir = {"same": (src, src), "out inside in": (src, src / "out"),
                       "in inside out": (src / "deeper", src)}[where]
    code, _, stderr = run("augment", in_dir, out_dir, "--seed", 1)
    assert code == 1 and "choose a folder outside it" in stderr, stderr
    assert sorted(p.name for p in src.rglob("*")) == ["a.wav", "deeper"]


def test_an_input_linked_from_outside_fails_alone(clean, tmp_path):
    src = tmp_path / "in"
    src.mkdir()
    (src / "a.wav").write_bytes((clean / "a.wav").read_bytes())
    (src / "b.wav").symlink_to(clean / "a.wav")
    code, stdout, stderr = run("augment", src, tmp_path / "out", "--seed", 1)
    assert code == 1 and "1 rendered, 0 already done, 1 failed" in stdout
    assert "b.wav" in stderr and "symbolic link" in stderr


@pytest.fixture(scope="module")
def long_job(tmp_path_factory):
    """One 2 s input in 300 takes: long enough to stop in the middle."""
    folder = tmp_path_factory.mktemp("long")
    sf.write(folder / "u.wav", voice(2.0, 16000, 0), 16000, subtype="PCM_16")
    return folder


def start_and_wait_for_rows(args, manifest, rows=3):
    cmd = [sys.executable, "-m", "quindle", *map(str, args)]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=os.environ)
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and proc.poll() is None:
        if manifest.exists() and manifest.read_text().count("\n") >= 1 + rows:
            return proc
        time.sleep(0.01)
    proc.kill()
    pytest.fail(f"no {rows} rows in {manifest} in time: {proc.communicate()}")


def rows_on_disk(out):
    _, rows = augment.read_manifest(out / augment.MANIFEST)
    for name, row in rows.items():  # every recorded output is there, complete
        assert (out / name).stat().st_size == row["bytes"], name
    return rows


@pytest.mark.parametrize("sig, code", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_a_signal_stops_augment_and_keeps_every_finished_output(long_job, tmp_path, sig, code):
    out = tmp_path / "out"
    args = ["augment", long_job, out, "--variants", 300, "--seed", 5, "--workers", 2]
    proc = start_and_wait_for_rows(args, out / augment.MANIFEST)
    proc.send_signal(sig)
    stdout, stderr = proc.communicate(timeout=60)
    assert proc.returncode == code, stderr
    lines = stderr.strip().splitlines()
    assert len(lines) == 1 and "Traceback" not in stderr, stderr
    m = re.fullmatch(rf"quindle augment: stopped by {sig.name}: (\d+) of 300 outputs done "
                     r"\(run the same command again to do the rest\)", lines[0])
    assert m, lines[0]
    done = int(m.group(1))
    assert 3 <= done < 300  # it stopped, soon: a few clips in flight at most
    rows = rows_on_disk(out)
    assert len(rows) == done
    finished = {p.name for p in out.glob("*.wav")}
    assert finished == set(rows)  # no output beyond those recorded, none half-written
    assert not list(out.glob(".*"))
    stamps = {n: (out / n).stat().st_mtime_ns for n in rows}
    code2, stdout, stderr = run(*args)
    assert code2 == 0 and f"{300 - done} rendered, {done} already done, 0 failed" in stdout
    assert all((out / n).stat().st_mtime_ns == t for n, t in stamps.items())


def test_a_killed_augment_keeps_every_recorded_output(long_job, tmp_path):
    out = tmp_path / "out"
    args = ["augment", long_job, out, "--variants", 300, "--seed", 6, "--workers", 2]
    proc = start_and_wait_for_rows(args, out / augment.MANIFEST)
    proc.kill()
    proc.communicate(timeout=60)
    recorded = len(rows_on_disk(out))
    code, stdout, stderr = run(*args)
    assert code == 0 and f"{300 - recorded} rendered, {recorded} already done" in stdout, stderr
