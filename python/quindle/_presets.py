"""The preset files shared with the command-line tool and the plugin.

The rules are those of the other hosts' reader (presets/README.md), held equal by the shared table
of cases common/preset_cases.tsv, which the tests run against this reader too:

- a regular file of at most 64 KiB; anything else is refused before a byte of it is read;
- line 1 "# text" is the description (optional), other "#" lines are comments, blank lines and
  blanks around names and values are ignored;
- "Name = value": the name in any case, with space, "-", "_" or nothing between the words (never
  an index); the value a plain decimal number, clamped into the range with a warning when
  outside it (also beyond the float or double range); a parameter listed twice is an error;
- "@key = value" (or "@key value") lines are host settings (@medium-rate, @codec): checked and
  kept in Preset.host, and applied around the effect by process, process_batch, Degrade and
  augment (see _medium), never by Effect, which runs the module alone.

Every error is a PresetError reading "path:line: message"; every warning a ClampWarning reading
the same way. A file is parsed once and kept while its size, time and inode stay the same, so
process(preset="name") costs a stat per call, not a parse.
"""

from __future__ import annotations

import difflib
import math
import os
import re
import stat
import sys
import threading
from dataclasses import dataclass, field
from pathlib import Path
from types import MappingProxyType
from typing import Mapping

import numpy as np

from . import _library, _medium, _params

ENV_PRESETS = "QUINDLE_PRESETS"
INSTALLED_PRESETS = _library.PACKAGE_DIR / "_data" / "presets"
MAX_BYTES = 64 * 1024
OPUS_BITRATES = (500, 512000)
HOST_KEYS = ("medium-rate", "codec", "line")


class PresetError(ValueError):
    """A preset file that cannot be used: "path:line: message" (or "path: message")."""

    def __init__(self, path: str, line: int, message: str):
        where = f"{path}:{line}" if line > 0 else str(path)
        super().__init__(f"{where}: {message}")
        self.path, self.line = str(path), line


@dataclass(frozen=True)
class Preset:
    """A named parameter set: the listed values by display name, in file order, already clamped
    into range; the others are defaults. host holds the host settings (canonical key to
    canonical value), which process, process_batch and Degrade apply (Effect does not)."""

    name: str
    description: str
    params: Mapping[str, float] = field(repr=False)
    path: Path | None = field(default=None, repr=False, compare=False)
    host: Mapping[str, str] = field(default_factory=lambda: MappingProxyType({}), repr=False)
    warnings: tuple[str, ...] = field(default=(), repr=False, compare=False)


def presets_dir() -> Path | None:
    """Where presets are read: $QUINDLE_PRESETS, else the source tree, else the installed data."""
    env = os.environ.get(ENV_PRESETS)
    if env:
        path = Path(env)
        if not path.is_dir():
            raise FileNotFoundError(f"{ENV_PRESETS}={env}: no such folder")
        return path
    if _library._in_source_tree():
        source = _library.REPO_DIR / "presets"
        if source.is_dir():
            return source
    return INSTALLED_PRESETS if INSTALLED_PRESETS.is_dir() else None


# --- names and numbers, as the other hosts take them ----------------------------------------

_BLANKS = " \t\r\f\v"
# A plain decimal number: no hex, no "_", no inf or nan, ASCII digits only (Python's float()
# would take all of those).
_DECIMAL = re.compile(r"[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?", re.ASCII)
_FLT_MAX = float(np.finfo(np.float32).max)


def normalize(name: str) -> str:
    """Lower case without separators: "Input Drive", "input-drive" and "INPUTDRIVE" are one."""
    return "".join(c for c in name if c not in " -_\t").translate(_LOWER)


_LOWER = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")


def _distance(a: str, b: str) -> int:
    row = list(range(len(b) + 1))
    for i in range(1, len(a) + 1):
        diag, row[0] = row[0], i
        for j in range(1, len(b) + 1):
            up = row[j]
            row[j] = min(row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] != b[j - 1]))
            diag = up
    return row[len(b)]


