"""Whole folders: every audio file rendered K times, a manifest that replays any output, resume.

    python -m quindle augment IN_DIR OUT_DIR --preset telephone --variants 4 --seed 7
    python -m quindle replay OUT_DIR/manifest.jsonl sub/utt1.v2.wav --to again.wav

Variant k of the file at relative path P gets random_params(SeedSequence([seed, key(P), k]),
preset, spread): its parameter values and its noise seed, written with the output's name into
OUT_DIR/manifest.jsonl (JSON lines: one header line, then one row per output). The medium (the
preset's host settings @medium-rate, @codec and @line, or medium_rate=, codec=, loudness= over
them) applies to every output and is kept in its rows ("medium"). A row
holds everything an output depends on, so render(row, in_dir) gives the same samples again,
whichever machine, worker count or cluster rendered it first, and a file added to IN_DIR changes
no other file's draws.

An output keeps its input's container and encoding. The effect's output can exceed full scale;
integer PCM is rounded and clipped here (the manifest's "clipped" counts the clipped samples),
floating-point output is kept as it is, other encodings (lossy, companded) are clipped to
[-1, 1] before libsndfile encodes them. Outputs are byte for byte reproducible, and written as
`quindle render` writes them, so the same samples give the same file from either: no PEAK chunk
(AIFF and RF64 keep it, with its time stamp set to 0), and an Ogg stream's serial number, which
libsndfile draws at random, replaced by one derived from the stream's pages (their CRCs
recomputed).

An output is never seen half-written: it is written to an unnamed file in its folder and linked
under its name when complete (a named hidden temporary file where the filesystem cannot), and its
row is appended to the manifest (flushed) as soon as it is linked, so even a killed run loses no
finished output. A run that is stopped resumes: an output whose manifest row matches the plan
(same input size and time, seed, parameters) and whose size is as recorded is skipped. run()
takes a stop event (the command sets it on SIGINT or SIGTERM): no clip starts after it is set,
the clips already running finish and are recorded.

A manifest is data, not instructions: every path it names ("file", "output") is taken relative
to the input or output folder and must stay inside it (no absolute path, no "..", no symbolic
link leading out), and the manifest itself is never written as an output. The input and output
folders must not overlap, or a later run would take outputs for inputs.

Outputs an earlier run recorded that are no longer planned (their input removed, fewer variants)
are stale: kept, with their rows marked "stale" and counted in the summary, or deleted with
prune=True (--prune).
"""

from __future__ import annotations

import dataclasses
import hashlib
import itertools
import json
import os
import struct
import sys
import tempfile
import threading
import time
from pathlib import Path, PurePosixPath

import numpy as np

from . import _audio, _batch, _medium, _ogg, _presets, _seeds
from ._random import random_params as _random_params

MANIFEST = "manifest.jsonl"
FORMAT_VERSION = 1
# Inputs by extension: what libsndfile reads.
EXTENSIONS = frozenset(
    ".wav .wave .flac .ogg .oga .opus .mp3 .aif .aiff .aifc .au .snd .caf .w64 .rf64".split()
)
# Bits of each integer encoding, as libsndfile scales it (k / 2**(bits - 1)).
_PCM_BITS = {"PCM_S8": 8, "PCM_U8": 8, "PCM_16": 16, "PCM_24": 24, "PCM_32": 32}
_FLOAT_SUBTYPES = ("FLOAT", "DOUBLE")
# The fields of a row that the plan fixes; a row matches a job when all of them are equal.
_JOB_FIELDS = ("file", "variant", "output", "source_bytes", "source_mtime_ns", "preset",
               "spread", "seed", "params", "medium")
_SF_SET_ADD_PEAK_CHUNK = 0x1050
# Containers whose PEAK chunk libsndfile keeps once their header is written (AIFF would count
# its bytes as audio, RF64 keeps it): it is written, its time stamp set to 0 afterwards.
_KEEPS_PEAK = ("AIFF", "RF64")
# Frames per write to libsndfile: what quindle render hands it at a time.
_WRITE_FRAMES = 65536
# The header's settings that fix every output: a manifest made with others is not resumed.
_SETTINGS = ("seed", "preset", "spread", "medium_rate", "codec", "line", "loudness")
# Most jobs a thread renders at once (inputs read, outputs not yet written).
_GROUP = 32


