"""python -m quindle augment | replay: dataset augmentation from the command line."""

from __future__ import annotations

import argparse
import signal
import sys
import threading
from pathlib import Path


def _seed(text: str) -> int:
    from . import _seeds

    try:
        return _seeds.check(int(text, 0))
    except (TypeError, ValueError):
        raise argparse.ArgumentTypeError(f"{_seeds.RULE}; got {text!r}") from None


def _count(text: str) -> int:
    try:
        n = int(text)
    except ValueError:
        n = 0
    if n < 1:
        raise argparse.ArgumentTypeError(f"expected a whole number of at least 1, got {text!r}")
    return n


def _spread(text: str) -> float:
    try:
        s = float(text)
    except ValueError:
        s = -1.0
    if not 0.0 <= s <= 1.0:
        raise argparse.ArgumentTypeError(f"expected a fraction in [0, 1], got {text!r}")
    return s


def _medium_rate(text: str):
    if text.lower() == "none":
        return "none"
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number of Hz or none, got {text!r}") \
            from None


def _lufs(text: str) -> float:
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number of LUFS, got {text!r}") from None


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(prog="python -m quindle",
                                 description="Quindle dataset augmentation.")
    sub = ap.add_subparsers(dest="command", required=True)

    a = sub.add_parser(
        "augment", help="render every audio file of a folder K times",
        description="Renders every audio file under IN_DIR K times with random parameters "
        "around a preset and a noise seed each, derived from --seed, the file's relative path "
        "and the variant; writes OUT_DIR/manifest.jsonl, from which `replay` renders any output "
        "again. Outputs already done (per the manifest) are skipped.")
    a.add_argument("in_dir", type=Path)
    a.add_argument("out_dir", type=Path)
    a.add_argument("--preset", default=None,
                   help="centre of the draws: a preset name or file (default: the defaults)")
    a.add_argument("--variants", type=_count, default=1, metavar="K",
                   help="outputs per input file (default 1)")
    a.add_argument("--seed", type=_seed, default=0, metavar="S", help="base seed (default 0)")
    a.add_argument("--spread", type=_spread, default=0.25,
                   help="fraction of each range drawn around the centre (default 0.25)")
    a.add_argument("--medium-rate", type=_medium_rate, default=None, metavar="HZ|none",
                   help="run the effect at HZ, resampled there and back, over the preset's "
                   "@medium-rate (none: at the file's rate)")
    a.add_argument("--codec", default=None, metavar="CODEC|none",
                   help="code and decode the result (ulaw, alaw, gsm, opus:BITRATE) over the "
                   "preset's @codec (none: no coding)")
    a.add_argument("--line", default=None, metavar="LINE|none",
                   help="the line's own band after the codec (telephone: 300-3400 Hz, dc: a DC "
                   "blocker) over the preset's @line (none: no band)")
    a.add_argument("--loudness", type=_lufs, default=None, metavar="LUFS",
                   help="normalise every output to this integrated loudness, true peak under "
                   "-1 dBTP")
    where = a.add_mutually_exclusive_group()
    where.add_argument("--workers", type=_count, default=None, metavar="N",
                       help="threads in this process (default: one per core)")
    where.add_argument("--scheduler", metavar="ADDRESS", default=None,
                       help="run on a Dask cluster (tcp://host:8786); its workers need the "
                       "quindle package and the same paths for IN_DIR and OUT_DIR")
    a.add_argument("--overwrite", action="store_true",
                   help="render everything again when OUT_DIR's manifest was made with another "
                   "--seed, --preset, --spread or medium (refused otherwise)")
    a.add_argument("--prune", action="store_true",
                   help="delete the outputs of an earlier run that are no longer planned (input "
                   "removed, fewer variants); they are kept and listed otherwise")
    bar = a.add_mutually_exclusive_group()
    bar.add_argument("--progress", dest="progress", action="store_true", default=None,
                     help="show a progress bar (default: on a terminal)")
    bar.add_argument("--no-progress", dest="progress", action="store_false")

    r = sub.add_parser("replay", help="render one output of a manifest again",
                       description="Renders one output of an augment manifest again, bit for "
                       "bit, from its input file.")
    r.add_argument("manifest", type=Path)
    r.add_argument("output", help="the output's path relative to OUT_DIR, or its file name")
    r.add_argument("--to", type=Path, default=None,
                   help="where to write it (default: over the output itself)")
    r.add_argument("--in-dir", type=Path, default=None,
                   help="where the inputs are now (default: the folder the manifest names)")

    args = ap.parse_args(argv)
    from . import augment

    if args.command == "replay":
        try:
            path = augment.replay(args.manifest, args.output, args.to, args.in_dir)
        except (OSError, ValueError, KeyError) as e:
            print(f"quindle replay: {_message(e)}", file=sys.stderr)
            return 1
        print(path)
        return 0

    stop, caught = _stop_on_signals()
    client = None
    try:
        if args.scheduler is not None:
            try:
                from distributed import Client
            except ImportError:
                print("quindle augment: --scheduler needs Dask's distributed (Debian's "
                      "python3-distributed)", file=sys.stderr)
                return 2
            client = Client(args.scheduler)
        summary = augment.run(args.in_dir, args.out_dir, args.preset, args.variants, args.seed,
                              args.spread, args.workers, client, args.progress, stop=stop,
                              overwrite=args.overwrite, medium_rate=args.medium_rate,
                              codec=args.codec, line=args.line, loudness=args.loudness,
                              prune=args.prune,
                              command=["python3", "-m", "quindle", *sys.argv[1:]]
                              if argv is None else ["python3", "-m", "quindle", *argv])
    except (OSError, ValueError, KeyError) as e:
        print(f"quindle augment: {_message(e)}", file=sys.stderr)
        return 1
    finally:
        if client is not None:
            client.close()
    if caught:
        name = signal.Signals(caught[0]).name
        print(f"quindle augment: stopped by {name}: {summary.done} of {summary.total} outputs "
              "done (run the same command again to do the rest)", file=sys.stderr)
        return 128 + caught[0]
    print(f"{summary.line()}; manifest: {Path(args.out_dir) / augment.MANIFEST}")
    return 1 if summary.failed else 0


def _message(e: BaseException) -> str:
    # str() of a KeyError is its repr, quotes and escapes included.
    if type(e) is KeyError and len(e.args) == 1:
        return str(e.args[0])
    return str(e)


def _stop_on_signals():
    """An event set by the first SIGINT or SIGTERM, and the signal caught: augment then starts
    no further output and records the finished ones. A second signal ends the process at once
    (the finished outputs are in the manifest already)."""
    stop, caught = threading.Event(), []

    def on_signal(signum, frame):
        caught.append(signum)
        stop.set()
        for s in (signal.SIGINT, signal.SIGTERM):
            signal.signal(s, signal.SIG_DFL)

    for s in (signal.SIGINT, signal.SIGTERM):
        signal.signal(s, on_signal)
    return stop, caught


if __name__ == "__main__":
    sys.exit(main())
