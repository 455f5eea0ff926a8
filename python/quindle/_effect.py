"""Effect: one instance of the module on its own private copy of the library."""

from __future__ import annotations

import math
import numbers
import operator
import os
import threading
import weakref
from collections.abc import Mapping

import numpy as np

from . import _library, _params, _presets

_HALF = np.float32(0.5)
# The module sizes its delay line from the block size given to tesk_mod_init, and the line's
# length takes part in the rounding of its read position, so that number changes the output (how
# a run is cut into blocks does not). Every effect announces the same 512 as the command-line
# tool, whatever its max_block, so all of them render alike; longer blocks are processed in full.
INIT_MAX_BLOCK = 512  # QUINDLE_REFERENCE_MAX_BLOCK of include/quindle.h
# Frames per call: long calls keep the share of the time spent holding the GIL small, so threads
# scale.
DEFAULT_MAX_BLOCK = 4096
# Frames interleaved per pass: large enough that numpy's per-call cost vanishes, small enough to
# stay in cache.
_SEGMENT = 1 << 16

_live: "weakref.WeakSet[Effect]" = weakref.WeakSet()


def _after_fork() -> None:
    # A lock held by another thread at the fork would never be released in the child.
    for e in list(_live):
        e._lock = threading.Lock()


os.register_at_fork(after_in_child=_after_fork)


def _check_rate(sample_rate: object) -> float:
    if isinstance(sample_rate, bool) or not isinstance(sample_rate, numbers.Real):
        raise TypeError(f"sample_rate: expected a number in Hz, got {sample_rate!r}")
    sr = float(sample_rate)
    # The module would silently run at 48000 Hz instead.
    if not sr > 1000.0 or math.isinf(sr):
        raise ValueError(f"sample_rate must be a finite rate above 1000 Hz, got {sample_rate!r}")
    return sr


def _check_block(max_block: object) -> int:
    try:
        mb = operator.index(max_block)
    except TypeError:
        raise TypeError(f"max_block: expected an integer frame count, got {max_block!r}") from None
    if not 1 <= mb <= 0x7FFFFFFF:
        raise ValueError(f"max_block must be between 1 and 2**31 - 1 frames, got {mb}")
    return mb


def _check_audio(audio: object) -> tuple[np.ndarray, bool]:
    """The audio as (channels, samples) float32, and whether it is mono."""
    expected = "float32 audio of shape (samples,) or (channels, samples) with 1 or 2 channels"
    a = audio if isinstance(audio, np.ndarray) else np.asarray(audio)
    if a.dtype != np.float32:
        raise ValueError(
            f"expected {expected}; got dtype {a.dtype} (convert with audio.astype(np.float32),"
            " or read with soundfile.read(path, dtype='float32'))"
        )
    if a.ndim == 1:
        return a[np.newaxis, :], True
    if a.ndim != 2:
        raise ValueError(f"expected {expected}; got shape {a.shape}")
    if a.shape[0] not in (1, 2):
        hint = ""
        if a.shape[1] in (1, 2):
            hint = " (this looks like (samples, channels), as soundfile returns: pass audio.T)"
        raise ValueError(f"expected {expected}; got {a.shape[0]} channels, shape {a.shape}{hint}")
    return a, a.shape[0] == 1


def _all_finite(a: np.ndarray) -> bool:
    # A NaN or infinity always makes the sum non-finite; only a huge but finite sum needs the
    # full element test.
    with np.errstate(over="ignore", invalid="ignore"):
        return bool(np.isfinite(a.sum(dtype=np.float32)) or np.isfinite(a).all())


class Params(Mapping):
    """The parameters of an Effect by display name (keyword names are accepted too)."""

    def __init__(self, effect: "Effect"):
        self._effect = effect

    def __getitem__(self, name: str) -> _params.Param:
        p = self._effect._table.lookup(name)
        return _params.Param(
            p.name, p.key, p.index, p.min, p.max, p.default, self._effect._get(p.index)
        )

    def __iter__(self):
        return (p.name for p in self._effect._table)

    def __len__(self) -> int:
        return len(self._effect._table)

    def __repr__(self) -> str:
        rows = (f"{p.name!r}: {p.value:g} [{p.min:g}, {p.max:g}]" for p in self.values())
        return "{" + ", ".join(rows) + "}"


