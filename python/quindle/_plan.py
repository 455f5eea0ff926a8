"""Plan: everything one render depends on, as one record that also unpacks into process()."""

from __future__ import annotations

import dataclasses
import math
import os
from collections.abc import Mapping
from dataclasses import dataclass

import numpy as np

from . import _batch, _medium, _params, _random

# The keys of a plan besides its parameters: keyword arguments of quindle.process.
_EXTRA = ("seed", "preset", "medium_rate", "codec", "loudness", "line")


@dataclass(frozen=True)
class Plan(Mapping):
    """One render: every parameter value (by display name), the noise seed, the preset drawn
    around (a name or file, for the log; None for a dict) and the medium.

    A Plan is a mapping of quindle.process's keyword arguments, so process(audio, rate, **plan)
    renders exactly what was planned, and dict(plan) (JSON-ready) replays the same way. Beside a
    preset's name, a medium rate or codec the plan goes without reads "none" there, which
    switches off what the preset's @medium-rate or @codec would set: the preset then gives
    nothing the plan does not say (its values are all overridden)."""

    values: Mapping[str, float]
    seed: int | None = None
    preset: str | None = None
    medium_rate: int | None = None
    codec: str | None = None
    loudness: float | None = None
    line: str | None = None

    @property
    def medium(self) -> _medium.Medium:
        return _medium.Medium(self.medium_rate, self.codec, False, self.loudness, self.line)

    def __getitem__(self, key: str):
        if key in _EXTRA:
            value = getattr(self, key)
            if value is None and self.preset is not None and key in ("medium_rate", "codec"):
                return "none"
            return value
        return self.values[key]

    def __iter__(self):
        yield from self.values
        yield from _EXTRA

    def __len__(self) -> int:
        return len(self.values) + len(_EXTRA)

    def __repr__(self) -> str:
        return f"Plan({dict(self)!r})"


def preset_label(preset) -> str | None:
    """How a plan names its preset: a name or path as given; None for a dict or Preset, which
    the plan's values stand for in full."""
    if isinstance(preset, str):
        return preset
    if isinstance(preset, os.PathLike):
        return os.fspath(preset)
    return None


def build(values: Mapping[str, float], seed, preset=None,
          medium: _medium.Medium = _medium.NONE) -> Plan:
    """The one way a plan is made: values by display name (every parameter), the noise seed,
    the preset's label and the medium checked already."""
    return Plan(dict(values), seed, preset_label(preset), medium.rate, medium.codec,
                medium.loudness, medium.line)


@dataclass(frozen=True)
class Choice:
    """One preset a random plan may be drawn around: its label, every value by index (the
    preset's, then the keyword parameters) and its medium, checked."""

    label: str | None
    centre: Mapping[int, float]
    medium: _medium.Medium


def choice(t: _params.Table, preset, params: Mapping, medium_rate=None, codec=None,
           loudness=None, line=None) -> Choice:
    """The Choice of a preset (read once) with keyword parameters and medium arguments."""
    chosen = _batch.resolve_preset(preset)
    medium, _ = _batch.medium_for(chosen, medium_rate, codec, False, loudness, line)
    return Choice(preset_label(preset), _random.centre(t, chosen, params), medium)


@dataclass(frozen=True)
class Pick:
    """Values to draw one of per example (by cumulative weights), for one field of the medium
    (field: "codec" or "rate"; a value None switches it off)."""

    field: str
    values: tuple
    cumulative: tuple[float, ...]


@dataclass(frozen=True)
class Spec:
    """How random plans are drawn: with probability p, around one of choices (picked by the
    cumulative weights; None: the only one), each parameter by its spread or from its range,
    then the medium's codec and rate from their picks, when there are any."""

    p: float
    choices: tuple[Choice, ...]
    cumulative: tuple[float, ...] | None
    spread: Mapping[int, float]
    ranges: Mapping[int, tuple[float, float]]
    picks: tuple[Pick, ...] = ()


