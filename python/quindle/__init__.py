"""quindle: the Quindle voice degradation effect for numpy audio.

    import quindle
    out = quindle.process(audio, 16000, preset="...", input_drive=2.0)

    fx = quindle.Effect(48000)           # one instance, with its own state
    fx.set(input_drive=2.0)              # keyword names, or {"Input Drive": 2.0}
    for chunk in chunks:                 # state carries over: same result as one call
        out = fx.process(chunk)

    params = quindle.random_params(seed=1234, preset="...")  # a plain dict to log and replay

Audio is float32, (channels, samples) with 1 or 2 channels, or 1-D mono.
"""

from __future__ import annotations

from collections.abc import Mapping

import numpy as np

from . import _params, _presets
from ._effect import DEFAULT_MAX_BLOCK, Effect, Params
from ._library import library_path
from ._params import ClampWarning, Param, UnknownNameError
from ._presets import Preset, presets, presets_dir

__version__ = "1.0"

__all__ = [
    "ClampWarning",
    "DEFAULT_MAX_BLOCK",
    "Effect",
    "Param",
    "Params",
    "Preset",
    "UnknownNameError",
    "library_path",
    "parameters",
    "presets",
    "presets_dir",
    "process",
    "random_params",
]


def parameters() -> dict[str, Param]:
    """The parameter table by display name (value = default)."""
    return {p.name: p for p in _params.table()}


def process(audio, sample_rate, preset=None, max_block=DEFAULT_MAX_BLOCK, **params):
    """Processes audio with a fresh Effect: the preset (a name, file or Preset) first, then params.

    The same samples as the command-line tool's render with --preset and -p NAME=VALUE.
    """
    with Effect(sample_rate, max_block, preset, **params) as fx:
        return fx.process(audio)


def random_params(seed=None, preset=None, spread=0.25) -> dict[str, float]:
    """Draws a full parameter set around a preset (or the defaults), as a plain dict.

    seed: an int, a sequence of ints (e.g. [base_seed, file_index]), a numpy SeedSequence or
    Generator (which is advanced), or None for fresh entropy (not reproducible).
    spread: the fraction of each parameter's range to vary on either side of the centre, in
    [0, 1]; 0 returns the preset itself, 1 may reach the whole range. A mapping
    {name: fraction} varies only the parameters it lists.

    Each parameter is drawn uniformly from [centre - spread * range, centre + spread * range]
    cut to its range. Exactly one number is drawn per parameter, in table order, so the same
    seed gives the same set whatever the spread, and the values are exact float32 numbers, so a
    set written to JSON and read back replays bit for bit.
    """
    rng = np.random.default_rng(seed)
    t = _params.table()
    centre = {p.index: p.default for p in t}
    if preset is not None:
        centre.update(_params.resolve(t, _presets.get(preset).params, {}))
    spreads = _spreads(t, spread)
    draws = rng.random(len(t))
    out = {}
    for p in t:
        width = spreads[p.index] * (p.max - p.min)
        c = centre[p.index]
        lo, hi = max(p.min, c - width), min(p.max, c + width)
        # Both ends are float32 numbers or lie inside the range, so rounding stays inside it.
        out[p.name] = _params.f32(lo + (hi - lo) * draws[p.index])
    return out


def _spreads(t: _params.Table, spread) -> dict[int, float]:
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
