"""The multi-clip engine, libquindle-batch.so: many clips at once, one per vector lane.

Each clip comes out bit for bit as the seeded library renders it alone after a fresh start with
its values and seed, so a batch of clips may go through the engine or through one Effect after
another with the same bytes; the engine is only faster. It is looked for next to the library in
use (build/lib, the package's _data folder, /usr/lib/<triplet>), so it always comes from the same
build; QUINDLE_BATCH_LIBRARY names another, or "none" for the clip-by-clip path.

Engines share no state: each thread runs its own, without the GIL (ctypes releases it around
every call); finished ones are kept for the next call at the same rate and lane count.
"""

from __future__ import annotations

import ctypes
import itertools
import math
import os
import sys
import threading
from collections import OrderedDict
from pathlib import Path

import numpy as np

from . import _library

ENV_BATCH_LIBRARY = "QUINDLE_BATCH_LIBRARY"
LIBRARY_NAMES = ("libquindle-batch.so", "libquindle-batch.so.1")
OFF = "none"
WIDTHS = (4, 8, 16)  # the engine's lane counts: SSE2, AVX2, AVX-512F
# Settings (rate, lanes) whose engines are kept.
_KEPT = 4
# Clips a worker takes at once, per lane: enough that a lane seldom waits at the end of a run
# for the others, few enough that the threads share the batch out evenly.
_TAKE_PER_LANE = 8
# Clips a worker takes through the medium at once: the medium's copies of them at its rate are
# kept only for so many.
MEDIUM_PART = 128
# Stereo frames interleaved at once (the engine takes left, right pairs): the copy in and out
# stays a small constant beside the output arrays.
_INTERLEAVED_FRAMES = 1 << 20


class _Clip(ctypes.Structure):
    _fields_ = [
        ("input", ctypes.c_void_p),
        ("output", ctypes.c_void_p),
        ("frames", ctypes.c_int64),
        ("channels", ctypes.c_int32),
        ("seed", ctypes.c_uint64),
        ("params", ctypes.c_void_p),
    ]


assert ctypes.sizeof(_Clip) == 48  # quindle_batch_clip on LP64
# The same rows as a numpy array: a run's table is filled a column at a time.
_TABLE = np.dtype({"names": [name for name, _ in _Clip._fields_],
                   "formats": [np.uintp, np.uintp, np.int64, np.int32, np.uint64, np.uintp],
                   "offsets": [getattr(_Clip, name).offset for name, _ in _Clip._fields_],
                   "itemsize": ctypes.sizeof(_Clip)})


def library_path() -> Path | None:
    """The engine to use: $QUINDLE_BATCH_LIBRARY (None for "none"), else the one beside the
    library in use; None when there is none."""
    given = os.environ.get(ENV_BATCH_LIBRARY)
    if given == OFF:
        return None
    if given:
        path = Path(given)
        if not path.is_file():
            raise FileNotFoundError(f"{ENV_BATCH_LIBRARY}={given}: no such file")
        return path
    folder = _library.library_path().parent
    for name in LIBRARY_NAMES:
        if (folder / name).is_file():
            return folder / name
    return None


_dlls: dict[str, ctypes.CDLL] = {}
_lock = threading.Lock()
_library.new_locks_after_fork(lambda: (sys.modules[__name__],))
# Engines not in use, by (library, rate): threads come and go with each call, engines stay.
_free: OrderedDict[tuple[str, float, int], list[Engine]] = OrderedDict()
_widest: dict[str, int] = {}


def _dll(path: Path) -> ctypes.CDLL:
    key = str(path.resolve())
    with _lock:
        dll = _dlls.get(key)
        if dll is None:
            try:
                dll = ctypes.CDLL(key, mode=os.RTLD_NOW | os.RTLD_LOCAL)
            except OSError as e:
                raise OSError(f"cannot load {path}: {e}") from None
            dll.quindle_batch_create.restype = ctypes.c_void_p
            dll.quindle_batch_create.argtypes = [ctypes.c_double, ctypes.c_int32]
            dll.quindle_batch_lanes.restype = ctypes.c_int32
            dll.quindle_batch_lanes.argtypes = [ctypes.c_void_p]
            dll.quindle_batch_run.restype = ctypes.c_int32
            dll.quindle_batch_run.argtypes = [ctypes.c_void_p, ctypes.POINTER(_Clip),
                                              ctypes.c_int64]
            dll.quindle_batch_destroy.restype = None
            dll.quindle_batch_destroy.argtypes = [ctypes.c_void_p]
            _dlls[key] = dll
        return dll


