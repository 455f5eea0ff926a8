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

from . import _params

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

    dtype: np.dtype  # native byte order: what the samples are converted from and to
    tensor: bool
    given: np.dtype | None = None  # the caller's dtype where its byte order was not native
    device: object = None  # the tensor's device where it was not the CPU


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
    device = None
    if tensor is not None:
        if tensor.device.type == "meta":
            raise ValueError(f"quindle processes on the CPU; got a tensor on {tensor.device}, "
                             "which holds no samples")
        torch = sys.modules["torch"]
        if tensor.dtype not in (torch.float32, torch.float64, torch.int16, torch.int32):
            raise ValueError(f"expected {ACCEPTED} audio; got dtype {tensor.dtype} (convert "
                             "with tensor.float())")
        if tensor.device.type != "cpu":
            # Copied to the CPU, where the module runs; the result goes back to the device.
            device = tensor.device
            tensor = tensor.detach().to("cpu")
        a = tensor.detach().resolve_conj().resolve_neg().numpy()
    elif isinstance(audio, np.ma.MaskedArray):
        # A masked sample still holds a value (maybe NaN) that the module would process.
        raise ValueError(
            "masked arrays are not accepted: their masked samples would be processed as "
            "whatever they hold; pass audio.filled(0.0) (or another fill value)"
        )
    else:
        a = audio if isinstance(audio, np.ndarray) else _as_array(audio)
    given = None
    if not a.dtype.isnative and a.dtype.newbyteorder("=") in _FLOATS + tuple(_INT_SCALE):
        # A big-endian array (as read from an AIFF or a network stream): the same numbers in
        # this machine's order, and the result back in the caller's.
        given = a.dtype
        a = a.astype(a.dtype.newbyteorder("="))
    if a.dtype not in _FLOATS and a.dtype not in _INT_SCALE:
        raise ValueError(
            f"expected {ACCEPTED} audio; got dtype {a.dtype} (convert with "
            "audio.astype(np.float32), or read with soundfile.read(path, dtype='float32'))"
        )
    return a, Form(a.dtype, tensor is not None, given, device)


def _as_array(audio: object) -> np.ndarray:
    """A sequence of samples as an array; a ValueError saying what was expected where numpy
    would only say that the shape is inhomogeneous."""
    try:
        return np.asarray(audio)
    except ValueError as e:
        if "inhomogeneous" not in str(e) and "sequence" not in str(e):
            raise
        raise ValueError(
            "expected audio as an array (samples,) or (channels, samples), or a batch of clips "
            f"of one length; got {type(audio).__name__} whose rows differ in length (clips of "
            "different lengths: pass them to quindle.process_batch as a list)"
        ) from None


def _view(a: np.ndarray, layout: str, lead: int, expected: str, other: tuple[int, str],
          looks_like: str, stacked: str = "") -> tuple[np.ndarray, bool]:
    """a as a (lead axes..., channels, samples) view, and whether it has one channel.

    expected: what is accepted; other: (number of axes, hint) of what the other call takes;
    looks_like: the hint for samples and channels swapped; stacked: what follows the message for
    a wrong channel count."""
    if a.ndim == lead + 1:
        return a[..., np.newaxis, :], True
    if a.ndim != lead + 2:
        hint = other[1] if a.ndim == other[0] else ""
        raise ValueError(f"expected {expected}; got shape {a.shape}{hint}")
    cf = a if layout == "channels_first" else np.swapaxes(a, -1, -2)
    channels = cf.shape[lead]
    if channels not in (1, 2):
        hint = looks_like if layout == "channels_first" and a.shape[-1] in (1, 2) else ""
        raise ValueError(
            f"expected {expected}; got {channels} channels, shape {a.shape}{hint}{stacked}")
    return cf, channels == 1


def clip_view(a: np.ndarray, layout: str) -> tuple[np.ndarray, bool]:
    """One clip as a (channels, samples) view, and whether it is mono."""
    shape = "(channels, samples)" if layout == "channels_first" else "(samples, channels)"
    return _view(
        a, layout, 0, f"audio of shape (samples,) or {shape} with 1 or 2 channels",
        (3, " (several clips: quindle.process_batch)"),
        " (this looks like (samples, channels), as soundfile returns: pass "
        "layout='channels_last' or audio.T)",
        "; clips stacked in one array are not channels: process them with quindle.process_batch")


def batch_view(a: np.ndarray, layout: str) -> tuple[np.ndarray, bool]:
    """A batch as a (clips, channels, samples) view, and whether the clips are mono."""
    shape = ("(clips, channels, samples)" if layout == "channels_first"
             else "(clips, samples, channels)")
    return _view(
        a, layout, 1, f"a batch of shape (clips, samples) or {shape} with 1 or 2 channels",
        (1, " (one clip: quindle.process)"),
        " (this looks like (clips, samples, channels): pass layout='channels_last')")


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


_AXES = ("clip", "channel", "sample")


def check_finite(x: np.ndarray) -> None:
    """ValueError naming the first NaN or infinite sample of float32 x, (channels, samples) or
    (clips, channels, samples)."""
    bad = first_non_finite(x) if x.size else None
    if bad is not None:
        where = ", ".join(f"{axis} {i}" for axis, i in zip(_AXES[-len(bad):], bad))
        raise ValueError(non_finite_message(where))


def quantize(out: np.ndarray, bits: int) -> tuple[np.ndarray, int]:
    """float32 samples as whole steps of bits-bit integer PCM (k / 2**(bits - 1)): rounded to the
    nearest step and clipped to the range, as float64; and how many samples were clipped."""
    top = float(1 << (bits - 1))
    q = np.rint(out.astype(np.float64) * top)
    clipped = int(np.count_nonzero((q > top - 1) | (q < -top)))
    np.clip(q, -top, top - 1, out=q)
    return q, clipped


def from_float32(out: np.ndarray, dtype: np.dtype) -> tuple[np.ndarray, int]:
    """The float32 result in the caller's dtype, and how many samples were clipped."""
    if dtype == np.float32:
        return out, 0
    if dtype == np.float64:
        return out.astype(np.float64), 0
    q, clipped = quantize(out, 8 * dtype.itemsize)
    return q.astype(dtype), clipped


def clip_message(clipped: int, total: int, dtype: np.dtype) -> str:
    return (
        f"{clipped} of {total} output samples were beyond the {dtype} range and clipped (the "
        "effect's output may reach 4x full scale: lower Output Gain or ask for float32)"
    )


def give_back(out: np.ndarray, a: np.ndarray, form: Form, layout: str):
    """float32 out, (channels, samples) or (clips, channels, samples), in the shape, layout and
    dtype of a, the array taken: clipped samples of an integer dtype with a ClipWarning."""
    res, clipped = from_float32(out, form.dtype)
    if clipped:
        _params._warn(clip_message(clipped, res.size, form.dtype), ClipWarning)
    if form.given is not None:
        res = res.astype(form.given)
    if a.ndim < out.ndim:  # mono without a channel axis
        res = res.reshape(out.shape[:-2] + out.shape[-1:])
    elif layout == "channels_last":
        res = np.ascontiguousarray(np.swapaxes(res, -1, -2))
    return give(res, form)


def give(out: np.ndarray, form: Form):
    """The result as the caller passed the input: a torch tensor for a tensor."""
    if form.tensor:
        import torch

        t = torch.from_numpy(out)
        return t if form.device is None else t.to(form.device)
    return out
