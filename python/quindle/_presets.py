"""The preset files shared with the command-line tool and the plugin.

presets/<name>.preset: the first line is "# <one-line description>", further "#" lines are
comments, blank lines are ignored, every other line is "Display Name = value" with the exact
display name and a plain decimal number. Parameters not listed keep the module defaults.
"""

from __future__ import annotations

import difflib
import os
import re
from dataclasses import dataclass, field
from fractions import Fraction
from pathlib import Path
from types import MappingProxyType
from typing import Mapping

import numpy as np

from . import _library, _params

ENV_PRESETS = "QUINDLE_PRESETS"
INSTALLED_PRESETS = _library.PACKAGE_DIR / "_data" / "presets"


@dataclass(frozen=True)
class Preset:
    """A named parameter set: the listed values by display name; the others are defaults."""

    name: str
    description: str
    params: Mapping[str, float] = field(repr=False)
    path: Path | None = field(default=None, repr=False, compare=False)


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


# A plain decimal number, as the other hosts read it: no hex, no "_", no inf or nan.
_NUMBER = re.compile(r"[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?")
_FLT_MAX = Fraction(np.finfo(np.float32).max.item())


def parse_value(text: str) -> float | None:
    """The float32 nearest the decimal text (rounded once, like strtof), or None."""
    if not _NUMBER.fullmatch(text):
        return None
    exact = Fraction(text)
    if abs(exact) > Fraction(10) ** 308:
        return None  # beyond a double: not a number the other hosts accept either
    if abs(exact) > _FLT_MAX:
        exact = Fraction(3 * 10**38) * (1 if exact > 0 else -1)  # saturate; the module clamps
    guess = np.float32(float(exact))  # within one float32 step of the nearest
    below = np.nextafter(guess, np.float32(-np.inf))
    above = np.nextafter(guess, np.float32(np.inf))
    candidates = [c for c in (below, guess, above) if np.isfinite(c)]
    # Nearest, ties to the even significand.
    best = min(candidates, key=lambda c: (abs(Fraction(float(c)) - exact),
                                          int(np.array(c).view(np.uint32)) & 1))
    value = float(best)
    if value == 0.0 and text.lstrip().startswith("-"):
        value = -0.0
    return _params.f32(value)


def parse(path: Path, table: _params.Table | None = None) -> Preset:
    """Reads one preset file; a malformed line is a ValueError naming file and line."""
    t = table or _params.table()
    path = Path(path)
    lines = path.read_text(encoding="utf-8-sig").splitlines()
    description = ""
    values: dict[str, float] = {}
    seen: dict[str, int] = {}
    for number, raw in enumerate(lines, start=1):
        line = raw.strip()
        where = f"{path}:{number}"
        if line.startswith("#"):
            if number == 1:
                description = line[1:].strip()
            continue
        if not line:
            continue
        name, eq, text = line.partition("=")
        if not eq:
            raise ValueError(f"{where}: expected 'Display Name = value', got {raw.strip()!r}")
        name, text = name.strip(), text.strip()
        p = t.exact(name)
        if p is None:
            near = t.find(name)
            if near is not None:  # the files are shared: only the exact display name is valid
                raise ValueError(f"{where}: write the parameter name exactly as {near.name!r}, "
                                 f"not {name!r}")
            try:
                t.lookup(name)
            except _params.UnknownNameError as e:
                raise ValueError(f"{where}: {e}") from None
        value = parse_value(text)
        if value is None:
            raise ValueError(f"{where}: {p.name}: {text!r} is not a finite number")
        if p.name in seen:
            raise ValueError(f"{where}: {p.name} is already set on line {seen[p.name]}")
        seen[p.name] = number
        values[p.name] = value
    return Preset(path.stem, description, MappingProxyType(values), path)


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
        return parse(Path(preset))  # a file, as the command-line tool takes it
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