def closest(names, wanted: str, limit: int = 3) -> list[str]:
    """Up to limit names that wanted may have meant, closest first (the CLI's rule)."""
    w = normalize(wanted)
    scored = []
    for k, name in enumerate(names):
        n = normalize(name)
        score = _distance(w, n)
        if w and w in n:
            score = min(score, 1)
        if score <= max(len(n), len(w)) // 3 + 1:
            scored.append((score, k))
    scored.sort()  # by score, then table order
    return [names[k] for _, k in scored[:limit]]


def in_quotes(text: str) -> str:
    """Typed text made safe and short for a message."""
    shown = "".join("?" if ord(c) < 0x20 or ord(c) == 0x7F else c for c in text[:60])
    return f'"{shown}{"..." if len(text) > 60 else ""}"'


def parse_decimal(text: str) -> float | None:
    """The double a decimal text names (infinite or zero beyond the double range), or None."""
    text = text.strip(" \t\r\n")
    if not _DECIMAL.fullmatch(text):
        return None
    return float(text)


def format_number(value: float) -> str:
    """The shortest text that reads back as the same float32: 4, 0.2, 16000."""
    s = str(np.float32(value))
    return s[:-2] if s.endswith(".0") else s


def clamp(value: float, lo: float, hi: float) -> tuple[float, bool]:
    """The float32 value means, limited to [lo, hi], and whether it was clamped. Compared as the
    float it becomes, so 0.2 is inside a range starting at 0.2f; 1e39 and 1e400 clamp."""
    if math.isnan(value):
        return lo, True
    if abs(value) > _FLT_MAX:
        f = math.copysign(math.inf, value)
    else:
        f = float(np.float32(value))
    if f < lo:
        return lo, True
    if f > hi:
        return hi, True
    return _params.f32(f), False


def _whole(text: str) -> int | None:
    return int(text) if text and text.isascii() and text.isdigit() else None


def _host_value(key: str, text: str) -> str:
    """The canonical value of a host setting; ValueError stating the rule."""
    if key == "medium-rate":
        hz = _whole(text)
        if hz is None:
            raise ValueError(f"@medium-rate: {in_quotes(text)} is not {_medium.RATE_RULE}")
        if not 1000 < hz <= _medium.MAX_MEDIUM_RATE:
            raise ValueError(f"@medium-rate = {text} is out of range: give {_medium.RATE_RULE}")
        return str(hz)
    lower = text.translate(_LOWER)
    if key == "line":
        if lower in ("telephone", "dc", "none"):
            return lower
        raise ValueError(f"@line: {in_quotes(text)} is not a line; use telephone (300-3400 Hz), "
                         "dc (a DC blocker) or none")
    if lower in ("ulaw", "alaw", "gsm"):
        return lower
    if lower == "opus" or lower.startswith("opus:"):
        bps = _whole(lower[5:])
        lo, hi = OPUS_BITRATES
        if bps is None or not lo <= bps <= hi:
            raise ValueError(
                f"@codec = {text}: the Opus bitrate must be a whole number of bits per second "
                f"from {lo} to {hi} (for example opus:16000)")
        return f"opus:{bps}"
    raise ValueError(f"@codec: {in_quotes(text)} is not a codec; use ulaw, alaw, gsm or "
                     "opus:BITRATE")


# --- the reader ------------------------------------------------------------------------------


def _not_a_file(mode: int) -> str:
    if stat.S_ISDIR(mode):
        return "is a directory, not a preset file"
    if stat.S_ISFIFO(mode):
        return "is a FIFO, not a preset file"
    if stat.S_ISSOCK(mode):
        return "is a socket, not a preset file"
    if stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
        return "is a device, not a preset file"
    return "is not a regular file"


_TOO_LARGE = f"is larger than {MAX_BYTES // 1024} KiB; a preset is a small text file"