def _soundfile():
    try:
        import soundfile
    except ImportError:
        raise ImportError("augment reads and writes audio files with soundfile: install "
                          "Debian's python3-soundfile") from None
    return soundfile


def path_key(relative: str) -> int:
    """A 64-bit number standing for a relative path, to derive its draws from."""
    return int.from_bytes(hashlib.sha256(relative.encode("utf-8")).digest()[:8], "little")


def inside(folder, relative, what: str, manifest=None) -> Path:
    """folder / relative, where relative is a path read from a manifest (what names it); a
    ValueError unless it is a relative path that stays inside folder once symbolic links are
    followed, and (manifest: the manifest's path) unless it is not the manifest itself."""
    if not isinstance(relative, str) or not relative.strip():
        raise ValueError(f"{what}: expected a path relative to {folder}, got {relative!r}")
    rel = PurePosixPath(relative)
    if rel.is_absolute():
        raise ValueError(f"{what} {relative!r} is an absolute path; a manifest names files "
                         f"relative to their folder ({folder})")
    if ".." in rel.parts:
        raise ValueError(f"{what} {relative!r} climbs out of {folder} with '..'")
    base = Path(folder).resolve()
    target = (base / rel).resolve()  # follows every link on the way, the last name included
    if target == base:
        raise ValueError(f"{what} {relative!r} names the folder itself ({folder}), not a file")
    if not target.is_relative_to(base):
        raise ValueError(f"{what} {relative!r} leads out of {folder} through a symbolic link "
                         f"(to {target})")
    if manifest is not None and target == Path(manifest).resolve():
        raise ValueError(f"{what} {relative!r} is the manifest itself")
    return base / rel


def check_folders(in_dir, out_dir) -> tuple[Path, Path]:
    """in_dir and out_dir resolved; a ValueError when one is the other or inside it, where the
    next run would render outputs of outputs (or write over its inputs)."""
    i, o = Path(in_dir).resolve(), Path(out_dir).resolve()
    if i == o:
        raise ValueError(f"the output folder {out_dir} is the input folder: the next run would "
                         "take its outputs for inputs; choose a folder outside it")
    if o.is_relative_to(i):
        raise ValueError(f"the output folder {out_dir} is inside the input folder {in_dir}: the "
                         "next run would take its outputs for inputs; choose a folder outside it")
    if i.is_relative_to(o):
        raise ValueError(f"the input folder {in_dir} is inside the output folder {out_dir}: "
                         "outputs would be written among the inputs; choose a folder outside it")
    return i, o


def find_inputs(in_dir: Path, out_dir: Path | None = None) -> list[str]:
    """Audio files under in_dir by relative POSIX path, sorted; hidden names and out_dir are
    left out."""
    in_dir = Path(in_dir).resolve()
    skip = Path(out_dir).resolve() if out_dir is not None else None
    found = []
    for root, dirs, files in os.walk(in_dir):
        here = Path(root)
        dirs[:] = sorted(d for d in dirs if not d.startswith(".") and here / d != skip)
        for name in files:
            if not name.startswith(".") and Path(name).suffix.lower() in EXTENSIONS:
                found.append((here / name).relative_to(in_dir).as_posix())
    return sorted(found)


def output_name(relative: str, variant: int) -> str:
    p = Path(relative)
    return p.with_name(f"{p.stem}.v{variant}{p.suffix}").as_posix()


def plan(in_dir, out_dir, preset=None, variants=1, seed=0, spread=0.25, *, medium_rate=None,
         codec=None, loudness=None, line=None) -> list[dict]:
    """One job per output, in file then variant order: what render_job needs, and nothing that
    depends on where or when it runs. medium_rate, codec, line ("none" switches off the
    preset's) and loudness: as for quindle.process, for every output."""
    return _plan(in_dir, out_dir, preset, variants, seed, spread, medium_rate, codec,
                 loudness, line)[0]


