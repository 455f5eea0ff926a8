"""The medium around the effect: the channel's rate, its coding and the delivered loudness.

The same steps, in the same order and through the same library (libquindle-medium.so, the C ABI
of the code the command-line tool links), as `quindle render --medium-rate HZ --codec NAME
[--keep-rate] [--loudness LUFS]`: the input is resampled to the medium rate, the effect runs
there, the codec round trip runs there too, the result goes back to exactly the input's length at
its own rate (unless keep_rate), and loudness comes last. A preset's @medium-rate and @codec lines
set the first two, explicit arguments win over them; its @line puts the line's own band (telephone:
300-3400 Hz) after the codec.

The library is optional: it is loaded only when a render asks for the medium, so a preset without
host settings works without it.
"""

from __future__ import annotations

import ctypes
import math
import numbers
import os
import sys
import threading
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from . import _library, _params

ENV_MEDIUM_LIBRARY = "QUINDLE_MEDIUM_LIBRARY"
LIBRARY_NAME = "libquindle-medium.so"
# Where only the runtime's soname is there (no development link).
LIBRARY_NAMES = (LIBRARY_NAME, "libquindle-medium.so.1")
# The hosts' bound for --medium-rate and @medium-rate, and the default bound of an Effect's
# sample rate (_effect.MAX_SAMPLE_RATE), and the loudness targets: kept here for the checks made
# before the library loads; they are quindle_medium.h's, and _lib() refuses a library whose
# differ. Everything else (codec bounds, the true-peak ceiling) is the library's alone.
MAX_MEDIUM_RATE = 1_536_000
MIN_LUFS, MAX_LUFS = -70.0, 0.0
RATE_RULE = f"a whole number of Hz above 1000 and at most {MAX_MEDIUM_RATE}"
_BUILD_HINT = (f"build it (cmake --build BUILD --target quindle-medium) or set "
               f"{ENV_MEDIUM_LIBRARY}=/path/to/{LIBRARY_NAME}")


class MediumWarning(UserWarning):
    """The medium did something a caller should know of (a codec clipped samples beyond full
    scale, ...)."""


class LoudnessWarning(MediumWarning):
    """Loudness normalisation left a clip as it was (silent, or shorter than 400 ms), or the
    true-peak limiter kept it from the target by more than 0.5 LU."""


@dataclass(frozen=True)
class Medium:
    """What to do around the effect: a plain record (it pickles into worker processes)."""

    rate: int | None = None  # the rate the effect runs at; None: the clip's own
    codec: str | None = None  # "ulaw", "alaw", "gsm", "opus:BITRATE"; None: no coding
    keep_rate: bool = False  # give the result at rate instead of going back
    loudness: float | None = None  # integrated loudness to normalise to, LUFS
    line: str | None = None  # the line's band after the codec: "telephone", "dc"; None: none

    @property
    def active(self) -> bool:
        return (self.rate is not None or self.codec is not None or self.loudness is not None
                or self.line is not None)

    def file_rate(self, sample_rate: float) -> int:
        """The clip's rate as the whole number of Hz the medium works in."""
        if sample_rate != int(sample_rate):
            raise ValueError(f"sample_rate {sample_rate:g} Hz: the medium (medium_rate, codec, "
                             "loudness) works at a whole number of Hz")
        return int(sample_rate)

    def effect_rate(self, file_rate: int) -> int:
        return self.rate if self.rate is not None else file_rate

    def out_frames(self, frames: int, file_rate: int, lib: ctypes.CDLL | None = None) -> int:
        """The length of the result for a clip of frames at file_rate (lib: the library, when the
        caller has it)."""
        if self.keep_rate and self.rate is not None and self.rate != file_rate:
            lib = _lib() if lib is None else lib
            return int(lib.qm_resampled_length(frames, file_rate, self.rate))
        return frames


NONE = Medium()


def _check_medium_rate(value: object) -> int:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"medium_rate: {value!r} is not {RATE_RULE}")
    if not isinstance(value, numbers.Integral):
        if not float(value).is_integer():
            raise TypeError(f"medium_rate: {value!r} is not {RATE_RULE}")
    hz = int(value)
    if not 1000 < hz <= MAX_MEDIUM_RATE:
        raise ValueError(f"medium_rate={hz} Hz is out of range: give {RATE_RULE}")
    return hz


