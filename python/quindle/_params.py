"""Parameter names, ranges and the checks the module itself would do silently."""

from __future__ import annotations

import ctypes
import difflib
import math
import numbers
import re
import sys
import warnings
from dataclasses import dataclass
from pathlib import Path
from typing import Iterable, Mapping

import numpy as np

from . import _library


class ClampWarning(UserWarning):
    """A parameter value outside its range was clamped to the nearest end, as the module does."""


class UnknownNameError(KeyError, ValueError):
    """An unknown parameter or preset name; the message lists close matches."""

    def __str__(self) -> str:  # KeyError would show the message in quotes
        return str(self.args[0]) if self.args else ""


@dataclass(frozen=True)
class Param:
    """One parameter: display name, keyword name, index, range, default and (where known) value;
    then what the shared metadata table (parameters.tsv) says of it: the unit shown to people
    ("Hz", "ms", "/s", "bits", "frames", "x" for a factor, "" for an amount from 0 to 1), a
    one-line description, whether it is a frequency best shown on a logarithmic scale, and
    whether it is a whole-number setting (the module rounds it)."""

    name: str
    key: str
    index: int
    min: float
    max: float
    default: float
    value: float
    unit: str = ""
    description: str = ""
    logarithmic: bool = False
    integer: bool = False


METADATA_NAME = "parameters.tsv"
_META_HEADER = ["index", "name", "unit", "lv2_unit", "scale", "description"]
_SCALES = ("linear", "log", "integer")


@dataclass(frozen=True)
class Meta:
    unit: str
    description: str
    logarithmic: bool
    integer: bool


def metadata_path() -> Path:
    """The metadata table: the source tree's common/parameters.tsv, else the installed copy."""
    if _library._in_source_tree():
        source = _library.REPO_DIR / "common" / METADATA_NAME
        if source.is_file():
            return source
    return _library.INSTALLED_DIR / METADATA_NAME


def read_metadata(text: str, where: str = METADATA_NAME) -> list[tuple[str, Meta]]:
    """(name, Meta) in index order from the table's text; ValueError naming the line when the
    table is malformed (the rules of common/README.md, as the C++ reader checks them)."""
    rows: list[tuple[str, Meta]] = []
    header = False
    for number, line in enumerate(text.split("\n"), start=1):
        line = line.removesuffix("\r")
        if not line or line.startswith("#"):
            continue
        fields = line.split("\t")
        if not header:
            if fields != _META_HEADER:
                raise ValueError(f"{where}:{number}: expected the header "
                                 f"{chr(9).join(_META_HEADER)!r}, got {line!r}")
            header = True
            continue
        if len(fields) != len(_META_HEADER):
            raise ValueError(f"{where}:{number}: expected {len(_META_HEADER)} tab-separated "
                             f"fields, got {len(fields)}")
        index, name, unit, lv2_unit, scale, description = fields
        if index != str(len(rows)):
            raise ValueError(f"{where}:{number}: expected index {len(rows)}, got {index!r}")
        if scale not in _SCALES:
            raise ValueError(f"{where}:{number}: scale {scale!r} is not one of "
                             + ", ".join(_SCALES))
        if lv2_unit.startswith("custom:") and not unit:
            raise ValueError(f"{where}:{number}: a custom LV2 unit needs a unit symbol")
        rows.append((name, Meta(unit, description, scale == "log", scale == "integer")))
    if not header:
        raise ValueError(f"{where}: no header line")
    return rows


def metadata(names: list[str]) -> list[Meta]:
    """The metadata of the module's parameters (names in index order), checked against them."""
    path = metadata_path()
    try:
        text = path.read_text(encoding="utf-8")
    except FileNotFoundError:
        raise FileNotFoundError(f"{path}: the parameter metadata table is missing (it ships "
                                "with the package; reinstall it)") from None
    rows = read_metadata(text, str(path))
    listed = [name for name, _ in rows]
    if listed != names:
        raise ValueError(f"{path}: its parameters {listed} are not the module's {names}")
    return [meta for _, meta in rows]


