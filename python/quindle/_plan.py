"""Plan: everything one render depends on, as one record that also unpacks into process()."""

from __future__ import annotations

import os
from collections.abc import Mapping
from dataclasses import dataclass

import numpy as np

from . import _batch, _medium, _params, _random

# The keys of a plan besides its parameters: keyword arguments of quindle.process.
_EXTRA = ("seed", "preset", "medium_rate", "codec", "loudness")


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

    @property
    def medium(self) -> _medium.Medium:
        return _medium.Medium(self.medium_rate, self.codec, False, self.loudness)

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
                medium.loudness)


def draw(rng: np.random.Generator, p: float, t: _params.Table, centre: Mapping[int, float],
         spread: Mapping[int, float], preset=None,
         medium: _medium.Medium = _medium.NONE) -> Plan | None:
    """Whether to apply (one draw, made even for p=1), then the random_params draw around centre
    and its noise seed, from rng; None when the example is to pass unchanged."""
    if rng.random() >= p:
        return None
    drawn = _random.draw(rng, t, centre, spread)
    seed = drawn.pop("seed")
    return build(drawn, seed, preset, medium)


def random_plan(seed=None, preset=None, spread=0.25, *, medium_rate=None, codec=None,
                loudness=None, **params) -> Plan:
    """random_params with the preset's medium: a whole Plan drawn around the preset (then
    params), whose process(audio, rate, **plan) renders the preset's channel too (its
    @medium-rate and @codec, unless medium_rate=, codec= or loudness= say otherwise).

    The parameter values and noise seed are those of random_params(seed, centre, spread) for the
    same seed, centre being the preset with params applied."""
    t = _params.table()
    chosen = _batch.resolve_preset(preset)
    centre = {q.index: q.default for q in t}
    if chosen is not None:
        centre.update(_params.resolve(t, chosen.params, {}))
    centre.update(_params.resolve(t, None, params))
    medium, _ = _batch.medium_for(chosen, medium_rate, codec, False, loudness)
    spreads = _random.spreads(t, spread)
    drawn = _random.draw(np.random.default_rng(seed), t, centre, spreads)
    noise = drawn.pop("seed")
    return build(drawn, noise, preset, medium)