def _check_loudness(value: object) -> float:
    rule = f"{MIN_LUFS:g} to {MAX_LUFS:g} LUFS, for example -23"
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"loudness: {value!r} is not a number of LUFS ({rule})")
    v = float(value)
    if math.isnan(v) or math.isinf(v):
        raise ValueError(f"loudness: {value!r} is not a finite number of LUFS ({rule})")
    if not MIN_LUFS <= v <= MAX_LUFS:
        raise ValueError(f"loudness={value!r} LUFS is out of range: give {rule}")
    return v


def _is_none(value: object) -> bool:
    return isinstance(value, str) and value.lower() == "none"


def _check_codec(value: object) -> tuple[str, ctypes.CDLL]:
    """The codec's canonical text, and the library that checked it."""
    if not isinstance(value, str):
        raise TypeError(f"codec: expected ulaw, alaw, gsm or opus:BITRATE, got {value!r}")
    text = value.lower()
    if "\0" in text:  # C would read only up to it
        raise ValueError(f"codec: {value!r} holds a NUL character")
    err = ctypes.create_string_buffer(512)
    lib = _lib(f"codec={value!r}")
    if not lib.qm_codec_check(text.encode(), err, len(err)):
        raise ValueError(f"codec: {err.value.decode(errors='replace')}")
    return text, lib


LINES = ("telephone", "dc")


def _check_line(value: object) -> str:
    if not isinstance(value, str) or value.lower() not in LINES:
        raise (TypeError if not isinstance(value, str) else ValueError)(
            f"line: {value!r}: use telephone (300-3400 Hz), dc (a DC blocker) or none")
    return value.lower()


def settings(host=None, medium_rate=None, codec=None, keep_rate=False, loudness=None,
             where: str = "the preset", line=None) -> Medium:
    """The medium for a render: the explicit arguments, then a preset's host settings (canonical
    text from the preset reader) where those are None. Checked now, before any clip runs."""
    return checked(host, medium_rate, codec, keep_rate, loudness, where, line)[0]


def checked(host=None, medium_rate=None, codec=None, keep_rate=False, loudness=None,
            where: str = "the preset", line=None) -> tuple[Medium, ctypes.CDLL | None]:
    """settings(), and the library loaded for the medium (None when the medium does nothing),
    for the clips of the call."""
    host = dict(host or {})
    if not isinstance(keep_rate, bool):
        raise TypeError(f"keep_rate: expected True or False, got {keep_rate!r}")
    # "none" switches off what the preset would set; None leaves it to the preset.
    rate_off, codec_off, line_off = _is_none(medium_rate), _is_none(codec), _is_none(line)
    band = None if line is None or line_off else _check_line(line)
    rate = None if medium_rate is None or rate_off else _check_medium_rate(medium_rate)
    name, lib = (None, None) if codec is None or codec_off else _check_codec(codec)
    level = None if loudness is None else _check_loudness(loudness)
    if rate is None and not rate_off and "medium-rate" in host:
        rate = int(host["medium-rate"])
    if name is None and not codec_off and "codec" in host:
        name = host["codec"]
    if band is None and not line_off and host.get("line", "none") != "none":
        band = host["line"]
    if keep_rate and rate is None:
        raise ValueError("keep_rate=True keeps the rate of medium_rate=HZ, and medium_rate='none' "
                         "leaves the clip's rate: give one or the other" if rate_off else
                         "keep_rate=True keeps the rate of medium_rate=HZ: give one (or a preset "
                         "with @medium-rate)")
    medium = Medium(rate, name, keep_rate, level, band)
    if medium.active and lib is None:
        given = (("medium_rate", None if rate_off else medium_rate),
                 ("codec", None if codec_off else codec), ("loudness", loudness),
                 ("line", None if line_off else line))
        asked = [f"{k}={v!r}" for k, v in given if v is not None]
        used = [f"@{k} {v}" for k, v in host.items()
                if (k == "medium-rate" and medium_rate is None) or (k == "codec" and codec is None)
                or (k == "line" and line is None and v != "none")]
        why = " and ".join(asked + ([f"{where} sets " + " and ".join(used)] if used else []))
        lib = _lib(why)
    return medium, lib