class Engine:
    """One engine at one rate, used by one thread at a time."""

    def __init__(self, dll: ctypes.CDLL, sample_rate: float, lanes: int = 0):
        self._dll = dll
        self._handle = dll.quindle_batch_create(sample_rate, lanes)
        if not self._handle:
            raise ValueError(f"no engine with {lanes or 'the widest'} lanes at {sample_rate:g} Hz")
        self.lanes = dll.quindle_batch_lanes(self._handle)

    def run(self, clips: np.ndarray) -> None:
        """Renders the clips of a table of _TABLE rows."""
        assert clips.dtype == _TABLE and clips.flags.c_contiguous
        table = clips.ctypes.data_as(ctypes.POINTER(_Clip))
        if not self._dll.quindle_batch_run(self._handle, table, len(clips)):
            raise ValueError("the engine refused a clip")  # the callers build valid ones

    def close(self) -> None:
        handle, self._handle = self._handle, None
        if handle:
            self._dll.quindle_batch_destroy(handle)

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass


def widest(path: Path) -> int:
    """The most lanes this processor runs with this engine."""
    key = str(path)
    with _lock:
        lanes = _widest.get(key)
    if lanes is None:
        probe = Engine(_dll(path), 48000.0)
        lanes = probe.lanes
        probe.close()
        with _lock:
            _widest[key] = lanes
    return lanes


def acquire(path: Path, sample_rate: float, lanes: int) -> Engine | None:
    """An engine for the rate and lanes, a kept one when there is one; None when the engine
    cannot be made at that rate (the clip-by-clip path then reports why)."""
    key = (str(path), sample_rate, lanes)
    with _lock:
        free = _free.get(key)
        if free:
            return free.pop()
    try:
        return Engine(_dll(path), sample_rate, lanes)
    except ValueError:
        return None


def release(engine: Engine, key: tuple) -> None:
    with _lock:
        free = _free.pop(key, [])
        free.append(engine)
        _free[key] = free  # the setting last used is the last to go
        while len(_free) > _KEPT:
            for old in _free.popitem(last=False)[1]:
                old.close()


class _Params:
    """Each clip's values as the engine takes them, a row of param_count floats with NaN (the
    engine's default) where none is set; clips with the same values share one row."""

    def __init__(self, settings, param_count: int):
        rows: dict[tuple, int] = {}
        which = []
        for values, _ in settings:
            which.append(rows.setdefault(tuple(values.items()), len(rows)))
        self.rows = np.full((len(rows), param_count), np.nan, np.float32)
        for r, items in enumerate(rows):
            for i, v in items:
                self.rows[r, i] = v
        self.at = self.rows.ctypes.data + np.array(which, np.uintp) * self.rows.strides[0]
        self.seeds = np.array([seed or 0 for _, seed in settings], np.uint64)


def lanes_for(path: Path, count: int, workers: int) -> int:
    """The lanes for count clips on workers threads; 0 for one clip at a time. A lane left empty
    costs as much as a busy one, so a worker needs a clip for every lane: with fewer, narrower
    vectors, and below the narrowest one instance a clip is faster."""
    each = math.ceil(count / max(1, min(workers, count)))
    return max((w for w in WIDTHS if w <= min(each, widest(path))), default=0)


def fills(count: int, workers: int) -> bool:
    """Whether render() would take count clips on workers threads."""
    path = library_path()
    return path is not None and count > 0 and lanes_for(path, count, workers) > 0


