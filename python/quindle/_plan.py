"""Plan: everything one render depends on, as one record that also unpacks into process()."""

from __future__ import annotations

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
    renders exactly what was planned, and dict(plan) (JSON-ready) replays the same way."""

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
            return getattr(self, key)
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
class Spec:
    """How random plans are drawn: with probability p, around one of choices (picked by the
    cumulative weights; None: the only one), each parameter by its spread or from its range."""

    p: float
    choices: tuple[Choice, ...]
    cumulative: tuple[float, ...] | None
    spread: Mapping[int, float]
    ranges: Mapping[int, tuple[float, float]]


def weights(items) -> tuple[list, tuple[float, ...]]:
    """(presets, cumulative probabilities) from a list of presets (equal weights), a list of
    (preset, weight) pairs, or a dict {name: weight}."""
    if isinstance(items, Mapping):
        pairs = list(items.items())
    elif isinstance(items, (list, tuple)):
        pairs = [tuple(x) if isinstance(x, tuple) else (x, 1.0) for x in items]
    else:
        raise TypeError(f"presets: expected a list of presets or {{name: weight}}, got {items!r}")
    if not pairs:
        raise ValueError("presets: the list is empty")
    total, cumulative = 0.0, []
    for pair in pairs:
        if len(pair) != 2:
            raise TypeError(f"presets: expected (preset, weight) pairs, got {pair!r}")
        w = pair[1]
        if isinstance(w, bool) or not isinstance(w, (int, float, np.integer, np.floating)) \
                or not math.isfinite(w) or w < 0:
            raise ValueError(f"presets: the weight of {pair[0]!r} must be a finite number of at "
                             f"least 0, got {w!r}")
        total += float(w)
        cumulative.append(total)
    if total <= 0:
        raise ValueError("presets: the weights add up to 0")
    return [q for q, _ in pairs], tuple(c / total for c in cumulative)


def draw(rng: np.random.Generator, spec: Spec, t: _params.Table) -> Plan | None:
    """Whether to apply (one draw, made even for p=1), then which preset (one draw, only when
    there is a list of them), then the random_params draw and its noise seed, from rng; None
    when the example is to pass unchanged."""
    if rng.random() >= spec.p:
        return None
    c = spec.choices[0]
    if spec.cumulative is not None:
        u = rng.random()
        k = next((i for i, edge in enumerate(spec.cumulative) if u < edge),
                 len(spec.choices) - 1)
        c = spec.choices[k]
    drawn = _random.draw(rng, t, c.centre, spec.spread, spec.ranges)
    seed = drawn.pop("seed")
    return build(drawn, seed, c.label, c.medium)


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
