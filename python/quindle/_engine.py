"""The multi-clip engine (libquindle-batch.so) for process_batch: many clips at once, one per
vector lane, each clip bit for bit what one effect renders for it alone.

The engine is the sibling of the library in use, from the same build: it is taken only when it
lies beside that library. Without it (or with QUINDLE_BATCH_ENGINE=0), process_batch renders
clip by clip as before.
"""

from __future__ import annotations

import ctypes
import os
import threading
from pathlib import Path

import numpy as np

from . import _params

ENV_ENGINE = "QUINDLE_BATCH_ENGINE"
# Clips interleaved and rendered per run: enough to keep every lane busy, few enough that the
# interleaved copies stay a small share of the output.
_GROUP = 64


class _Clip(ctypes.Structure):
    _fields_ = [
        ("input", ctypes.c_void_p),
        ("output", ctypes.c_void_p),
        ("frames", ctypes.c_int64),
        ("channels", ctypes.c_int32),
        ("seed", ctypes.c_uint64),
        ("params", ctypes.c_void_p),
    ]


_lock = threading.Lock()
_loaded: dict[Path, object] = {}


def _library(source: Path):
    """The engine library beside source, or None."""
    if os.environ.get(ENV_ENGINE, "1") == "0":
        return None
    path = source.parent / "libquindle-batch.so"
    with _lock:
        if path in _loaded:
            return _loaded[path]
        dll = None
        if path.is_file():
            try:
                dll = ctypes.CDLL(str(path), mode=os.RTLD_NOW | os.RTLD_LOCAL)
            except OSError:
                dll = None
        if dll is not None:
            dll.quindle_batch_create.restype = ctypes.c_void_p
            dll.quindle_batch_create.argtypes = [ctypes.c_double, ctypes.c_int32]
            dll.quindle_batch_run.restype = ctypes.c_int32
            dll.quindle_batch_run.argtypes = [ctypes.c_void_p, ctypes.POINTER(_Clip),
                                              ctypes.c_int64]
            dll.quindle_batch_destroy.restype = None
            dll.quindle_batch_destroy.argtypes = [ctypes.c_void_p]
        _loaded[path] = dll
        return dll


def available(pool) -> bool:
    return pool.seeded and _library(pool.source) is not None


def render(pool, sample_rate: float, x: np.ndarray, mono: bool, out: np.ndarray,
           settings) -> bool:
    """Renders x[i] (finite float32, channels first) into out[i] with settings[i] (values by
    index, seed); False, with nothing rendered, when the engine cannot take the rate."""
    dll = _library(pool.source)
    engine = dll.quindle_batch_create(float(sample_rate), 0)
    if not engine:
        return False
    try:
        defaults = np.array([_params.f32(p.default) for p in pool.table], np.float32)
        count, _, n = x.shape
        channels = 1 if mono else 2
        for start in range(0, count, _GROUP):
            stop = min(count, start + _GROUP)
            params = np.tile(defaults, (stop - start, 1))
            keep = []
            clips = (_Clip * (stop - start))()
            for k, i in enumerate(range(start, stop)):
                values, seed = settings[i]
                for index, v in values.items():
                    params[k, index] = v
                if mono:
                    src = np.ascontiguousarray(x[i, 0])
                    dst = out[i, 0] if out[i, 0].flags.c_contiguous else np.empty(n, np.float32)
                else:
                    src = np.ascontiguousarray(x[i, :2].T)
                    dst = np.empty((n, 2), np.float32)
                keep.append((src, dst))
                clips[k] = _Clip(src.ctypes.data, dst.ctypes.data, n, channels, seed or 0,
                                 params[k].ctypes.data)
            if dll.quindle_batch_run(engine, clips, stop - start) != 1:
                raise RuntimeError("libquindle-batch.so refused a valid run")
            for k, i in enumerate(range(start, stop)):
                dst = keep[k][1]
                if mono:
                    if dst is not out[i, 0]:
                        out[i, 0] = dst
                else:
                    out[i] = dst.T
        return True
    finally:
        dll.quindle_batch_destroy(engine)