class Effect:
    """One instance of the effect with its own state.

    Effect(sample_rate, max_block=4096, preset=None, **params)

    process() carries the state over between calls, so a stream cut into chunks gives the same
    result as one call. Different Effects share nothing and may run in parallel threads.
    max_block is the largest number of frames handed to the module in one call (the command-line
    tool's --block); it changes the speed, never the output.
    """

    def __init__(self, sample_rate, max_block=DEFAULT_MAX_BLOCK, preset=None, **params):
        self.sample_rate = _check_rate(sample_rate)
        self.max_block = _check_block(max_block)
        self._copy = None
        self._lock = threading.Lock()
        self._pool, copy = _library.acquire()
        self._copy = copy
        self._table = _params.table()
        self._values: dict[int, float] = {}
        self._scratch = None
        _live.add(self)
        try:
            self._init()
            if preset is not None:
                self.set(_presets.get(preset).params)
            self.set(**params)
        except BaseException:
            self.close()
            raise

    def _init(self) -> None:
        if not self._copy.init(self.sample_rate, INIT_MAX_BLOCK):
            raise ValueError(
                f"the module cannot prepare for sample_rate={self.sample_rate:g}: "
                "its delay buffer would be too large"
            )
        for i, v in self._values.items():
            self._copy.set_param(i, v)

    def _live_copy(self):
        if self._copy is None:
            raise ValueError("the effect is closed")
        return self._copy

    def _get(self, index: int) -> float:
        return _params.f32(self._live_copy().get_param(index))

    @property
    def params(self) -> Params:
        """Mapping of display name to Param (name, key, index, min, max, default, value)."""
        return Params(self)

    @property
    def values(self) -> dict[str, float]:
        """The current values by display name: a plain dict to log, or to pass to set()."""
        copy = self._live_copy()
        return {p.name: _params.f32(copy.get_param(p.index)) for p in self._table}

    def set(self, values: Mapping | None = None, /, **params) -> None:
        """Sets parameters by keyword (input_drive=2.0) or display name ({"Input Drive": 2.0}).

        Out-of-range values are clamped with a ClampWarning; an unknown name raises
        UnknownNameError and nothing is changed. May be called from any thread; a value set
        while a block is processed takes effect with the next block.
        """
        checked = _params.resolve(self._table, values, params)
        copy = self._live_copy()
        for i, v in checked.items():
            self._values[i] = v
            copy.set_param(i, v)

    def reset(self) -> None:
        """Restarts the effect (fresh state and noise seed) and re-applies the parameters set."""
        with self._lock:
            self._live_copy()
            self._init()

    def process(self, audio) -> np.ndarray:
        """Processes float32 audio, (channels, samples) or 1-D mono; returns a new array.

        Mono is run with the samples in both channels and returned as 0.5 * (L + R) in float32.
        """
        a, mono = _check_audio(audio)
        out = np.empty(np.shape(audio), np.float32)
        n = a.shape[1]
        if n == 0:
            return out
        if not _all_finite(a):
            raise ValueError(
                "audio contains NaN or infinite samples; they would poison the effect's state "
                "until reset() (clean them first, e.g. np.nan_to_num)"
            )
        left, right = a[0], a[-1]
        o = out.reshape(-1, n)
        mb = self.max_block
        with self._lock:
            copy = self._live_copy()
            seg = mb * (_SEGMENT // mb) if mb <= _SEGMENT else _SEGMENT
            if self._scratch is None or len(self._scratch) != seg:
                self._scratch = np.empty((seg, 2), np.float32)
            base = self._scratch.ctypes.data
            for start in range(0, n, seg):
                m = min(seg, n - start)
                buf = self._scratch[:m]
                buf[:, 0] = left[start : start + m]
                buf[:, 1] = right[start : start + m]
                for off in range(0, m, mb):
                    copy.process(base + 8 * off, min(mb, m - off))
                if mono:
                    dst = o[0, start : start + m]
                    np.add(buf[:, 0], buf[:, 1], out=dst)
                    np.multiply(dst, _HALF, out=dst)
                else:
                    o[0, start : start + m] = buf[:, 0]
                    o[1, start : start + m] = buf[:, 1]
        return out

    def close(self) -> None:
        """Gives the library copy back; the effect cannot be used afterwards. Safe to repeat."""
        with self._lock:
            copy, self._copy = self._copy, None
        if copy is not None:
            _library.release(self._pool, copy)

    def __enter__(self) -> "Effect":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    def __reduce__(self):
        raise TypeError(
            "an Effect holds a loaded library and running state and cannot be pickled; "
            "send effect.values (a plain dict) to the other process and build an Effect there"
        )

    def __repr__(self) -> str:
        state = "closed" if self._copy is None else f"{self.sample_rate:g} Hz"
        return f"<quindle.Effect {state}, max_block={self.max_block}>"
