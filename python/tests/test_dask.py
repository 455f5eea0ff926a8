"""Dask: a LocalCluster of several worker processes gives the single-process bytes."""

import os
import subprocess
import sys

import numpy as np
import pytest
from conftest import voice

import quindle

distributed = pytest.importorskip("distributed",
                                  reason="python3-distributed (Dask) is not installed")
sf = pytest.importorskip("soundfile", reason="python3-soundfile is needed for augment")
import quindle.dask  # noqa: E402
from quindle import augment  # noqa: E402

RATE = 16000
# Debian's tornado warns about its own use of asyncio inside distributed: not ours to fix.
pytestmark = pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=3, threads_per_worker=2, processes=True,
                                       dashboard_address=None, silence_logs=40)
    with distributed.Client(cluster) as c:
        c.wait_for_workers(3, timeout=120)
        yield c
    cluster.close()


def test_clips_on_the_cluster_equal_process_batch(client):
    clips = [voice(0.4, RATE, channels=0, seed=i) for i in range(10)]
    params = [None] + [quindle.random_params([6, i], spread=0.3) for i in range(1, 10)]
    for p in params[1:]:
        del p["seed"]  # the clips' seeds then come from seed=
    got = quindle.dask.process_clips(client, clips, RATE, preset="telephone", seed=21,
                                     params=params)
    want = quindle.process_batch(np.stack(clips), RATE, preset="telephone", seed=21,
                                 params=params)
    pids = client.run(os.getpid)
    assert len(set(pids.values())) == 3 and os.getpid() not in pids.values()
    for g, w in zip(got, want):
        assert g.dtype == np.float32 and g.tobytes() == w.tobytes()


def test_parts_on_the_engine_equal_the_clips_one_by_one(client, monkeypatch):
    clips = [voice(n / RATE, RATE, channels=i % 3, seed=i)
             for i, n in enumerate([0, 1, 700, 5000] * 10)]
    params = [{"Input Drive": 1.0 + 0.1 * i} for i in range(len(clips))]
    got = quindle.dask.process_clips(client, clips, RATE, seed=3, params=params)
    assert any(client.run(lambda: bool(quindle._engine._free)).values())  # engines were used
    monkeypatch.setenv("QUINDLE_BATCH_LIBRARY", "none")  # here only: the workers keep theirs
    want = quindle.process_batch(clips, RATE, seed=3, params=params)
    for g, w in zip(got, want):
        assert g.shape == w.shape and g.tobytes() == w.tobytes()


def folder_bytes(folder):
    return {p.relative_to(folder).as_posix(): p.read_bytes() for p in sorted(folder.rglob("*"))
            if p.is_file() and p.name != augment.MANIFEST}


def test_augment_on_the_cluster_equals_one_process(client, tmp_path):
    clean = tmp_path / "clean"
    (clean / "sub").mkdir(parents=True)
    for i in range(6):
        rate = (16000, 22050, 48000)[i % 3]
        sf.write(clean / ("sub" if i % 2 else "") / f"u{i}.wav",
                 voice(0.3, rate, channels=i % 3, seed=i).T, rate,
                 subtype=("PCM_16", "FLOAT")[i % 2])
    local = augment.run(clean, tmp_path / "local", "telephone", 2, 9, workers=2, progress=False)
    on_cluster = quindle.dask.augment(client, clean, tmp_path / "dask", "telephone", 2, 9)
    assert (local.rendered, on_cluster.rendered, on_cluster.failed) == (12, 12, [])
    assert folder_bytes(tmp_path / "dask") == folder_bytes(tmp_path / "local")
    assert (augment.read_manifest(tmp_path / "dask" / augment.MANIFEST)[1]
            == augment.read_manifest(tmp_path / "local" / augment.MANIFEST)[1])
    # The command line, given the scheduler's address.
    run = subprocess.run(
        [sys.executable, "-m", "quindle", "augment", str(clean), str(tmp_path / "cli"),
         "--preset", "telephone", "--variants", "2", "--seed", "9",
         "--scheduler", client.scheduler.address],
        capture_output=True, text=True, timeout=300, env=os.environ)
    assert run.returncode == 0, run.stderr
    assert folder_bytes(tmp_path / "cli") == folder_bytes(tmp_path / "local")