def f32(value: float) -> float:
    """The shortest decimal that names the float32 nearest value, as a Python float.

    Such a float converts back to exactly the same float32, so it replays bit for bit, reads well
    in a log ("1.6", not 1.600000023841858), and keeps the order of float32 values.
    """
    return float(str(np.float32(value)))


def keyword(name: str) -> str:
    """The keyword form of a display name: "AGC Amount" -> "agc_amount"."""
    return re.sub(r"[^0-9a-z]+", "_", name.lower()).strip("_")


def compact(name: str) -> str:
    """The form names are matched in, as the command-line tool does: case, spaces, "-" and "_"
    do not count ("Input Drive", "input_drive" and "inputdrive" are one name)."""
    return re.sub(r"[\s_-]+", "", name.lower())


class Table:
    """The module's parameter table, with lookups by display name or keyword name."""

    def __init__(self, specs: Iterable[_library.ParamSpec]):
        specs = list(specs)
        meta = metadata([s.name for s in specs])
        self.params = tuple(
            Param(s.name, keyword(s.name), s.index, f32(s.min), f32(s.max), f32(s.default),
                  f32(s.default), m.unit, m.description, m.logarithmic, m.integer)
            for s, m in zip(specs, meta)
        )
        self._by_key = {p.key: p for p in self.params}
        self._by_compact = {compact(p.name): p for p in self.params}
        assert len(self._by_compact) == len(self.params), "two parameters share a name"

    def __iter__(self):
        return iter(self.params)

    def __len__(self) -> int:
        return len(self.params)

    def find(self, name: object) -> Param | None:
        return self._by_compact.get(compact(name)) if isinstance(name, str) else None

    def lookup(self, name: object) -> Param:
        p = self.find(name)
        if p is None:
            raise UnknownNameError(self._unknown_message(name))
        return p

    def _unknown_message(self, name: object) -> str:
        if not isinstance(name, str):
            return f"parameter names are strings, got {name!r}"
        if compact(name) == "seed":
            return ("'seed' is not a parameter: pass it to Effect(..., seed=...), "
                    "effect.reset(seed=...) or quindle.process(..., seed=...)")
        close = difflib.get_close_matches(keyword(name), list(self._by_key), n=3, cutoff=0.5)
        hint = (
            "did you mean " + " or ".join(f"{k} ({self._by_key[k].name!r})" for k in close) + "?"
            if close
            else "known: " + ", ".join(p.key for p in self.params)
        )
        return f"unknown parameter {name!r}; {hint}"


def table(pool=None) -> Table:
    """The parameter table of the library in use (pool: that library, when the caller has it)."""
    pool = _library.pool() if pool is None else pool
    t = getattr(pool, "_table", None)
    if t is None:
        t = pool._table = Table(pool.table)
    return t


def _warn(message: str, category: type[Warning] = ClampWarning) -> None:
    # Point the warning at the first frame outside the package, whatever the call depth.
    frame, level = sys._getframe(1), 2
    here = str(_library.PACKAGE_DIR)
    while frame is not None and frame.f_code.co_filename.startswith(here):
        frame, level = frame.f_back, level + 1
    warnings.warn(message, category, stacklevel=level)


def coerce(p: Param, value: object) -> float:
    """The float32 value the module would store for value, warning when it clamps."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{p.name}: expected a number, got {type(value).__name__} {value!r}")
    v = ctypes.c_float(float(value)).value  # what the module receives
    if math.isnan(v):
        raise ValueError(f"{p.name}: NaN is not a value (the module would silently ignore it)")
    d = f32(v)  # ordered like v, and comparable with the range, which is held the same way
    if p.min <= d <= p.max:
        return d
    clamped = p.min if d < p.min else p.max
    _warn(f"{p.name} = {value!r} is outside [{p.min:g}, {p.max:g}]; clamped to {clamped:g}")
    return clamped


def resolve(t: Table, values: Mapping | None, params: Mapping) -> dict[int, float]:
    """Checked values by index from a mapping and keywords; nothing is applied on error."""
    merged = {}
    for source in (values or {}), params:
        if not isinstance(source, Mapping):
            raise TypeError(f"expected a mapping of parameter names to values, got {source!r}")
        for name, value in source.items():
            merged[t.lookup(name).index] = value
    return {i: coerce(t.params[i], v) for i, v in merged.items()}
