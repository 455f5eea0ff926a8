"""quindle: the Quindle voice degradation effect for numpy audio.

    import quindle
    out = quindle.process(audio, 16000, preset="...", input_drive=2.0)

    fx = quindle.Effect(48000)           # one instance, with its own state
    fx.set(input_drive=2.0)              # keyword names, or {"Input Drive": 2.0}
    for chunk in chunks:                 # state carries over: same result as one call
        out = fx.process(chunk)

    params = quindle.random_params(seed=1234, preset="...")  # a plain dict to log and replay
    out = quindle.process(audio, 16000, **params)             # parameters and noise seed

    outs = quindle.process_batch(clips, 16000, seed=7, workers=8)   # (B, N) or (B, C, N)

Audio is 1-D mono or (channels, samples) with 1 or 2 channels (layout="channels_last" for
(samples, channels)), float32, float64, int16 or int32, numpy or torch; the result has the same
form. quindle.torch holds a transform, quindle.dask a cluster path, `python -m quindle augment`
renders a whole folder.
"""

from __future__ import annotations

import operator

from . import _batch, _library, _params, _seeds
from ._audio import ClipWarning
from ._effect import DEFAULT_MAX_BLOCK, MAX_SAMPLE_RATE, Effect, Params
from ._library import library_path
from ._medium import LoudnessWarning, MediumWarning
from ._params import ClampWarning, Param, UnknownNameError
from ._plan import Plan, random_plan
from ._presets import Preset, presets, presets_dir
from ._random import random_params

__version__ = "1.0"

__all__ = [
    "ClampWarning",
    "ClipWarning",
    "DEFAULT_MAX_BLOCK",
    "Effect",
    "LoudnessWarning",
    "MAX_SAMPLE_RATE",
    "MediumWarning",
    "Param",
    "Params",
    "Plan",
    "Preset",
    "clip_seeds",
    "UnknownNameError",
    "library_path",
    "parameters",
    "presets",
    "presets_dir",
    "process",
    "process_batch",
    "random_params",
    "random_plan",
    "seeded",
]


def parameters() -> dict[str, Param]:
    """The parameter table by display name (value = default)."""
    return {p.name: p for p in _params.table()}


def clip_seeds(seed, count: int) -> list:
    """The noise seed of each of count clips, as process_batch derives them: None for all from
    None, SeedSequence(seed).spawn(count)[i].generate_state(1, numpy.uint64)[0] from a whole
    number (or the children of a SeedSequence), the seeds themselves from a sequence."""
    return _seeds.per_clip(seed, operator.index(count))


def seeded() -> bool:
    """Whether the library in use takes seeds (libquindle-seeded.so)."""
    return _library.pool().seeded


def process(audio, sample_rate, preset=None, max_block=DEFAULT_MAX_BLOCK, seed=None,
            layout="channels_first", *, max_rate=MAX_SAMPLE_RATE, medium_rate=None, codec=None,
            keep_rate=False, loudness=None, line=None, **params):
    """Processes one clip from a fresh state: the preset (a name, file, Preset or dict) first,
    then params; seed picks the random events (None or 0: the fixed sequence).

    The medium around the effect, as the command-line tool's options of the same names: the
    clip is resampled to medium_rate (whole Hz) and the effect runs there, codec ("ulaw",
    "alaw", "gsm", "opus:BITRATE") codes and decodes the result at that rate, the result goes
    back to the clip's rate and length (keep_rate=True: stays at medium_rate, with that rate's
    length), and loudness (LUFS, -70 to 0) normalises it last, true peak under -1 dBTP. A
    preset's @medium-rate and @codec set the first two where the arguments are None;
    medium_rate="none" and codec="none" switch them off. line ("telephone": the 300-3400 Hz
    band of a telephone channel, which also takes a coder's DC; "dc": a DC blocker alone) runs
    after the codec at the medium rate; None: as the preset's @line says, "none": no band. The
    medium needs libquindle-medium.so.

    The same samples as the command-line tool's render with --preset and -p NAME=VALUE. The
    result has the input's shape, layout and dtype (see Effect.process). A 2-D array is one clip
    with 1 or 2 channels, never a batch: use process_batch for several clips.
    """
    return _batch.process(audio, sample_rate, preset, max_block, seed, layout,
                          max_rate=max_rate, medium_rate=medium_rate, codec=codec,
                          keep_rate=keep_rate, loudness=loudness, line=line, **params)


def process_batch(batch, sample_rate, preset=None, max_block=DEFAULT_MAX_BLOCK, seed=None,
                  params=None, workers=1, layout="channels_first", *, max_rate=MAX_SAMPLE_RATE,
                  medium_rate=None, codec=None, keep_rate=False, loudness=None, line=None,
                  lengths=None, **common):
    """Processes every clip of a batch on its own, each from a fresh state.

    batch: (clips, samples) mono clips, or (clips, channels, samples) with 1 or 2 channels
    ((clips, samples, channels) with layout="channels_last"); any dtype process() takes, numpy
    or torch; the result has the same shape and dtype. A list of clips of different lengths (or
    forms), each what process() takes, gives a list of results.
    seed: None (every clip the fixed sequence), a whole number or a numpy SeedSequence (spawned
    into one seed per clip with SeedSequence.spawn), or a sequence of one seed per clip.
    params: None, or a list of one parameter dict per clip, applied after the preset and the
    keyword parameters; a dict from random_params() brings its own noise seed.
    workers: threads, each with its own Effects; the result does not depend on it.
    medium_rate, codec, keep_rate, loudness, line (and a preset's host settings): as for process,
    for every clip.
    lengths: for a padded batch array, one length per clip (a list, array or tensor): clip i is
    its first lengths[i] frames alone, rendered as process() renders that clip, and the rest of
    its row is zero; the padding is never read. Not with keep_rate.

    Clip i gives exactly process(batch[i], sample_rate, preset, seed=<its seed>, **common,
    **params[i]).
    """
    return _batch.process_batch(batch, sample_rate, preset, max_block, seed, params, workers,
                                layout, max_rate=max_rate, medium_rate=medium_rate, codec=codec,
                                keep_rate=keep_rate, loudness=loudness, line=line,
                                lengths=lengths, **common)
