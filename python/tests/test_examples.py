"""The augmentation example: one reproducible degradation per file, replayable from its log."""

import json
import subprocess
import sys
from pathlib import Path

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