def render(sample_rate: float, clips, settings, workers: int, param_count: int) -> bool:
    """Renders every clip through the engine: clips[i] is (x, mono, out), x finite float32
    (channels, frames), out its (rows, frames) result, settings[i] (values, seed). False, with
    nothing rendered, when there is no engine for this library or this rate."""
    path = library_path()
    if path is None or not clips:
        return False
    count = len(clips)
    n = min(workers, count)
    each = math.ceil(count / n)
    lanes = lanes_for(path, count, workers)
    if not lanes:
        return False
    key = (str(path), sample_rate, lanes)
    first = acquire(path, sample_rate, lanes)
    if first is None:
        return False
    params = _Params(settings, param_count)
    take = max(lanes, min(lanes * _TAKE_PER_LANE, each) // lanes * lanes)
    starts = itertools.count(0, take)  # next() on it is atomic under the GIL
    errors = []

    def loop(engine):
        try:
            engine = engine or acquire(path, sample_rate, lanes)
            if engine is None:
                raise MemoryError(f"no room for another engine at {sample_rate:g} Hz")
            scratch = []  # the worker's interleaved copy, kept from part to part
            try:
                while not errors and (start := next(starts)) < count:
                    _run(engine, clips, params, range(start, min(start + take, count)), scratch)
            finally:
                release(engine, key)
        except BaseException as e:
            errors.append(e)

    if n <= 1:
        loop(first)
    else:
        threads = [threading.Thread(target=loop, args=(None,),
                                    name=f"quindle-{k}") for k in range(1, n)]
        for t in threads:
            t.start()
        loop(first)
        for t in threads:
            t.join()
    if errors:
        raise errors[0]
    return True


def _run(engine: Engine, clips, params: _Params, picked: range, scratch: list) -> None:
    """Clips picked through the engine: mono ones straight from their rows into their results,
    stereo ones through an interleaved copy, a part of the batch at a time; scratch holds the
    copy's buffer from call to call (fresh pages for every part cost as much as the copy)."""
    mono, stereo = [], []
    for i in picked:
        x, is_mono, out = clips[i]
        if x.shape[1]:
            (mono if is_mono else stereo).append(i)
    if mono:
        rows = [np.ascontiguousarray(clips[i][0][0]) for i in mono]
        outs = [clips[i][2][0] for i in mono]
        engine.run(_table(rows, outs, 1, params, mono))
    while stereo:
        # Whole rounds of the lanes at a time, so that no lane waits for the next part.
        k = min(engine.lanes, len(stereo))
        frames = sum(clips[i][0].shape[1] for i in stereo[:k])
        while k < len(stereo):
            more = sum(clips[i][0].shape[1] for i in stereo[k : k + engine.lanes])
            if frames + more > _INTERLEAVED_FRAMES:
                break
            k, frames = k + engine.lanes, frames + more
        part, stereo = stereo[:k], stereo[k:]
        if not scratch or len(scratch[0]) < frames:
            scratch[:] = [np.empty((frames, 2), np.float32)]
        buf = scratch[0]
        at = 0
        views = []
        for i in part:
            x = clips[i][0]
            m = x.shape[1]
            view = buf[at : at + m]
            view[:, 0] = x[0]
            view[:, 1] = x[1]
            views.append(view)
            at += m
        engine.run(_table(views, views, 2, params, part))
        for i, view in zip(part, views):
            clips[i][2][...] = view.T


def _table(xs: list, outs: list, channels: int, params: _Params, picked: list) -> np.ndarray:
    """The engine's rows for clips picked: xs[k] and outs[k] float32 and contiguous, frames
    first (interleaved for stereo)."""
    t = np.empty(len(xs), _TABLE)
    for x, out in zip(xs, outs):
        assert x.flags.c_contiguous and out.flags.c_contiguous
        assert x.dtype == out.dtype == np.float32 and x.shape[0] == out.shape[0]
    t["input"] = [x.ctypes.data for x in xs]
    t["output"] = [out.ctypes.data for out in outs]
    t["frames"] = [x.shape[0] for x in xs]
    t["channels"] = channels
    t["seed"] = params.seeds[picked]
    t["params"] = params.at[picked]
    return t
