#!/usr/bin/python3
"""Degrades every WAV file of a folder with its own reproducible parameter set.

    augment.py CLEAN_DIR OUT_DIR [--seed 1234] [--preset telephone] [--spread 0.3] [--threads 4]

File number i (in name order) gets random_params(seed=[SEED, i]), so the result does not depend
on the number of threads or on which files are processed. OUT_DIR/params.json holds every set
drawn; replay a file with quindle.process(audio, rate, **params[name]).
"""

import argparse
import json
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import soundfile as sf

import quindle


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("clean", type=Path)
    ap.add_argument("out", type=Path)
    ap.add_argument("--seed", type=int, default=1234)
    ap.add_argument("--preset", default=None, help="centre of the draws (default: the defaults)")
    ap.add_argument("--spread", type=float, default=0.25)
    ap.add_argument("--threads", type=int, default=4)
    args = ap.parse_args()
    files = sorted(args.clean.glob("*.wav"))
    args.out.mkdir(parents=True, exist_ok=True)

    def degrade(item):
        i, path = item
        params = quindle.random_params(seed=[args.seed, i], preset=args.preset, spread=args.spread)
        audio, rate = sf.read(path, dtype="float32", always_2d=True)  # (samples, channels)
        out = quindle.process(audio.T, rate, **params)
        sf.write(args.out / path.name, out.T, rate, subtype="FLOAT")
        return path.name, params

    with ThreadPoolExecutor(args.threads) as pool:  # the GIL is released while processing
        log = dict(pool.map(degrade, enumerate(files)))
    (args.out / "params.json").write_text(json.dumps(log, indent=1) + "\n")
    print(f"{len(log)} files written to {args.out}")


if __name__ == "__main__":
    main()
