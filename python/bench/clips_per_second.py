#!/usr/bin/python3
"""Clips per second for dataset augmentation: quindle against a torchaudio.functional chain.

    clips_per_second.py [--clips 256] [--seconds 3] [--rate 16000] [--workers 1,8] [--repeat 3]

Each clip is mono speech-like audio (the tests' voice signal), degraded with its own parameters
and noise seed as an augmentation pipeline does: quindle.process_batch with one random_params()
dict per clip around the "telephone" preset (or the defaults), on N threads; and, in the same run,
a comparable torchaudio.functional chain per clip (band-pass biquad, gain, added white noise with
its own generator), on N threads with one intra-op thread each, and as one batched call with N
intra-op threads. The figure is clips per second of wall time, best of --repeat runs.
"""

import argparse
import datetime
import os
import platform
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from conftest import voice  # noqa: E402  (the test signal: speech-like bursts and pauses)

import quindle  # noqa: E402


def best_of(repeat, fn):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def cpu_name():
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--clips", type=int, default=256)
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--rate", type=int, default=16000)
    ap.add_argument("--workers", default="1,8")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--preset", default="telephone")
    args = ap.parse_args()
    workers = [int(w) for w in args.workers.split(",")]
    rate = args.rate
    clips = np.stack([voice(args.seconds, rate, channels=0, seed=i) for i in range(args.clips)])
    preset = args.preset if args.preset in quindle.presets() else None
    draws = [quindle.random_params(seed=[7, i], preset=preset, spread=0.2)
             for i in range(args.clips)]

    print(f"{datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC, {cpu_name()}, "
          f"{len(os.sched_getaffinity(0))} cores available, Python {platform.python_version()}, "
          f"numpy {np.__version__}")
    print(f"{args.clips} mono clips of {args.seconds:g} s at {rate} Hz, preset {preset!r}, "
          f"library {quindle.library_path().name}; best of {args.repeat}")

    try:
        import torch
        import torchaudio.functional as F
    except ImportError as e:
        torch = None
        print(f"torchaudio comparison skipped: {e}")
    else:
        print(f"torch {torch.__version__}")
        tclips = torch.from_numpy(clips)
        gen_seeds = [int(d["seed"]) % (1 << 63) for d in draws]

        def chain(x, seed, centre=1700.0, q=0.9, gain_db=-3.0, noise=0.01):
            g = torch.Generator().manual_seed(seed)
            y = F.bandpass_biquad(x, rate, centre, q)
            y = F.gain(y, gain_db)
            return y + noise * torch.randn(y.shape, generator=g)

    results = []
    for n in workers:
        t_q = best_of(args.repeat, lambda: quindle.process_batch(
            clips, rate, params=draws, workers=n))
        row = [f"{n:2d} worker(s): quindle {args.clips / t_q:8.1f} clips/s"]
        if torch is not None:
            torch.set_num_threads(1)

            def per_clip():
                with ThreadPoolExecutor(n) as ex:
                    list(ex.map(chain, tclips, gen_seeds))

            t_t = best_of(args.repeat, per_clip)
            torch.set_num_threads(n)
            t_b = best_of(args.repeat, lambda: chain(tclips, gen_seeds[0]))
            row.append(f"torchaudio per clip {args.clips / t_t:8.1f} clips/s")
            row.append(f"torchaudio batched {args.clips / t_b:8.1f} clips/s")
            results.append((n, args.clips / t_q, args.clips / t_t, args.clips / t_b))
        print(";  ".join(row))


if __name__ == "__main__":
    main()