def _stat(path: str) -> os.stat_result:
    try:
        st = os.stat(path)
    except FileNotFoundError:
        raise FileNotFoundError(f"{path}: no such preset file") from None
    except OSError as e:
        raise PresetError(path, 0, e.strerror or str(e)) from None
    if not stat.S_ISREG(st.st_mode):
        raise PresetError(path, 0, _not_a_file(st.st_mode))
    if st.st_size > MAX_BYTES:
        raise PresetError(path, 0, _TOO_LARGE)
    return st


def read_bytes(path: str, checked: os.stat_result | None = None) -> bytes:
    """The whole of a small regular file; a FIFO, device or large file is never read. checked:
    the file's _stat() when the caller has just made it."""
    if checked is None:
        _stat(path)
    # O_NONBLOCK: should the name be swapped for a FIFO after the stat, open must not wait.
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError as e:
        raise PresetError(path, 0, f"cannot read: {e.strerror or e}") from None
    try:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            raise PresetError(path, 0, _not_a_file(mode))
        chunks, got = [], 0
        while got <= MAX_BYTES:
            chunk = os.read(fd, MAX_BYTES + 1 - got)
            if not chunk:
                break
            chunks.append(chunk)
            got += len(chunk)
    finally:
        os.close(fd)
    if got > MAX_BYTES:
        raise PresetError(path, 0, _TOO_LARGE)
    return b"".join(chunks)


def parse_text(data: bytes, path, table: _params.Table | None = None) -> Preset:
    """Parses the bytes of a preset file; path names it in messages and gives its name."""
    t = table or _params.table()
    where = str(path)
    text = data.decode("utf-8", errors="surrogateescape")
    if text.startswith("\ufeff"):
        text = text[1:]
    first = text.split("\n", 1)[0].strip(_BLANKS)
    description = first[1:].strip(_BLANKS) if first.startswith("#") else ""
    names = [p.name for p in t]
    by_norm = {normalize(p.name): p for p in t}
    values: dict[str, float] = {}
    host: dict[str, str] = {}
    seen: dict[object, int] = {}
    found_warnings = []
    for number, raw in enumerate(text.split("\n"), start=1):
        line = raw.strip(_BLANKS)
        if not line or line.startswith("#"):
            continue

        def fail(message: str):
            raise PresetError(where, number, message)

        is_host = line.startswith("@")
        name, eq, value_text = line.partition("=")
        if not eq and is_host:
            # "@key value" reads as well as "@key = value": host settings read like options.
            rest = line[1:].strip(_BLANKS)
            blank = re.search(r"[ \t]", rest)
            if blank:
                name, eq, value_text = "@" + rest[: blank.start()], " ", rest[blank.start():]
        if not eq:
            form = '"@key value" or "@key = value"' if is_host else '"Name = value"'
            fail(f"expected {form}, found {in_quotes(line)}")
        name, value_text = name[1 if is_host else 0:].strip(_BLANKS), value_text.strip(_BLANKS)

        if is_host:
            key = next((k for k in HOST_KEYS if normalize(k) == normalize(name)), None)
            if key is None:
                close = closest(HOST_KEYS, name)
                hint = ("; closest: " + ", ".join(f'"@{k}"' for k in close) if close
                        else "; known: " + " ".join(f"@{k}" for k in HOST_KEYS))
                fail(f'unknown host setting "@{name}"{hint}')
            if ("@", key) in seen:
                fail(f"@{key} is already set on line {seen['@', key]}")
            seen["@", key] = number
            try:
                host[key] = _host_value(key, value_text)
            except ValueError as e:
                fail(str(e))
            continue

        if not name:
            fail('expected a parameter name before "="')
        norm = normalize(name)
        # Presets are shared and read by people: an index says nothing and breaks silently if
        # the table ever changes, so only names are taken.
        if norm.isascii() and norm.isdigit():
            message = f"name the parameter: {in_quotes(name)} is an index"
            if name.isascii() and name.isdigit() and int(name) < len(names):
                message += f'; write "{names[int(name)]} = {value_text}"'
            fail(message)
        p = by_norm.get(norm)
        if p is None:
            close = closest(names, name)
            hint = ("; closest: " + ", ".join(f'"{n}"' for n in close) if close
                    else " (see quindle.parameters())")
            fail(f"unknown parameter {in_quotes(name)}{hint}")
        if p.name in seen:
            fail(f"{p.name} is already set on line {seen[p.name]}")
        seen[p.name] = number
        value = parse_decimal(value_text)
        if value is None:
            fail(f"{p.name}: {in_quotes(value_text)} is not a decimal number")
        v, clamped = clamp(value, p.min, p.max)
        if clamped:
            found_warnings.append(
                f"{where}:{number}: {p.name} = {value_text} is outside its range "
                f"[{format_number(p.min)}, {format_number(p.max)}]; {format_number(v)} is used")
        values[p.name] = v
    name = Path(where).name
    if name.endswith(".preset") and len(name) > 7:
        name = name[:-7]
    return Preset(name, description, MappingProxyType(values), Path(where),
                  MappingProxyType(host), tuple(found_warnings))


