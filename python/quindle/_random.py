"""random_params: a full parameter set drawn around a preset, and its noise seed."""

from __future__ import annotations

from collections.abc import Mapping

import math
import numbers

import numpy as np

from . import _params, _presets, _seeds


def random_params(seed=None, preset=None, spread=0.25, ranges=None) -> dict[str, float]:
    """Draws a full parameter set around a preset (or the defaults) and a noise seed, as a
    plain dict: quindle.process(audio, rate, **drawn) renders it, the noise included. The dict
    holds the parameters, not the preset's host settings (@medium-rate, @codec): to render
    through the preset's medium as well pass preset= too, or draw a whole plan with
    quindle.random_plan.

    seed: an int, a sequence of ints (e.g. [base_seed, file_index]), a numpy SeedSequence or
    Generator (which is advanced), or None for fresh entropy (not reproducible).
    spread: the fraction of each parameter's range to vary on either side of the centre, in
    [0, 1]; 0 returns the preset itself, 1 may reach the whole range. A mapping
    {name: fraction} varies only the parameters it lists.
    ranges: {name: (low, high)} draws those parameters uniformly from their own range instead
    (names spelt as anywhere else: "High Cutoff", "high_cutoff", "highcutoff"), the others by
    spread.

    Each parameter is drawn uniformly from [centre - spread * range, centre + spread * range]
    cut to its range. Exactly one number is drawn per parameter, in table order, so the same
    seed gives the same set whatever the spread, and the values are exact float32 numbers, so a
    set written to JSON and read back replays bit for bit. The dict's "seed" (drawn after the
    parameters, from 1 to 2**64 - 1) is the noise seed for Effect, process and process_batch.
    """
    rng = np.random.default_rng(seed)
    t = _params.table()
    return draw(rng, t, centre(t, preset, {}), spreads(t, spread), check_ranges(t, ranges))


def centre(t: _params.Table, preset, params: Mapping) -> dict[int, float]:
    """Every parameter's value by index: the default, then the preset's (a name, file, Preset
    or dict), then params: the one merge of a preset and keyword parameters."""
    return {p.index: p.default for p in t} | _presets.merge(t, preset, params)


def draw(rng: np.random.Generator, t: _params.Table, centre: Mapping[int, float],
         spread: Mapping[int, float],
         ranges: Mapping[int, tuple[float, float]] | None = None) -> dict[str, float]:
    """The draw of random_params from rng: values around centre (by index) by the checked
    spread of each parameter, or from its checked range, then the noise seed."""
    draws = rng.random(len(t))
    out = {}
    for p in t:
        if ranges and p.index in ranges:
            lo, hi = ranges[p.index]
        else:
            width = spread[p.index] * (p.max - p.min)
            c = centre[p.index]
            lo, hi = max(p.min, c - width), min(p.max, c + width)
        # Both ends are float32 numbers or lie inside the range, so rounding stays inside it.
        out[p.name] = _params.f32(lo + (hi - lo) * draws[p.index])
    out["seed"] = _seeds.noise_seed(rng)
    return out


def spreads(t: _params.Table, spread) -> dict[int, float]:
    """The spread of each parameter by index, checked: a fraction for all, or {name: fraction}
    for some (the others 0)."""
    if isinstance(spread, Mapping):
        chosen = {t.lookup(name).index: s for name, s in spread.items()}
        pairs = [(p, chosen.get(p.index, 0.0)) for p in t]
    else:
        pairs = [(p, spread) for p in t]
    out = {}
    for p, s in pairs:
        if isinstance(s, bool) or not isinstance(s, (int, float, np.floating, np.integer)):
            raise TypeError(f"spread for {p.name}: expected a number in [0, 1], got {s!r}")
        if not 0.0 <= float(s) <= 1.0:
            raise ValueError(f"spread for {p.name} must be in [0, 1], got {s!r}")
        out[p.index] = float(s)
    return out


def check_ranges(t: _params.Table, ranges) -> dict[int, tuple[float, float]]:
    """{index: (low, high)} from {name: (low, high)}, both float32 numbers inside the
    parameter's range, low <= high; ValueError or TypeError naming the parameter otherwise."""
    if ranges is None:
        return {}
    if not isinstance(ranges, Mapping):
        raise TypeError(f"ranges: expected {{name: (low, high)}}, got {ranges!r}")
    out = {}
    for name, pair in ranges.items():
        p = t.lookup(name)
        if p.index in out:
            raise ValueError(f"ranges: {p.name} is given twice")
        try:
            lo, hi = pair
        except (TypeError, ValueError):
            raise TypeError(f"ranges[{name!r}]: expected (low, high), got {pair!r}") from None
        for v in (lo, hi):
            if isinstance(v, bool) or not isinstance(v, numbers.Real) or math.isnan(v):
                raise TypeError(f"ranges[{name!r}]: expected two numbers, got {pair!r}")
        lo, hi = _params.f32(lo), _params.f32(hi)
        if not p.min <= lo <= hi <= p.max:
            raise ValueError(f"ranges[{name!r}]: ({lo:g}, {hi:g}) must satisfy {p.min:g} <= low "
                             f"<= high <= {p.max:g}, the range of {p.name}")
        out[p.index] = (lo, hi)
    return out
