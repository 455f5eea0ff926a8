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
_WORD = 0xFFFFFFFF
# SeedSequence's mixing constants (numpy/random/bit_generator.pyx).
_INIT_A, _MULT_A = 0x43B0D7E5, 0x931E8875
_INIT_B, _MULT_B = 0x8B51F9DD, 0x58F38DED
_MIX_L, _MIX_R = 0xCA01F9DD, 0x4973F715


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
    if not count:
        return []
    if count > _WORD:
        return [from_sequence(child) for child in np.random.SeedSequence(base).spawn(count)]
    seeds = spawned(base, count)
    # numpy's own child, should its mixing ever change: then every child from numpy.
    last = np.random.SeedSequence(base, spawn_key=(count - 1,))
    if seeds[-1] != from_sequence(last):
        return [from_sequence(child) for child in np.random.SeedSequence(base).spawn(count)]
    return seeds


def spawned(base: int, count: int) -> list[int]:
    """from_sequence() of each of SeedSequence(base).spawn(count), all children at once: one
    SeedSequence per child costs more than the rest of a batch of short clips outside the
    effect. The child's index is the last of the five words mixed into the pool of four, and
    the hash constants advance alike for every child, so each step is one operation over the
    children's uint32 words. base: 0 to 2**64 - 1; count: 1 to 2**32 - 1."""
    first = [base & _WORD, base >> 32]  # the words of the entropy, then zeros to the pool's size
    if not first[1]:
        first = first[:1]
    words = [np.full(count, w, np.uint32) for w in first + [0] * (4 - len(first))]
    words.append(np.arange(count, dtype=np.uint32))  # the spawn key (i,)
    h = _INIT_A

    def hashmix(v):
        nonlocal h
        v = v ^ np.uint32(h)
        h = h * _MULT_A & _WORD
        v = v * np.uint32(h)
        return v ^ (v >> np.uint32(16))

    def mix(x, y):
        r = x * np.uint32(_MIX_L) - y * np.uint32(_MIX_R)
        return r ^ (r >> np.uint32(16))

    pool = [hashmix(w) for w in words[:4]]
    for src in range(4):
        for dst in range(4):
            if src != dst:
                pool[dst] = mix(pool[dst], hashmix(pool[src]))
    for dst in range(4):
        pool[dst] = mix(pool[dst], hashmix(words[4]))
    h = _INIT_B
    state = []
    for v in pool[:2]:  # generate_state(1, np.uint64): two words, low first
        v = v ^ np.uint32(h)
        h = h * _MULT_B & _WORD
        v = v * np.uint32(h)
        state.append((v ^ (v >> np.uint32(16))).astype(np.uint64))
    return (state[0] | (state[1] << np.uint64(32))).tolist()