def _plan(in_dir, out_dir, preset, variants, seed, spread, medium_rate=None, codec=None,
          loudness=None, line=None) -> tuple[list[dict], _medium.Medium]:
    """plan(), and the medium of every output, checked."""
    if isinstance(variants, bool) or not isinstance(variants, int) or variants < 1:
        raise ValueError(f"variants must be a whole number of at least 1, got {variants!r}")
    base = _seeds.check(seed)
    if base is None:
        raise ValueError(f"seed: {_seeds.RULE}; got None (augment always derives its draws)")
    check_folders(in_dir, out_dir)
    preset_name = None if preset is None else str(preset)
    # Read once: every output draws around the same values, and its clamp warnings come once.
    chosen = None if preset is None else _presets.get(preset)
    # The preset's host settings (@medium-rate, @codec, @line) and the arguments over them, checked
    # here, applied to every output.
    host = {} if chosen is None else dict(chosen.host)
    ready = _medium.settings(host, medium_rate, codec, False, loudness,
                             where=f"preset {preset_name!r}", line=line)
    medium = medium_record(host, ready, medium_rate, codec, line)
    in_dir = Path(in_dir)
    jobs = []
    for relative in find_inputs(in_dir, out_dir):
        st = (in_dir / relative).stat()
        for k in range(variants):
            draw = np.random.SeedSequence([base, path_key(relative), k])
            params = _random_params(draw, chosen, spread)
            noise = params.pop("seed")
            job = {
                "file": relative,
                "variant": k,
                "output": output_name(relative, k),
                "source_bytes": st.st_size,
                "source_mtime_ns": st.st_mtime_ns,
                "preset": preset_name,
                "spread": spread,
                "seed": noise,
                "params": params,
            }
            if medium:  # only then: the rows of presets without host settings stay as they were
                job["medium"] = medium
            jobs.append(job)
    return jobs, ready


def medium_record(host: dict, medium: _medium.Medium, medium_rate, codec, line=None) -> dict:
    """A row's "medium": the preset's host settings as the preset reader wrote them, with what
    the arguments set or switched off ("none") over them, and the loudness."""
    out = dict(host)
    if medium_rate is not None:
        out.pop("medium-rate", None)
        if medium.rate is not None:
            out["medium-rate"] = str(medium.rate)
    if codec is not None:
        out.pop("codec", None)
        if medium.codec is not None:
            out["codec"] = medium.codec
    if line is not None:
        out.pop("line", None)
        if medium.line is not None:
            out["line"] = medium.line
    if medium.loudness is not None:
        out["loudness"] = medium.loudness
    return out


def render(row: dict, in_dir,
           medium: _medium.Medium | None = None) -> tuple[np.ndarray, int, dict]:
    """The samples of one output, as written (the encoding's dtype, (frames, channels)), its
    rate, and what describes the file: format, subtype, endian, frames, channels, clipped.
    medium: the row's medium as the plan checked it; None for a row read back from a manifest,
    whose settings are checked here as the arguments they name."""
    audio, file = _read(row, in_dir)
    rate = file[0]
    if medium is not None:
        out = _batch.run_one(audio, _batch.call(rate, layout="channels_last", medium=medium),
                             row["params"], row["seed"])
    else:
        host = row.get("medium") or {}
        rate_setting = host.get("medium-rate")
        out = _batch.process(audio, rate, None, seed=row["seed"], layout="channels_last",
                             medium_rate=None if rate_setting is None else int(rate_setting),
                             codec=host.get("codec"), loudness=host.get("loudness"),
                             line=host.get("line"), **row["params"])
    return _described(out, file)


def _read(row: dict, in_dir) -> tuple[np.ndarray, tuple]:
    """The input of a row as float32 (frames, channels), and its rate, format, subtype and
    endian."""
    sf = _soundfile()
    with sf.SoundFile(inside(in_dir, row.get("file"), "input")) as f:
        file = (f.samplerate, f.format, f.subtype, f.endian)
        return f.read(dtype="float32", always_2d=True), file


def _described(out: np.ndarray, file: tuple) -> tuple[np.ndarray, int, dict]:
    """render()'s result for the effect's output out of an input read as file."""
    rate, fmt, subtype, endian = file
    data, clipped = encode(out, subtype)
    info = {"sample_rate": rate, "frames": int(out.shape[0]), "channels": int(out.shape[1]),
            "format": fmt, "subtype": subtype, "endian": endian, "clipped": clipped}
    return data, rate, info


