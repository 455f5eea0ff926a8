#!/usr/bin/python3
"""Measures the binding's throughput in seconds of audio per second of wall time.

    throughput.py [--rate 16000] [--channels 1] [--seconds 60] [--threads 1,2,4,8] [--repeat 3]

Each thread runs its own Effect over its own copy of the signal; the figure is the audio of all
threads together divided by the wall time (best of --repeat runs).
"""

import argparse
import os
import sys
import threading
import time
from pathlib import Path


sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from conftest import voice  # noqa: E402  (the test signal: speech-like bursts and pauses)

import quindle  # noqa: E402


def run(threads, audio, rate, params):
    effects = [quindle.Effect(rate, **params) for _ in range(threads)]
    start = threading.Barrier(threads + 1)

    def work(fx):
        start.wait()
        fx.process(audio)

    pool = [threading.Thread(target=work, args=(fx,)) for fx in effects]
    for t in pool:
        t.start()
    start.wait()
    t0 = time.perf_counter()
    for t in pool:
        t.join()
    return time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rate", type=int, default=16000)
    ap.add_argument("--channels", type=int, choices=[1, 2], default=1)
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--threads", default="1,2,4,8")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--preset", default="default")
    args = ap.parse_args()
    audio = voice(args.seconds, args.rate, channels=0 if args.channels == 1 else 2)
    params = quindle.presets()[args.preset].params if args.preset in quindle.presets() else {}
    print(f"{args.seconds:g} s of {'mono' if args.channels == 1 else 'stereo'} audio at "
          f"{args.rate} Hz per thread, preset {args.preset!r}, {os.cpu_count()} cores, "
          f"library {quindle.library_path()}")
    one = None
    for n in (int(t) for t in args.threads.split(",")):
        best = min(run(n, audio, args.rate, params) for _ in range(args.repeat))
        speed = n * args.seconds / best
        one = one or speed
        print(f"{n:3d} thread(s): {speed:9.0f} s of audio per s  ({speed / one:4.1f}x one thread)")


if __name__ == "__main__":
    main()
