"""Effect: one instance of the module on its own private copy of the library."""

from __future__ import annotations

import dataclasses
import math
import numbers
import operator
import threading
import warnings
import weakref
from collections.abc import Mapping

import numpy as np

from . import _audio, _library, _medium, _params, _presets, _seeds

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
# The highest rate accepted unless the caller lifts it: eight times 192 kHz, beyond any audio
# format. The module itself takes up to about 1.79e10 Hz, with a delay line of about one byte per
# hertz, so a misread header would otherwise commit gigabytes.
MAX_SAMPLE_RATE = float(_medium.MAX_MEDIUM_RATE)
_KEEP = object()

_live: "weakref.WeakSet[Effect]" = weakref.WeakSet()
_library.new_locks_after_fork(lambda: list(_live))


def _check_rate(sample_rate: object, max_rate: object = MAX_SAMPLE_RATE) -> float:
    if isinstance(sample_rate, bool) or not isinstance(sample_rate, numbers.Real):
        raise TypeError(f"sample_rate: expected a number in Hz, got {sample_rate!r}")
    if isinstance(max_rate, bool) or not isinstance(max_rate, numbers.Real):
        raise TypeError(f"max_rate: expected a number in Hz, got {max_rate!r}")
    sr = float(sample_rate)
    # The module would silently run at 48000 Hz instead.
    if not sr > 1000.0 or math.isinf(sr):
        raise ValueError(f"sample_rate must be a finite rate above 1000 Hz, got {sample_rate!r}")
    if not sr <= float(max_rate):
        raise ValueError(
            f"sample_rate {sr:g} Hz is above {float(max_rate):g} Hz, beyond any audio format (a "
            "misread header?); the delay line takes about one byte per hertz: pass max_rate= a "
            "higher bound to allow it"
        )
    return sr


def _check_block(max_block: object) -> int:
    try:
        mb = operator.index(max_block)
    except TypeError:
        raise TypeError(f"max_block: expected an integer frame count, got {max_block!r}") from None
    if not 1 <= mb <= 0x7FFFFFFF:
        raise ValueError(f"max_block must be between 1 and 2**31 - 1 frames, got {mb}")
    return mb


def take_clip(audio, layout):
    """One clip as the array taken, its form, finite float32 (channels, samples) and whether it
    is mono."""
    a, form = _audio.take(audio)
    cf, mono = _audio.clip_view(a, _audio.check_layout(layout))
    x = _audio.to_float32(cf)
    _audio.check_finite(x)
    return a, form, x, mono


class Params(Mapping):
    """The parameters of an Effect by display name (keyword names are accepted too)."""

    def __init__(self, effect: "Effect"):
        self._effect = effect

    def __getitem__(self, name: str) -> _params.Param:
        p = self._effect._table.lookup(name)
        return dataclasses.replace(p, value=self._effect._get(p.index))

    def __iter__(self):
        return (p.name for p in self._effect._table)

    def __len__(self) -> int:
        return len(self._effect._table)

    def __repr__(self) -> str:
        rows = (f"{p.name!r}: {p.value:g} [{p.min:g}, {p.max:g}]" for p in self.values())
        return "{" + ", ".join(rows) + "}"


def check_seed(pool, seed: object) -> int | None:
    """A valid seed that the library in use can apply (any seed but 0 needs the seeded one)."""
    value = _seeds.check(seed)
    if value and not pool.seeded:
        raise ValueError(
            f"seed={value}: the library in use ({pool.source}) has only the fixed noise "
            "sequence; build libquindle-seeded.so or point QUINDLE_LIBRARY at it"
        )
    return value


class Effect:
    """One instance of the effect with its own state.

    Effect(sample_rate, max_block=4096, preset=None, seed=None, *, max_rate=1536000, **params)

    process() carries the state over between calls, so a stream cut into chunks gives the same
    result as one call. Different Effects share nothing and may run in parallel threads.
    max_block is the largest number of frames handed to the module in one call (the command-line
    tool's --block); it changes the speed, never the output. seed picks the sequence of random
    events (None or 0: the module's fixed sequence). max_rate bounds the sample rate.
    An Effect runs the module alone, at sample_rate: a preset's host settings (@medium-rate,
    @codec) are not applied here, with a warning that says so; quindle.process applies them.
    """

    def __init__(self, sample_rate, max_block=DEFAULT_MAX_BLOCK, preset=None, seed=None, *,
                 max_rate=MAX_SAMPLE_RATE, **params):
        self.sample_rate = _check_rate(sample_rate, max_rate)
        self.max_block = _check_block(max_block)
        self._copy = None
        self._lock = threading.Lock()
        self._pool, copy = _library.acquire()
        self._copy = copy
        self._table = _params.table(self._pool)
        self._values: dict[int, float] = {}
        self._seed = None
        self._scratch = None
        _live.add(self)
        try:
            self._seed = check_seed(self._pool, seed)
            self._init()
            if preset is not None:
                found = _presets.get(preset)
                if found.host:
                    settings = ", ".join(f"@{k} {v}" for k, v in found.host.items())
                    warnings.warn(
                        f"preset {preset!r} sets {settings}, which an Effect does not apply (it "
                        "runs the module alone); quindle.process and process_batch apply it",
                        stacklevel=2,
                    )
                self.set(found.params)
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
        # After init (which restores the fixed sequence) and before the first block.
        if self._seed:
            self._copy.set_seed(self._seed)
        for i, v in self._values.items():
            self._copy.set_param(i, v)

    def _configure(self, values: dict[int, float], seed: int | None) -> None:
        """A fresh start with exactly these values (others at their defaults) and seed."""
        with self._lock:
            self._live_copy()
            self._values = dict(values)
            self._seed = seed
            self._init()

    @property
    def seed(self) -> int | None:
        """The noise seed applied at every start (None: the fixed sequence)."""
        return self._seed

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

    def reset(self, seed=_KEEP) -> None:
        """Restarts the effect (fresh state) and re-applies the parameters set.

        The noise restarts from the same seed, or from seed= when given (None: the fixed
        sequence).
        """
        with self._lock:
            self._live_copy()
            if seed is not _KEEP:
                self._seed = check_seed(self._pool, seed)
            self._init()

    def process(self, audio, layout="channels_first"):
        """Processes one clip; returns a new array (a tensor for a torch tensor) of the same
        shape, layout and dtype.

        audio: 1-D mono, or 2-D with 1 or 2 channels: (channels, samples) by default,
        (samples, channels) with layout="channels_last". float32 and float64 come back as they
        came; int16 and int32 are scaled as soundfile does, and clipped (with a ClipWarning) on
        the way back. Mono is run with the samples in both channels and returned as
        0.5 * (L + R) in float32. A 2-D array is never taken for a batch: a (2, N) stack of two
        clips would run as one stereo clip; use quindle.process_batch for clips.
        """
        a, form, x, mono = take_clip(audio, layout)
        out = np.empty((1 if mono else 2, x.shape[1]), np.float32)
        if x.shape[1]:
            self._run(x, mono, out)
        return _audio.give_back(out, a, form, layout)

    def _run(self, x: np.ndarray, mono: bool, out: np.ndarray) -> None:
        """Runs finite float32 (channels, samples) x through the module into out, which has one
        row for mono and two for stereo."""
        n = x.shape[1]
        left, right = x[0], x[-1]
        o = out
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
        seed = "" if self._seed is None else f", seed={self._seed}"
        return f"<quindle.Effect {state}, max_block={self.max_block}{seed}>"