def encode(out: np.ndarray, subtype: str) -> tuple[np.ndarray, int]:
    """float32 output as handed to libsndfile for subtype, and how many samples were clipped.

    Integer PCM is quantised here, to the nearest step and clipped, and handed over as int32
    with the value in the top bits, which libsndfile stores exactly; its own float conversion
    scales by 2**(bits - 1) - 1 and would wrap beyond full scale.
    """
    if subtype in _FLOAT_SUBTYPES:
        return out, 0
    if subtype in _PCM_BITS:
        bits = _PCM_BITS[subtype]
        q, clipped = _audio.quantize(out, bits)
        return (q.astype(np.int64) << (32 - bits)).astype(np.int32), clipped
    clipped = int(np.count_nonzero(np.abs(out) > 1.0))
    return np.clip(out, -1.0, 1.0), clipped


def write(path, data: np.ndarray, rate: int, info: dict) -> int:
    """Writes data under path, complete or not at all; returns the file's size."""
    sf = _soundfile()
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)

    kind = info["format"]

    def fill(fileobj):
        # Opened by its descriptor, as quindle render opens its output: through a file object
        # libsndfile writes the PEAK chunk of AIFF and RF64 otherwise.
        fd = fileobj.fileno()
        with sf.SoundFile(fd, "w", rate, data.shape[1], info["subtype"], info["endian"], kind,
                          closefd=False) as f:
            if kind not in _KEEPS_PEAK:
                try:  # no PEAK chunk: it holds the time of writing, and outputs must reproduce
                    sf._snd.sf_command(f._file, _SF_SET_ADD_PEAK_CHUNK, sf._ffi.NULL, 0)
                except AttributeError:
                    pass
            # In chunks, as quindle render writes: libvorbis puts a buffer as long as one
            # write on the stack (a minute at 44.1 kHz overflows it), and a Vorbis stream's
            # bytes depend on how the frames are cut into writes.
            for at in range(0, len(data), _WRITE_FRAMES):
                f.write(data[at:at + _WRITE_FRAMES])
        if kind in _KEEPS_PEAK:
            clear_peak_time(fd, kind == "AIFF")
        if kind == "OGG":  # libsndfile's random stream serial: one from the content
            _ogg.set_serial_from_content(fileobj)

    return atomic_write(path, fill)


def clear_peak_time(fd: int, big_endian: bool) -> None:
    """Sets the time stamp in the PEAK chunk of the AIFF or RF64 file open as fd to 0."""
    order = ">I" if big_endian else "<I"
    # "FORM"/"RF64", a size, the form type; then chunks: an id, a size, the data (even length).
    # The PEAK chunk comes before the audio, near the start.
    pos = 12
    while pos < 65536:
        chunk = os.pread(fd, 8, pos)
        if len(chunk) < 8 or chunk[:4] in (b"SSND", b"data"):
            return
        (size,) = struct.unpack(order, chunk[4:])
        if chunk[:4] == b"PEAK" and size >= 8:
            os.pwrite(fd, bytes(4), pos + 12)  # after the version: the time stamp
            return
        pos += 8 + size + (size & 1)


def atomic_write(path: Path, fill) -> int:
    """Calls fill(file object) on a file that appears under path only once fill returns."""
    folder = path.parent
    try:
        fd = os.open(folder, os.O_TMPFILE | os.O_RDWR | os.O_CLOEXEC, 0o644)
    except (AttributeError, OSError):
        fd = -1
    if fd >= 0:
        with os.fdopen(fd, "w+b") as f:
            fill(f)
            f.flush()
            size = os.fstat(f.fileno()).st_size
            _link(f"/proc/self/fd/{f.fileno()}", path)
        return size
    fd, temp = tempfile.mkstemp(prefix=f".{path.name}.", suffix=".part", dir=folder)
    try:
        with os.fdopen(fd, "w+b") as f:
            fill(f)
            size = os.fstat(f.fileno()).st_size
        os.chmod(temp, 0o644)
        os.replace(temp, path)
    except BaseException:
        os.unlink(temp)
        raise
    return size


