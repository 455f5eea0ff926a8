#!/usr/bin/python3
"""process_batch on the multi-clip engine against the clip-by-clip path, in clips per second.

    batch_engine.py [--clips 256] [--seconds 3] [--rate 16000] [--repeat 3] [--workers 1]

The clips are the tests' speech-like voice, each with its own noise seed (seed=7 spread over the
clips). Each case is timed three ways in one run, the ways taken in turn in every round, best of
--repeat rounds: process_batch as it runs now (the engine), process_batch with
QUINDLE_BATCH_LIBRARY=none (one Effect, a fresh start per clip: the path before the engine), and
a Python loop of quindle.process. Then the engine at each lane count this processor runs, capped
by hand, against the clip-by-clip path, in clip-frames per second. Every engine render is checked
against the clip-by-clip bytes before it is timed. Beside the best times' ratio, the median of
each round's ratio (the ways of one round run within seconds of each other). The last lines are
the summary bench/run.sh prints.
"""

import argparse
import datetime
import os
import platform
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from conftest import voice  # noqa: E402  (the test signal: speech-like bursts and pauses)

import quindle  # noqa: E402
from quindle import _engine  # noqa: E402

TARGET = 3.0  # process_batch(workers=1), mono clips with per-clip seeds, against the old path


def cpu_name():
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return platform.processor() or "unknown CPU"


class Off:
    """The clip-by-clip path while inside."""

    def __enter__(self):
        self.was = os.environ.get(_engine.ENV_BATCH_LIBRARY)
        os.environ[_engine.ENV_BATCH_LIBRARY] = _engine.OFF

    def __exit__(self, *exc):
        if self.was is None:
            del os.environ[_engine.ENV_BATCH_LIBRARY]
        else:
            os.environ[_engine.ENV_BATCH_LIBRARY] = self.was


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def rounds(repeat, ways, each=None):
    """The best time of each way, the ways taken in turn in every round; each: a dict to take
    every round's times too, by way."""
    best = {name: float("inf") for name in ways}
    for _ in range(repeat):
        for name, fn in ways.items():
            t = timed(fn)
            best[name] = min(best[name], t)
            if each is not None:
                each.setdefault(name, []).append(t)
    return best


def median_ratio(each, a, b):
    """The median over the rounds of way a's time over way b's in the same round: on a shared
    machine the load drifts between rounds, less within one."""
    return float(np.median(np.array(each[a]) / np.array(each[b])))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--clips", type=int, default=256)
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--rate", type=int, default=16000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--workers", type=int, default=1)
    args = ap.parse_args()
    count, rate, w = args.clips, args.rate, args.workers
    path = _engine.library_path()
    if path is None:
        print("no libquindle-batch.so beside the library in use: nothing to compare")
        return
    widest = _engine.widest(path)
    mono = np.stack([voice(args.seconds, rate, channels=0, seed=i) for i in range(count)])
    stereo = np.stack([voice(args.seconds, rate, channels=2, seed=i) for i in range(count)])
    draws = [quindle.random_params(seed=[7, i], spread=0.2) for i in range(count)]
    seeds = quindle.clip_seeds(7, count)
    frames = count * mono.shape[-1]

    print(f"{datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC, {cpu_name()}, "
          f"{len(os.sched_getaffinity(0))} cores, Python {platform.python_version()}, "
          f"numpy {np.__version__}")
    print(f"{count} clips of {args.seconds:g} s at {rate} Hz, workers={w}, widest engine "
          f"{widest} lanes, best of {args.repeat}")
    cases = [
        ("mono, per-clip seeds", mono, dict(seed=7)),
        ("mono, per-clip seeds and settings", mono, dict(params=draws)),
        ("stereo, per-clip seeds", stereo, dict(seed=7)),
        ("mono, per-clip seeds, preset telephone (medium)", mono,
         dict(seed=7, preset="telephone")),
    ]
    ratios, medians = {}, {}
    print(f"{'case':50s} {'engine':>9s} {'by clip':>9s} {'process':>9s}  engine/by clip  "
          "engine/process  (clips/s)")
    for name, batch, kw in cases:
        with Off():
            want = quindle.process_batch(batch, rate, workers=w, **kw)
        got = quindle.process_batch(batch, rate, workers=w, **kw)
        assert got.tobytes() == want.tobytes(), f"{name}: the engine's bytes differ"
        per = [dict(draws[i]) for i in range(count)] if "params" in kw else [{}] * count
        for i, d in enumerate(per):
            d.setdefault("seed", seeds[i])

        def loop():
            with Off():
                for clip, d in zip(batch, per):
                    d = dict(d)
                    quindle.process(clip, rate, kw.get("preset"), seed=d.pop("seed"), **d)

        def off():
            with Off():
                quindle.process_batch(batch, rate, workers=w, **kw)

        each = {}
        t = rounds(args.repeat, {
            "engine": lambda: quindle.process_batch(batch, rate, workers=w, **kw),
            "by clip": off, "process": loop}, each)
        r = t["by clip"] / t["engine"]
        ratios[name] = r
        medians[name] = median_ratio(each, "by clip", "engine")
        print(f"{name:50s} {count / t['engine']:9.1f} {count / t['by clip']:9.1f} "
              f"{count / t['process']:9.1f}  {r:13.2f}x  {t['process'] / t['engine']:13.2f}x  "
              f"(median of rounds {medians[name]:.2f}x)")

    if w == 1:
        print("(through a medium one worker renders clip by clip: that row times the old path "
              "twice)")
    print("the engine at each lane count, mono, per-clip seeds and settings (clip-frames/s):")
    def capped(lanes):
        def run():
            _engine._widest[str(path)] = lanes
            try:
                quindle.process_batch(mono, rate, workers=w, params=draws)
            finally:
                _engine._widest[str(path)] = widest
        return run

    def by_clip():
        with Off():
            quindle.process_batch(mono, rate, workers=w, params=draws)

    ways = {"by clip": by_clip}
    ways.update({lanes: capped(lanes) for lanes in _engine.WIDTHS if lanes <= widest})
    t = rounds(args.repeat, ways)
    print(f"  one Effect, clip by clip: {frames / t['by clip'] / 1e6:6.2f} M clip-frames/s")
    for lanes in _engine.WIDTHS:
        if lanes in t:
            print(f"  engine, {lanes:2d} lanes:           {frames / t[lanes] / 1e6:6.2f} M "
                  f"clip-frames/s, {t['by clip'] / t[lanes]:.2f}x one Effect")

    print("Summary")
    r = ratios["mono, per-clip seeds"]
    verdict = "MET" if r >= TARGET else "NOT MET"
    print(f"  python process_batch(workers={w}), {count} mono clips, per-clip seeds: {r:.2f}x "
          f"the clip-by-clip path (at least {TARGET:g}x)  {verdict}; median of the rounds' "
          f"ratios {medians['mono, per-clip seeds']:.2f}x")
    for name, r in ratios.items():
        if r < 0.95:
            print(f"  python {name}: the engine is slower ({r:.2f}x)")


if __name__ == "__main__":
    main()
