"""The examples: the augmentation script's log replays each file; the README's blocks run and
replay what they say."""

import json
import os
import re
import subprocess
import sys
import warnings
from pathlib import Path

import numpy as np
import pytest
from conftest import assert_bits_equal, voice

import quindle

sf = pytest.importorskip("soundfile", reason="python3-soundfile is needed for the example")
SCRIPT = Path(__file__).resolve().parent.parent / "examples" / "augment.py"


def augment(clean, out, *args):
    run = subprocess.run([sys.executable, str(SCRIPT), str(clean), str(out), *args],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    return json.loads((out / "params.json").read_text())


def test_each_file_gets_its_own_set_and_the_log_replays_it(tmp_path):
    clean = tmp_path / "clean"
    clean.mkdir()
    for i, (rate, channels) in enumerate([(16000, 0), (16000, 0), (44100, 2)]):
        sf.write(clean / f"utt{i}.wav", voice(0.5, rate, channels, seed=i).T, rate,
                 subtype="PCM_16")
    log = augment(clean, tmp_path / "a", "--seed", "5", "--threads", "3", "--spread", "0.4")
    assert sorted(log) == ["utt0.wav", "utt1.wav", "utt2.wav"]
    assert log["utt0.wav"] != log["utt1.wav"]
    for name, params in log.items():
        audio, rate = sf.read(clean / name, dtype="float32", always_2d=True)
        got, _ = sf.read(tmp_path / "a" / name, dtype="float32", always_2d=True)
        assert_bits_equal(got.T.copy(), quindle.process(audio.T, rate, **params))
    # Same seed, one thread: the same sets; another seed: other sets.
    assert augment(clean, tmp_path / "b", "--seed", "5", "--threads", "1", "--spread", "0.4") == log
    assert augment(clean, tmp_path / "c", "--seed", "6", "--spread", "0.4") != log


README = Path(__file__).resolve().parent.parent / "README.md"


def readme_blocks():
    text = README.read_text(encoding="utf-8")
    return re.findall(r"^```python\n(.*?)^```", text, flags=re.S | re.M)


def test_the_readme_examples_run_and_replay_what_they_say():
    # Each block runs as written, over small stand-ins for the names it leaves to the reader;
    # the blocks assert their own replays. A cluster is not at hand here (test_dask has one).
    audio = voice(0.5, 16000, 0)
    names = {"np": np, "quindle": quindle, "audio": audio, "clips": np.stack([audio] * 3),
             "stream": list(voice(0.5, 48000).reshape(2, 5, -1).transpose(1, 0, 2)),
             "write": [].append}
    blocks = readme_blocks()
    assert len(blocks) >= 4
    # A cluster is not at hand here (test_dask has one); the torch blocks cannot run under
    # ThreadSanitizer, whose runtime does not follow the fork of DataLoader workers.
    local = [(i, code) for i, code in enumerate(blocks) if "Client(" not in code]
    assert len(local) >= 3  # the plain, the preset and the torch examples at least
    tsan = "thread" in os.environ.get("QUINDLE_SANITIZE", "")
    runnable = [(i, code) for i, code in local if not (tsan and "quindle.torch" in code)]
    assert runnable, "no block of the README can run in this build"
    for i, code in runnable:
        if "quindle.torch" in code:
            torch = pytest.importorskip("torch", reason="python3-torch is not installed")
            names.update(torch=torch, waveform=torch.from_numpy(voice(0.5, 16000)),
                         dataset=[torch.from_numpy(voice(0.1, 16000, 0, seed=k))
                                  for k in range(32)])
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", quindle.LoudnessWarning)
            exec(compile(code, f"{README.name} block {i}", "exec"), names)


def test_the_top_readmes_example_renders_the_preset_it_draws_around(tmp_path, monkeypatch):
    # The headline example: its log must be the whole render, the preset's medium included.
    text = (README.parent.parent / "README.md").read_text(encoding="utf-8")
    block = re.search(r"^## In Python\n+```python\n(.*?)^```", text, flags=re.S | re.M)[1]
    monkeypatch.chdir(tmp_path)
    sf.write("clean.wav", voice(1.0, 16000).T, 16000, subtype="FLOAT")
    names = {"clips": np.stack([voice(0.2, 16000, 0)] * 2)}
    exec(compile(block, "README.md (In Python)", "exec"), names)
    audio, sr = sf.read("clean.wav", dtype="float32")
    drawn = quindle.random_params(seed=42, preset="telephone")
    sf.write("want.wav", quindle.process(audio.T, sr, preset="telephone", **drawn).T, sr)
    assert Path("degraded.wav").read_bytes() == Path("want.wav").read_bytes()
    assert json.loads(json.dumps(dict(names["plan"]))) == dict(names["plan"])
