"""What audio the binding takes and gives back: dtypes, layouts, masked arrays, torch tensors.

The module works in float32. float64 is rounded to float32 on the way in and widened back on the
way out; integer PCM is scaled as soundfile (libsndfile) reads it, k / 2**(bits - 1), and back by
the inverse, rounded to the nearest integer and clipped to the type's range, so an int16 file
read as int16 and written as int16 goes through exactly the same samples as one read as float.
torch stays optional: a tensor can only reach here if the caller has imported torch already.
"""

from __future__ import annotations

import sys
from dataclasses import dataclass

import numpy as np

LAYOUTS = ("channels_first", "channels_last")
# Full scale of each integer type as soundfile reads it.
_INT_SCALE = {np.dtype(np.int16): 32768.0, np.dtype(np.int32): 2147483648.0}
_FLOATS = (np.dtype(np.float32), np.dtype(np.float64))
ACCEPTED = "float32, float64, int16 or int32"


class ClipWarning(UserWarning):
    """Output samples beyond the range of the integer dtype asked for were clipped."""


@dataclass(frozen=True)
class Form:
    """How the caller's audio came in, so the result goes back the same way."""

    dtype: np.dtype
    tensor: bool


def check_layout(layout: object) -> str:
    if layout not in LAYOUTS:
        raise ValueError(f"layout must be 'channels_first' or 'channels_last', got {layout!r}")
    return layout


def _torch_tensor(audio: object):
    torch = sys.modules.get("torch")
    if torch is None or not isinstance(audio, torch.Tensor):
        return None
    return audio


def take(audio: object) -> tuple[np.ndarray, Form]:
    """The caller's audio as a numpy array of an accepted dtype, without copying where it can."""
    tensor = _torch_tensor(audio)
    if tensor is not None:
        if tensor.device.type != "cpu":
            raise ValueError(
                f"quindle processes on the CPU; got a tensor on {tensor.device} (pass "
                "tensor.cpu() and move the result back with .to(device))"
            )
        torch = sys.modules["torch"]
        if tensor.dtype not in (torch.float32, torch.float64, torch.int16, torch.int32):
            raise ValueError(f"expected {ACCEPTED} audio; got dtype {tensor.dtype} (convert "
                             "with tensor.float())")
        a = tensor.detach().resolve_conj().resolve_neg().numpy()
    elif isinstance(audio, np.ma.MaskedArray):
        # A masked sample still holds a value (maybe NaN) that the module would process.
        raise ValueError(
            "masked arrays are not accepted: their masked samples would be processed as "
            "whatever they hold; pass audio.filled(0.0) (or another fill value)"
        )
    else:
        a = audio if isinstance(audio, np.ndarray) else np.asarray(audio)
    if a.dtype not in _FLOATS and a.dtype not in _INT_SCALE:
        raise ValueError(
            f"expected {ACCEPTED} audio; got dtype {a.dtype} (convert with "
            "audio.astype(np.float32), or read with soundfile.read(path, dtype='float32'))"
        )
    return a, Form(a.dtype, tensor is not None)


def clip_view(a: np.ndarray, layout: str) -> tuple[np.ndarray, bool]:
    """One clip as a (channels, samples) view, and whether it is mono."""
    if layout == "channels_first":
        expected = "audio of shape (samples,) or (channels, samples) with 1 or 2 channels"
    else:
        expected = "audio of shape (samples,) or (samples, channels) with 1 or 2 channels"
    if a.ndim == 1:
        return a[np.newaxis, :], True
    if a.ndim != 2:
        hint = " (several clips: quindle.process_batch)" if a.ndim == 3 else ""
        raise ValueError(f"expected {expected}; got shape {a.shape}{hint}")
    cf = a if layout == "channels_first" else a.T
    if cf.shape[0] not in (1, 2):
        hint = ""
        if layout == "channels_first" and a.shape[1] in (1, 2):
            hint = (" (this looks like (samples, channels), as soundfile returns: pass "
                    "layout='channels_last' or audio.T)")
        raise ValueError(
            f"expected {expected}; got {cf.shape[0]} channels, shape {a.shape}{hint}; clips "
            "stacked in one array are not channels: process them with quindle.process_batch"
        )
    return cf, cf.shape[0] == 1