def weights(items, what: str = "presets", item: str = "presets") -> tuple[list, tuple[float, ...]]:
    """(items, cumulative probabilities) from a list (equal weights), a list of (item, weight)
    pairs, or a dict {item: weight}; what names the argument in errors, item its entries."""
    if isinstance(items, Mapping):
        pairs = list(items.items())
    elif isinstance(items, (list, tuple)):
        pairs = [tuple(x) if isinstance(x, tuple) else (x, 1.0) for x in items]
    else:
        raise TypeError(f"{what}: expected a list of {item} or {{name: weight}}, got {items!r}")
    if not pairs:
        raise ValueError(f"{what}: the list is empty")
    total, cumulative = 0.0, []
    for pair in pairs:
        if len(pair) != 2:
            raise TypeError(f"{what}: expected ({item[:-1]}, weight) pairs, got {pair!r}")
        w = pair[1]
        if isinstance(w, bool) or not isinstance(w, (int, float, np.integer, np.floating)) \
                or not math.isfinite(w) or w < 0:
            raise ValueError(f"{what}: the weight of {pair[0]!r} must be a finite number of at "
                             f"least 0, got {w!r}")
        total += float(w)
        cumulative.append(total)
    if total <= 0:
        raise ValueError(f"{what}: the weights add up to 0")
    return [q for q, _ in pairs], tuple(c / total for c in cumulative)


def picks(codecs=None, medium_rates=None) -> tuple[Pick, ...]:
    """The Picks of codecs= and medium_rates= (lists or {value: weight}), every value checked
    as the codec= or medium_rate= argument it stands for ("none" or None: switched off)."""
    out = []
    for field, what, items in (("codec", "codecs", codecs), ("rate", "medium_rates",
                                                               medium_rates)):
        if items is None:
            continue
        listed, cumulative = weights(items, what, what)
        values = []
        for v in listed:
            if v is None:
                values.append(None)
                continue
            try:
                m = (_medium.settings(codec=v) if field == "codec"
                     else _medium.settings(medium_rate=v))
            except (TypeError, ValueError) as e:
                raise type(e)(f"{what}: {e}") from None
            values.append(getattr(m, field))
        out.append(Pick(field, tuple(values), cumulative))
    return tuple(out)


def _pick(rng: np.random.Generator, cumulative: tuple[float, ...]) -> int:
    u = rng.random()
    return next((i for i, edge in enumerate(cumulative) if u < edge), len(cumulative) - 1)


def draw(rng: np.random.Generator, spec: Spec, t: _params.Table) -> Plan | None:
    """Whether to apply (one draw, made even for p=1), then which preset (one draw, only when
    there is a list of them), then the random_params draw and its noise seed, then the codec
    and the medium rate (one draw each, only when there is a list), from rng; None when the
    example is to pass unchanged."""
    if rng.random() >= spec.p:
        return None
    c = spec.choices[0]
    if spec.cumulative is not None:
        c = spec.choices[_pick(rng, spec.cumulative)]
    drawn = _random.draw(rng, t, c.centre, spec.spread, spec.ranges)
    seed = drawn.pop("seed")
    medium = c.medium
    for pick in spec.picks:
        medium = dataclasses.replace(medium, **{pick.field: pick.values[_pick(rng,
                                                                              pick.cumulative)]})
    return build(drawn, seed, c.label, medium)


def random_plan(seed=None, preset=None, spread=0.25, *, ranges=None, medium_rate=None,
                codec=None, loudness=None, line=None, **params) -> Plan:
    """random_params with the preset's medium: a whole Plan drawn around the preset (then
    params), whose process(audio, rate, **plan) renders the preset's channel too (its
    @medium-rate, @codec and @line, unless medium_rate=, codec=, loudness= or line= say
    otherwise).

    The parameter values and noise seed are those of random_params(seed, centre, spread,
    ranges) for the same seed, centre being the preset with params applied."""
    t = _params.table()
    c = choice(t, preset, params, medium_rate, codec, loudness, line)
    drawn = _random.draw(np.random.default_rng(seed), t, c.centre, _random.spreads(t, spread),
                         _random.check_ranges(t, ranges))
    noise = drawn.pop("seed")
    return build(drawn, noise, c.label, c.medium)