def _link(source: str, path: Path) -> None:
    # A directory fd makes os.link use linkat with AT_SYMLINK_FOLLOW, which links the file the
    # /proc name points at (plain link() would try to link the /proc entry itself).
    folder = os.open(path.parent, os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        try:
            os.link(source, path.name, dst_dir_fd=folder, follow_symlinks=True)
            return
        except FileExistsError:
            pass
        # An older output is in the way: link beside it, then rename over it in one step.
        for _ in range(100):
            temp = f".{path.name}.{os.urandom(6).hex()}.part"
            try:
                os.link(source, temp, dst_dir_fd=folder, follow_symlinks=True)
                break
            except FileExistsError:
                continue
        else:
            raise FileExistsError(f"{path}: no free temporary name beside it")
        try:
            os.replace(temp, path.name, src_dir_fd=folder, dst_dir_fd=folder)
        except BaseException:
            os.unlink(temp, dir_fd=folder)
            raise
    finally:
        os.close(folder)


def render_job(job: dict, in_dir, out_dir, medium: _medium.Medium | None = None) -> dict:
    """Renders one planned output into out_dir (medium: as the plan checked it); returns its
    manifest row."""
    target = inside(out_dir, job["output"], "output", Path(out_dir) / MANIFEST)
    data, rate, info = render(job, in_dir, medium)
    size = write(target, data, rate, info)
    return {**job, **info, "bytes": size}


def read_manifest(path) -> tuple[dict | None, dict[str, dict]]:
    """The header and the last row for each output; a line cut short by a kill is ignored."""
    path = Path(path)
    header, rows = None, {}
    try:
        text = path.read_text(encoding="utf-8")
    except FileNotFoundError:
        return None, {}
    for line in text.splitlines():
        try:
            item = json.loads(line)
        except json.JSONDecodeError:
            continue
        if not isinstance(item, dict):
            continue
        if "manifest" in item:
            header = item
        elif isinstance(item.get("output"), str):
            rows[item["output"]] = item
    return header, rows


def is_done(job: dict, row: dict | None, out_dir: Path) -> bool:
    if row is None or "error" in row or any(row.get(k) != job.get(k) for k in _JOB_FIELDS):
        return False
    try:
        return (out_dir / job["output"]).stat().st_size == row.get("bytes")
    except OSError:
        return False


@dataclasses.dataclass
class Summary:
    rendered: int = 0
    skipped: int = 0
    failed: list = dataclasses.field(default_factory=list)  # (output, message)
    clipped: int = 0  # outputs with clipped samples
    total: int = 0  # outputs planned
    stopped: bool = False  # the stop event ended the run before every output was tried
    stale: list = dataclasses.field(default_factory=list)  # earlier outputs no longer planned
    pruned: int = 0  # stale outputs deleted

    @property
    def done(self) -> int:
        """Outputs finished and in the manifest: rendered now or before."""
        return self.rendered + self.skipped

    def line(self) -> str:
        text = f"{self.rendered} rendered, {self.skipped} already done, {len(self.failed)} failed"
        if self.clipped:
            text += f"; {self.clipped} outputs clipped (see \"clipped\" in the manifest)"
        if self.pruned:
            text += f"; {self.pruned} stale outputs of an earlier run deleted"
        elif self.stale:
            text += (f"; {len(self.stale)} stale outputs of an earlier run kept (marked \"stale\" "
                     "in the manifest; --prune deletes them)")
        return text


def run(in_dir, out_dir, preset=None, variants=1, seed=0, spread=0.25, workers=None,
        client=None, progress=None, log=None, stop=None, overwrite=False,
        command=None, *, medium_rate=None, codec=None, loudness=None, line=None,
        prune=False) -> Summary:
    """Renders every planned output not already done, on threads in this process or on a
    distributed.Client; writes OUT_DIR/manifest.jsonl. Failures are collected, not raised, and
    recorded in the manifest with their error (a resume tries them again).

    A manifest made with another seed, preset, spread or medium is refused (its outputs would be
    mixed with other draws) unless overwrite, which renders everything with the new settings.
    command: the command line, for the manifest's header (default: sys.argv).
    medium_rate, codec, line, loudness: the medium of every output, as for quindle.process (over
    the preset's @medium-rate, @codec and @line; "none" switches one off).

    Outputs the manifest records that this plan no longer has (a removed input, fewer variants)
    are listed in summary.stale and stay in the manifest marked "stale"; prune deletes their
    files and rows.

    stop: a threading.Event; once it is set no further output starts, the ones running finish,
    the manifest is written and the summary says stopped. A KeyboardInterrupt while waiting
    does the same and is raised again after the manifest is written."""
    in_dir, out_dir = check_folders(in_dir, out_dir)
    if not in_dir.is_dir():
        raise FileNotFoundError(f"{in_dir}: no such folder")
    out_dir.mkdir(parents=True, exist_ok=True)
    log = log or (lambda message: print(message, file=sys.stderr))
    stop = threading.Event() if stop is None else stop
    jobs, medium = _plan(in_dir, out_dir, preset, variants, seed, spread, medium_rate, codec,
                         loudness, line)
    manifest = out_dir / MANIFEST
    previous, old = read_manifest(manifest)
    header = {"manifest": "quindle augment", "version": FORMAT_VERSION, "in_dir": str(in_dir),
              "preset": None if preset is None else str(preset), "variants": variants,
              "seed": seed, "spread": spread,
              "medium_rate": None if medium_rate is None else str(medium_rate).lower(),
              "codec": None if codec is None else str(codec).lower(),
              "line": None if line is None else str(line).lower(), "loudness": loudness}
    if previous is not None and not overwrite:
        changed = [k for k in _SETTINGS if previous.get(k) != header[k]]
        if changed:
            def said(v):
                return "not given" if v is None else repr(v)

            what = ", ".join(f"{k} {said(previous.get(k))} (now {said(header[k])})"
                             for k in changed)
            raise ValueError(
                f"{manifest} was made with {what}: its outputs would be mixed with other "
                "draws; give --overwrite (overwrite=True) to render everything again with the "
                "new settings, or choose another output folder")
    header.update(_provenance(medium, command))
    # A stale row planned again (more variants once more) is an output like any other.
    done = {j["output"]: {k: v for k, v in old[j["output"]].items() if k != "stale"}
            for j in jobs if is_done(j, old.get(j["output"]), out_dir)}
    todo = [j for j in jobs if j["output"] not in done]
    summary = Summary(skipped=len(done), total=len(jobs))
    stale = _stale(old, jobs, out_dir, manifest, prune, log, summary)
    rows = dict(done)
    bar = _progress(progress, len(jobs), len(done))
    lock = threading.Lock()
    interrupted = None
    try:
        with open(manifest, "a", encoding="utf-8") as journal:
            journal.write(json.dumps(header) + "\n")
            journal.flush()

            def finished(job, row, error):
                # Called as each output lands, from whichever thread rendered it: its row goes
                # to the manifest at once, so a run stopped or killed later loses nothing done.
                with lock:
                    if error is not None:
                        summary.failed.append((job["output"], error))
                        log(f"quindle augment: {job['file']} (variant {job['variant']}): "
                            f"{error}")
                        row = {**job, "error": error}
                    else:
                        summary.rendered += 1
                    journal.write(json.dumps(row) + "\n")
                    journal.flush()
                    rows[job["output"]] = row
                    if bar is not None:
                        bar.update(1)

            try:
                _execute(todo, in_dir, out_dir, workers, client, medium, stop, finished)
            except KeyboardInterrupt as e:
                interrupted = e
    finally:
        if bar is not None:
            bar.close()
    summary.stopped = stop.is_set() and summary.done + len(summary.failed) < len(jobs)
    summary.clipped = sum(1 for r in rows.values() if r.get("clipped") and "error" not in r)
    # The final manifest: the header and one row per output, in plan order, then the stale ones.
    ordered = [rows[j["output"]] for j in jobs if j["output"] in rows] + stale

    def fill(f):
        f.write((json.dumps(header) + "\n").encode("utf-8"))
        for r in ordered:
            f.write((json.dumps(r) + "\n").encode("utf-8"))

    atomic_write(manifest, fill)
    if interrupted is not None:
        raise interrupted
    return summary


def _stale(old: dict, jobs: list, out_dir: Path, manifest: Path, prune: bool, log,
           summary: Summary) -> list[dict]:
    """The rows of outputs an earlier run recorded that jobs no longer has, marked stale (their
    output names in summary.stale); with prune, their files are deleted instead and no row is
    kept. A row whose path leads out of out_dir is dropped, never followed."""
    planned = {j["output"] for j in jobs}
    kept = []
    for name, row in old.items():
        if name in planned:
            continue
        try:
            target = inside(out_dir, name, "output", manifest)
        except ValueError as e:
            log(f"quindle augment: a manifest row is ignored: {e}")
            continue
        if not target.exists() and not target.is_symlink():
            continue  # nothing left on disk (a failed row, or deleted since)
        summary.stale.append(name)
        if prune:
            target.unlink()
            summary.pruned += 1
        else:
            kept.append({**row, "stale": True})
    if summary.stale and not prune:
        log(f"quindle augment: {len(summary.stale)} outputs of an earlier run are no longer "
            f"planned (input removed, or fewer variants), e.g. {summary.stale[0]}: kept and "
            "marked \"stale\" in the manifest; --prune deletes them")
    return kept


def _provenance(medium: _medium.Medium, command) -> dict:
    """What the header records of the run besides its settings: the package version, the
    libraries that rendered it (by content), the command line."""
    from . import __version__, _library

    pool = _library.pool()
    out = {"quindle": __version__,
           "library": {"file": pool.source.name,
                       "sha256": hashlib.sha256(pool.image).hexdigest()}}
    if medium.active:
        path = _medium.library_path()
        out["medium_library"] = {"file": path.name,
                                 "sha256": hashlib.sha256(path.read_bytes()).hexdigest()}
    out["command"] = list(sys.argv if command is None else command)
    return out


def _progress(progress, total, initial):
    if progress is None:
        progress = sys.stderr.isatty()
    if not progress:
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm(total=total, initial=initial, unit="file", desc="augment", file=sys.stderr)


def _execute(todo, in_dir, out_dir, workers, client, medium, stop, finished):
    """Renders the jobs, calling finished(job, row, error message) as each completes; starts
    none once stop is set. A KeyboardInterrupt sets stop, lets the running jobs finish, and is
    raised again."""
    if client is not None:
        _execute_on(client, todo, in_dir, out_dir, medium, stop, finished)
        return
    workers = _batch.check_workers(workers or len(os.sched_getaffinity(0)))
    take = threading.Lock()
    jobs = iter(todo)
    errors = []

    size = _group_size(len(todo), workers)

    def loop():
        # Each thread takes the next jobs only when it is free, so nothing is queued that a stop
        # would have to wait for; a few at once, which the multi-clip engine renders together.
        try:
            while not stop.is_set():
                with take:
                    group = list(itertools.islice(jobs, size))
                if not group:
                    return
                for job, (row, error) in zip(group, _attempt_group(group, in_dir, out_dir,
                                                                   medium)):
                    finished(job, row, error)
        except BaseException as e:  # the manifest could not be written: stop everything
            errors.append(e)
            stop.set()

    threads = [threading.Thread(target=loop, name=f"quindle-augment-{k}", daemon=True)
               for k in range(min(workers, len(todo)))]
    for t in threads:
        t.start()
    interrupted = None
    for t in threads:
        while t.is_alive():
            try:
                t.join(0.25)
            except KeyboardInterrupt as e:
                stop.set()
                interrupted = e
    if errors:
        raise errors[0]
    if interrupted is not None:
        raise interrupted


def _attempt(job, in_dir, out_dir, medium=None):
    try:
        return render_job(job, in_dir, out_dir, medium), None
    except Exception as e:  # one bad file must not stop the others
        return None, _error(e)


def _error(e: Exception) -> str:
    if isinstance(e, (ValueError, OSError)):
        return str(e)
    return f"{type(e).__name__}: {e}"


def _group_size(jobs: int, threads: int) -> int:
    """Jobs a thread takes at once: enough to fill the multi-clip engine's lanes, few enough
    that every thread gets some."""
    return max(1, min(_GROUP, -(-jobs // max(1, threads))))


def _attempt_group(jobs, in_dir, out_dir, medium=None) -> list:
    """_attempt() of each job, the inputs of one rate rendered together on the multi-clip
    engine (the same bytes as one by one); a group that fails is tried again job by job, so
    that a bad file fails alone."""
    if medium is None or len(jobs) < 2:
        return [_attempt(job, in_dir, out_dir, medium) for job in jobs]
    results = [None] * len(jobs)
    by_rate = {}
    for k, job in enumerate(jobs):
        try:
            audio, file = _read(job, in_dir)
            _batch.take_clip(audio, "channels_last")  # a clip the effect refuses goes alone
            by_rate.setdefault(file[0], []).append((k, audio, file))
        except Exception:
            results[k] = _attempt(job, in_dir, out_dir, medium)  # its error, as alone
    pool = _batch._library.pool()
    for rate, items in by_rate.items():
        try:
            settings = []
            for k, _, _ in items:
                ((values, _),) = _batch.clip_settings(1, None, jobs[k]["params"], None, None,
                                                      pool)
                settings.append((values, _batch.check_seed(pool, jobs[k]["seed"])))
            _batch._check_rate(rate)
            outs = _batch.render_many([a for _, a, _ in items], float(rate),
                                      _batch.DEFAULT_MAX_BLOCK, settings, "channels_last", medium)
        except Exception:
            for k, _, _ in items:
                results[k] = _attempt(jobs[k], in_dir, out_dir, medium)
            continue
        for (k, _, file), out in zip(items, outs):
            try:
                job = jobs[k]
                target = inside(out_dir, job["output"], "output", Path(out_dir) / MANIFEST)
                data, rate_, info = _described(out, file)
                results[k] = ({**job, **info, "bytes": write(target, data, rate_, info)}, None)
            except Exception as e:
                results[k] = (None, _error(e))
    return results


def _execute_on(client, todo, in_dir, out_dir, medium, stop, finished):
    from distributed import as_completed

    size = _group_size(len(todo), sum(client.nthreads().values()))
    groups = [todo[k : k + size] for k in range(0, len(todo), size)]
    futures = client.map(_attempt_group, groups, in_dir=str(in_dir), out_dir=str(out_dir),
                         medium=medium, pure=False)
    index = {f.key: g for f, g in zip(futures, groups)}
    pending = set(futures)
    queue = as_completed(futures)
    interrupted = None
    while pending:
        try:
            batch = queue.next_batch(block=False)
            if not batch:
                if stop.is_set():
                    break
                time.sleep(0.05)
                continue
        except KeyboardInterrupt as e:
            stop.set()
            interrupted = e
            continue
        for future in batch:
            pending.discard(future)
            group = index[future.key]
            try:
                results = future.result()
            except Exception as e:  # the worker itself died
                results = [(None, f"on the cluster: {type(e).__name__}: {e}")] * len(group)
            for job, (row, error) in zip(group, results):
                finished(job, row, error)
    if pending:
        # What has not finished is cancelled; a task already running on a worker may still
        # write its output, which a resume renders again (its row was never recorded).
        client.cancel(list(pending))
    if interrupted is not None:
        raise interrupted


def find_row(manifest, output: str) -> tuple[dict, dict]:
    """The header and the row of one output, by its relative path or its file name."""
    header, rows = read_manifest(manifest)
    if header is None:
        if not Path(manifest).is_file():
            raise FileNotFoundError(f"{manifest}: no such manifest")
        raise ValueError(f"{manifest}: not a quindle augment manifest (no header line)")
    row = rows.get(output)
    if row is None:
        matches = [r for k, r in rows.items() if Path(k).name == output]
        if len(matches) != 1:
            what = "several outputs are" if matches else "no output is"
            raise KeyError(f"{manifest}: {what} named {output!r}")
        row = matches[0]
    if "error" in row:
        raise ValueError(f"{manifest}: {row['output']} failed when it was rendered "
                         f"({row['error']}); run augment again to retry it")
    return header, row


def replay(manifest, output: str, to=None, in_dir=None) -> Path:
    """Renders one output of a manifest again, to `to` (default: the output's own path, beside
    the manifest), from the input under in_dir (default: the folder the manifest names)."""
    manifest = Path(manifest)
    header, row = find_row(manifest, output)
    missing = [k for k in ("file", "seed", "params") if k not in row]
    if missing:
        raise ValueError(f"{manifest}: the row of {row['output']} lacks "
                         + ", ".join(repr(k) for k in missing))
    if in_dir is None and not isinstance(header.get("in_dir"), str):
        raise ValueError(f"{manifest}: the header names no input folder; give --in-dir")
    source = Path(in_dir) if in_dir is not None else Path(header["in_dir"])
    if to is None:
        target = inside(manifest.parent, row["output"], "output", manifest)
    else:
        target = Path(to)
        if target.resolve() == manifest.resolve():
            raise ValueError(f"--to {to}: that is the manifest itself")
    data, rate, info = render(row, source)
    write(target, data, rate, info)
    return target