# --- the library ------------------------------------------------------------------------------


def library_path() -> Path:
    """$QUINDLE_MEDIUM_LIBRARY, else the build tree, else the copy installed beside the module."""
    return _library.find_library(ENV_MEDIUM_LIBRARY, LIBRARY_NAMES)


class _Bounds(ctypes.Structure):
    _fields_ = [(n, ctypes.c_int32) for n in ("min_rate", "max_rate", "opus_min_bitrate",
                                                "opus_max_bitrate")] + \
               [(n, ctypes.c_double) for n in ("min_target_lufs", "max_target_lufs",
                                                 "ceiling_dbtp")]


class _AfterConfig(ctypes.Structure):
    _fields_ = [
        ("rate", ctypes.c_int32),
        ("file_rate", ctypes.c_int32),
        ("channels", ctypes.c_int32),
        ("keep_rate", ctypes.c_int32),
        ("codec", ctypes.c_char_p),
        ("loudness_lufs", ctypes.c_double),
        ("temp_dir", ctypes.c_char_p),
        ("line", ctypes.c_char_p),
    ]

_P, _I32, _I64, _SZ, _STR = (ctypes.c_void_p, ctypes.c_int32, ctypes.c_int64, ctypes.c_size_t,
                             ctypes.c_char_p)
_SIGNATURES = {
    "qm_resampler_new": (_P, [_I32, _I32, _I32, _P, _SZ]),
    "qm_stream_free": (None, [_P]),
    "qm_stream_push": (_I32, [_P, _P, _SZ]),
    "qm_stream_finish": (_I32, [_P]),
    "qm_stream_available": (_SZ, [_P]),
    "qm_stream_pull": (_SZ, [_P, _P, _SZ]),
    "qm_stream_error": (_STR, [_P]),
    "qm_resampled_length": (_I64, [_I64, _I32, _I32]),
    "qm_codec_check": (_I32, [_STR, _P, _SZ]),
    "qm_get_bounds": (None, [ctypes.POINTER(_Bounds)]),
    "qm_after_new": (_P, [ctypes.POINTER(_AfterConfig), _P, _SZ]),
    "qm_after_push": (_I32, [_P, _P, _SZ]),
    "qm_after_finish": (_I32, [_P, _I64]),
    "qm_after_pull": (_I64, [_P, _P, _SZ]),
    "qm_after_note_count": (_SZ, [_P]),
    "qm_after_note": (_STR, [_P, _SZ]),
    "qm_after_error": (_STR, [_P]),
    "qm_after_free": (None, [_P]),
}

_loaded: dict[str, ctypes.CDLL] = {}
_lock = threading.Lock()
_library.new_locks_after_fork(lambda: (sys.modules[__name__],))


def _lib(why: str = "the medium") -> ctypes.CDLL:
    """The loaded library (once per path; its handles share nothing, so threads use it freely).
    FileNotFoundError saying what needs it and what to build when it is missing."""
    try:
        path = library_path()
    except FileNotFoundError as e:
        raise FileNotFoundError(f"{why}, which needs the medium library: {e}; {_BUILD_HINT}") \
            from None
    key = str(path.resolve())
    with _lock:
        dll = _loaded.get(key)
        if dll is None:
            try:
                dll = ctypes.CDLL(key, mode=os.RTLD_NOW | os.RTLD_LOCAL)
            except OSError as e:
                raise OSError(f"{why}: cannot load {path}: {e}; {_BUILD_HINT}") from None
            for name, (restype, argtypes) in _SIGNATURES.items():
                try:
                    fn = getattr(dll, name)
                except AttributeError:
                    raise OSError(f"{path} lacks the entry point {name}") from None
                fn.restype, fn.argtypes = restype, argtypes
            b = _Bounds()
            dll.qm_get_bounds(ctypes.byref(b))
            if (b.max_rate, b.min_target_lufs, b.max_target_lufs) != (MAX_MEDIUM_RATE, MIN_LUFS,
                                                                      MAX_LUFS):
                raise OSError(f"{path} is from another version: its bounds differ from this "
                              "package's")
            _loaded[key] = dll
        return dll


