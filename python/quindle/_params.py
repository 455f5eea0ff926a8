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
    """One parameter: display name, keyword name, index, range, default and (where known) value."""

    name: str
    key: str
    index: int
    min: float
    max: float
    default: float
    value: float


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
        self.params = tuple(
            Param(s.name, keyword(s.name), s.index, f32(s.min), f32(s.max), f32(s.default),
                  f32(s.default))
            for s in specs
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

    def exact(self, name: str) -> Param | None:
        """By display name exactly, as preset files must spell it."""
        p = self.find(name)
        return p if p is not None and p.name == name else None

    def lookup(self, name: object) -> Param:
        p = self.find(name)
        if p is None:
            raise UnknownNameError(self._unknown_message(name))
        return p

    def _unknown_message(self, name: object) -> str:
        if not isinstance(name, str):
            return f"parameter names are strings, got {name!r}"
        close = difflib.get_close_matches(keyword(name), list(self._by_key), n=3, cutoff=0.5)
        hint = (
            "did you mean " + " or ".join(f"{k} ({self._by_key[k].name!r})" for k in close) + "?"
            if close
            else "known: " + ", ".join(p.key for p in self.params)
        )
        return f"unknown parameter {name!r}; {hint}"


def table() -> Table:
    pool = _library.pool()
    t = getattr(pool, "_table", None)
    if t is None:
        t = pool._table = Table(pool.table)
    return t


def _warn(message: str) -> None:
    # Point the warning at the first frame outside the package, whatever the call depth.
    frame, level = sys._getframe(1), 2
    here = str(_library.PACKAGE_DIR)
    while frame is not None and frame.f_code.co_filename.startswith(here):
        frame, level = frame.f_back, level + 1
    warnings.warn(message, ClampWarning, stacklevel=level)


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
