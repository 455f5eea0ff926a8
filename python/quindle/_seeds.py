"""Noise seeds: the rule for a valid seed and the derivation of one seed per clip.

A seed picks the sequence of random events (bursts, dropouts, pops, jitter draws, gate flicker);
the module maps it to its 32-bit noise state through splitmix64, so neighbouring seeds give
unrelated sequences. None and 0 both mean the module's fixed sequence.
"""

from __future__ import annotations

import numbers
from collections.abc import Sequence

import numpy as np

RULE = "a seed is a whole number from 0 to 2**64 - 1 (None or 0: the fixed sequence)"
_LIMIT = 1 << 64


def check(seed: object, what: str = "seed") -> int | None:
    """The seed as a Python int, or None; TypeError or ValueError stating the rule otherwise."""
    if seed is None:
        return None
    # bool is an Integral, and numpy's bool is not a Python bool: refuse both by name.
    if isinstance(seed, (bool, np.bool_)) or not isinstance(seed, numbers.Integral):
        raise TypeError(f"{what}: {RULE}; got {type(seed).__name__} {seed!r}")
    value = int(seed)
    if not 0 <= value < _LIMIT:
        raise ValueError(f"{what}: {RULE}; got {value}")
    return value


def noise_seed(rng: np.random.Generator) -> int:
    """A non-zero noise seed drawn from rng (0 would be the fixed sequence, not a take)."""
    return int(rng.integers(1, _LIMIT, dtype=np.uint64))


def from_sequence(ss: np.random.SeedSequence) -> int:
    """The noise seed a SeedSequence stands for: its first 64 bits of state."""
    return int(ss.generate_state(1, np.uint64)[0])


def per_clip(seed: object, count: int) -> list[int | None]:
    """One seed per clip: None for all (the fixed sequence), a base seed or SeedSequence spawned
    into count children, or an explicit sequence of count seeds."""
    if seed is None:
        return [None] * count
    if isinstance(seed, np.random.SeedSequence):
        return [from_sequence(child) for child in seed.spawn(count)]
    if isinstance(seed, (Sequence, np.ndarray)) and not isinstance(seed, (str, bytes)):
        seeds = list(seed)
        if len(seeds) != count:
            raise ValueError(
                f"seed: a sequence gives one seed per clip; got {len(seeds)} seeds for "
                f"{count} clips (pass one whole number to derive a seed for every clip)"
            )
        return [check(s, f"seed for clip {i}") for i, s in enumerate(seeds)]
    base = check(seed)
    return [from_sequence(child) for child in np.random.SeedSequence(base).spawn(count)]