def _made(handle, err) -> int:
    if not handle:
        raise ValueError(f"medium: {err.value.decode(errors='replace')}")
    return handle


def _through(lib, handle: int, x: np.ndarray) -> np.ndarray:
    """x (frames, channels) float32 through a stream, whole; the stream is freed."""
    x = np.ascontiguousarray(x, np.float32)
    try:
        channels = x.shape[1]

        def check(ok):
            if not ok:
                reason = lib.qm_stream_error(handle).decode(errors="replace")
                raise RuntimeError(f"medium: {reason}")

        check(lib.qm_stream_push(handle, x.ctypes.data, x.shape[0]))
        check(lib.qm_stream_finish(handle))
        n = lib.qm_stream_available(handle)
        out = np.empty((n, channels), np.float32)
        got = lib.qm_stream_pull(handle, out.ctypes.data, n)
        return out[:got]
    finally:
        lib.qm_stream_free(handle)


def _resample(lib, x: np.ndarray, from_rate: int, to_rate: int):
    err = ctypes.create_string_buffer(512)
    h = _made(lib.qm_resampler_new(from_rate, to_rate, x.shape[1], err, len(err)), err)
    return _through(lib, h, x)


def _after_effect(lib, medium: Medium, inter: np.ndarray, rate: int, file_rate: int,
                  frames: int) -> np.ndarray:
    """Everything after the effect (codec, back to file_rate and frames unless keep_rate,
    loudness) in the library's one sequence, as the command-line tool runs it; its notes become
    warnings."""
    back = rate != file_rate and not medium.keep_rate
    if medium.codec is None and not back and medium.loudness is None and medium.line is None:
        return inter
    channels = inter.shape[1]
    cfg = _AfterConfig(rate, file_rate, channels, int(medium.keep_rate),
                       None if medium.codec is None else medium.codec.encode(),
                       math.nan if medium.loudness is None else medium.loudness, None,
                       None if medium.line is None else medium.line.encode())
    err = ctypes.create_string_buffer(512)
    h = _made(lib.qm_after_new(ctypes.byref(cfg), err, len(err)), err)
    try:
        def check(ok):
            if not ok:
                raise RuntimeError(f"medium: {lib.qm_after_error(h).decode(errors='replace')}")

        check(lib.qm_after_push(h, inter.ctypes.data, inter.shape[0]))
        check(lib.qm_after_finish(h, frames))
        out = np.empty((frames if back else inter.shape[0], channels), np.float32)
        got = 0
        while got < out.shape[0]:
            n = lib.qm_after_pull(h, out[got:].ctypes.data, out.shape[0] - got)
            check(n >= 0)
            if n == 0:
                break
            got += n
        if got != out.shape[0]:
            raise RuntimeError(f"medium: {got} frames came out of the medium, not {out.shape[0]}")
        for k in range(lib.qm_after_note_count(h)):
            note = lib.qm_after_note(h, k).decode(errors="replace")
            _params._warn(note, LoudnessWarning if note.startswith("loudness:") else MediumWarning)
        return out
    finally:
        lib.qm_after_free(h)


def render(medium: Medium, x: np.ndarray, mono: bool, file_rate: int, effect,
           lib: ctypes.CDLL | None = None) -> np.ndarray:
    """One clip through the medium and the effect: x is finite float32 (channels, frames) at
    file_rate; effect(x, mono, out) runs the module (already started at the medium's rate) from
    x into out, rows as x. Returns (channels, frames) float32: the input's length at file_rate,
    or the medium rate's length with keep_rate. lib: the library, when the caller has it."""
    lib = _lib() if lib is None else lib
    inter = np.ascontiguousarray(x.T, dtype=np.float32)  # interleaved, as the library takes it
    frames, channels = inter.shape
    rate = medium.effect_rate(file_rate)
    if rate != file_rate:
        inter = _resample(lib, inter, file_rate, rate)
    y = np.empty((channels, inter.shape[0]), np.float32)
    if inter.shape[0]:
        effect(inter.T, mono, y)
    inter = np.ascontiguousarray(y.T)
    inter = _after_effect(lib, medium, inter, rate, file_rate, frames)
    return np.ascontiguousarray(inter.T)