def batch_view(a: np.ndarray, layout: str) -> tuple[np.ndarray, bool]:
    """A batch as a (clips, channels, samples) view, and whether the clips are mono."""
    if layout == "channels_first":
        expected = "a batch of shape (clips, samples) or (clips, channels, samples)"
    else:
        expected = "a batch of shape (clips, samples) or (clips, samples, channels)"
    if a.ndim == 2:
        return a[:, np.newaxis, :], True
    if a.ndim != 3:
        hint = " (one clip: quindle.process)" if a.ndim == 1 else ""
        raise ValueError(f"expected {expected} with 1 or 2 channels; got shape {a.shape}{hint}")
    cf = a if layout == "channels_first" else a.transpose(0, 2, 1)
    if cf.shape[1] not in (1, 2):
        hint = ""
        if layout == "channels_first" and a.shape[2] in (1, 2):
            hint = " (this looks like (clips, samples, channels): pass layout='channels_last')"
        raise ValueError(
            f"expected {expected} with 1 or 2 channels; got {cf.shape[1]} channels, shape "
            f"{a.shape}{hint}"
        )
    return cf, cf.shape[1] == 1


def to_float32(a: np.ndarray) -> np.ndarray:
    """The samples in float32 (the array itself when it already is)."""
    if a.dtype == np.float32:
        return a
    if a.dtype == np.float64:
        with np.errstate(over="ignore"):  # beyond float32: infinite, then refused as such
            return a.astype(np.float32)
    out = a.astype(np.float32)  # int32 rounds to 24 bits here, as libsndfile's own reads do
    np.multiply(out, np.float32(1.0 / _INT_SCALE[a.dtype]), out=out)
    return out


def first_non_finite(a: np.ndarray) -> tuple[int, ...] | None:
    """The index of the first NaN or infinite sample, or None when all are finite."""
    # A NaN or infinity always makes the sum non-finite; only a huge but finite sum needs the
    # full element test.
    with np.errstate(over="ignore", invalid="ignore"):
        if np.isfinite(a.sum(dtype=np.float32)):
            return None
        bad = ~np.isfinite(a)
    if not bad.any():
        return None
    return tuple(int(i) for i in np.unravel_index(int(np.argmax(bad)), a.shape))


def non_finite_message(where: str) -> str:
    return (
        f"audio contains NaN or infinite samples (first at {where}; float64 samples beyond the "
        "float32 range count as infinite); they would poison the effect's state until reset() "
        "(clean them first, e.g. np.nan_to_num)"
    )


def from_float32(out: np.ndarray, dtype: np.dtype) -> tuple[np.ndarray, int]:
    """The float32 result in the caller's dtype, and how many samples were clipped."""
    if dtype == np.float32:
        return out, 0
    if dtype == np.float64:
        return out.astype(np.float64), 0
    scale = _INT_SCALE[dtype]
    info = np.iinfo(dtype)
    scaled = np.rint(out.astype(np.float64) * scale)
    clipped = int(np.count_nonzero((scaled > info.max) | (scaled < info.min)))
    np.clip(scaled, info.min, info.max, out=scaled)
    return scaled.astype(dtype), clipped


def clip_message(clipped: int, total: int, dtype: np.dtype) -> str:
    return (
        f"{clipped} of {total} output samples were beyond the {dtype} range and clipped (the "
        "effect's output may reach 4x full scale: lower Output Gain or ask for float32)"
    )


def give(out: np.ndarray, form: Form):
    """The result as the caller passed the input: a torch tensor for a tensor."""
    if form.tensor:
        import torch

        return torch.from_numpy(out)
    return out