# Parsed files by path, with what identifies the version read: (dev, inode, size, mtime).
_cache: dict[str, tuple[tuple, _params.Table, Preset]] = {}
_cache_lock = threading.Lock()
_library.new_locks_after_fork(lambda: (sys.modules[__name__],), "_cache_lock")
_CACHE_MAX = 256


def parse(path, table: _params.Table | None = None, warn: bool = True) -> Preset:
    """Reads one preset file (from the cache when it has not changed); a PresetError names file
    and line. Its clamp warnings are given as ClampWarnings every time it is read."""
    t = table or _params.table()
    where = os.fspath(path)
    st = _stat(where)
    version = (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)
    with _cache_lock:
        hit = _cache.get(where)
    if hit is not None and hit[0] == version and hit[1] is t:
        preset = hit[2]
    else:
        preset = parse_text(read_bytes(where, st), where, t)
        with _cache_lock:
            if len(_cache) >= _CACHE_MAX:
                _cache.clear()
            _cache[where] = (version, t, preset)
    if warn:
        for message in preset.warnings:
            _params._warn(message)
    return preset


def presets() -> dict[str, Preset]:
    """Every preset by name, sorted; empty when no preset folder is found."""
    folder = presets_dir()
    if folder is None:
        return {}
    t = _params.table()
    return {f.stem: parse(f, t) for f in sorted(folder.glob("*.preset")) if f.is_file()}


def get(preset: object) -> Preset:
    """A Preset from a name, a Preset, or a mapping of parameter values."""
    if isinstance(preset, Preset):
        return preset
    if isinstance(preset, Mapping):
        return Preset("", "", MappingProxyType(dict(preset)))
    if isinstance(preset, os.PathLike) or (
        isinstance(preset, str) and ("/" in preset or preset.endswith(".preset"))
    ):
        return parse(preset)  # a file, as the command-line tool takes it
    if not isinstance(preset, str):
        raise TypeError(f"preset: expected a name, a file, a Preset or a mapping, got {preset!r}")
    folder = presets_dir()
    if folder is None:
        raise FileNotFoundError(
            f"no preset folder found: set {ENV_PRESETS} or install the package with its presets"
        )
    path = folder / f"{preset}.preset"
    if preset and path.is_file():
        return parse(path)
    known = sorted(f.stem for f in folder.glob("*.preset"))
    close = difflib.get_close_matches(preset, known, n=3, cutoff=0.5)
    hint = ("did you mean " + " or ".join(close) + "?") if close else "known: " + ", ".join(known)
    raise _params.UnknownNameError(f"unknown preset {preset!r} in {folder}; {hint}")


def merge(t: _params.Table, preset, params: Mapping) -> dict[int, float]:
    """Checked values by index: the preset's (a name, file, Preset or mapping; None: none), then
    the keyword parameters over them. Every render and every draw starts from this merge."""
    values = {}
    if preset is not None:
        values.update(_params.resolve(t, get(preset).params, {}))
    values.update(_params.resolve(t, None, params))
    return values
