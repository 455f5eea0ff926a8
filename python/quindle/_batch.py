"""Clips rendered from a fresh state each, on Effects kept per thread.

Every clip gets exactly its own values and seed after a fresh tesk_mod_init, so the result of a
clip never depends on which Effect, thread or process rendered it, nor on what ran before: a
batch gives the same samples as the clips one by one, whatever the number of workers.
"""

from __future__ import annotations

import itertools
import math
import numbers
import operator
import threading
from collections import OrderedDict
from collections.abc import Mapping, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

import numpy as np

from . import _audio, _engine, _library, _medium, _params, _presets, _seeds
from ._effect import (DEFAULT_MAX_BLOCK, MAX_SAMPLE_RATE, Effect, _check_block, _check_rate,
                      check_seed, take_clip)

# Effects a thread keeps, by (rate, max_block): a worker of a cluster sees few distinct rates.
_KEPT = 4
_local = threading.local()
_MISSING = object()


def effect_for(sample_rate: float, max_block: int, pool=None) -> Effect:
    """This thread's Effect for a rate and block size, kept for its next clip; pool: the library
    in use, when the caller has it."""
    kept = getattr(_local, "effects", None)
    if kept is None:
        kept = _local.effects = OrderedDict()
    pool = _library.pool() if pool is None else pool
    key = (pool.source, sample_rate, max_block)  # QUINDLE_LIBRARY may change
    fx = kept.pop(key, None)
    if fx is None:
        fx = Effect(sample_rate, max_block, max_rate=math.inf)  # the caller checked the rate
        while len(kept) >= _KEPT:
            kept.popitem(last=False)[1].close()
    kept[key] = fx
    return fx


def check_workers(workers: object) -> int:
    if isinstance(workers, bool) or not isinstance(workers, numbers.Integral):
        raise TypeError(f"workers: expected a whole number of threads, got {workers!r}")
    n = operator.index(workers)
    if n < 1:
        raise ValueError(f"workers must be at least 1, got {n}")
    return n


def resolve_preset(preset) -> _presets.Preset | None:
    """The Preset, read once (its clamp warnings given once) for both its values and its host
    settings."""
    return None if preset is None else _presets.get(preset)


def medium_for(preset: _presets.Preset | None, medium_rate=None, codec=None, keep_rate=False,
               loudness=None, line=None):
    """The medium of a render: the explicit arguments, else the preset's @medium-rate and
    @codec; and the library loaded for it (None when the medium does nothing)."""
    host = None if preset is None else preset.host
    where = f"preset {preset.name!r}" if preset is not None and preset.name else "the preset"
    return _medium.checked(host, medium_rate, codec, keep_rate, loudness, where, line)


@dataclass(frozen=True)
class Call:
    """What one render call fixes for all its clips, checked once by call(): the rate, block
    size, layout, preset (read once), medium and threads."""

    sample_rate: float
    max_block: int
    layout: str
    preset: _presets.Preset | None
    medium: _medium.Medium
    workers: int = 1

    def library(self):
        """The medium library, loaded; None when the medium does nothing."""
        return _medium._lib() if self.medium.active else None


def call(sample_rate, preset=None, max_block=DEFAULT_MAX_BLOCK, layout="channels_first",
         max_rate=MAX_SAMPLE_RATE, medium=(None, None, False, None, None), workers=1) -> Call:
    """The Call of process() or process_batch(), every argument checked; medium: (medium_rate,
    codec, keep_rate, loudness, line) joined with the preset's host settings, or a Medium already
    checked (by Degrade, a plan or augment) taken as it is."""
    sr = _check_rate(sample_rate, max_rate)
    mb = _check_block(max_block)
    n = check_workers(workers)
    p = resolve_preset(preset)
    m = medium if isinstance(medium, _medium.Medium) else medium_for(p, *medium)[0]
    return Call(sr, mb, layout, p, m, n)


def render_one(audio, sample_rate: float, max_block: int, values, seed, layout,
               medium: _medium.Medium, pool=None, lib=None):
    """One clip from a fresh state on this thread's Effect, through the medium if it has one;
    pool and lib: the libraries in use, when the caller has them."""
    if not medium.active:
        fx = effect_for(sample_rate, max_block, pool)
        fx._configure(values, seed)
        return fx.process(audio, layout)
    file_rate = medium.file_rate(sample_rate)
    a, form, x, mono = take_clip(audio, layout)
    fx = effect_for(float(medium.effect_rate(file_rate)), max_block, pool)
    fx._configure(values, seed)
    out = _medium.render(medium, x, mono, file_rate, fx._run, lib)
    return _audio.give_back(out, a, form, layout)


def render_many(audios, sample_rate: float, max_block: int, settings, layout,
                medium: _medium.Medium, workers: int = 1) -> list:
    """render_one() of each clip with its (values, seed), on the multi-clip engine where it
    fills its lanes (the same bytes)."""
    pool = _library.pool()
    taken = [take_clip(a, layout) for a in audios]
    c = Call(sample_rate, max_block, layout, None, medium, workers)
    lib = c.library()
    effect_rate = sample_rate
    if medium.active:
        effect_rate = float(medium.effect_rate(medium.file_rate(sample_rate)))
    outs = [None] * len(taken)
    if taken and on_engine(c, effect_rate, lib, [x for _, _, x, _ in taken],
                           [mono for _, _, _, mono in taken], settings, pool, outs):
        return [_audio.give_back(o, a, form, layout) for o, (a, form, _, _) in zip(outs, taken)]
    return [render_one(a, sample_rate, max_block, values, seed, layout, medium, pool, lib)
            for a, (values, seed) in zip(audios, settings)]


def clip_settings(count: int, preset, common: Mapping, params, seed, pool=None):
    """(values by index, seed) for each clip, all checked before any clip runs; pool: the
    library in use, when the caller has it."""
    pool = _library.pool() if pool is None else pool
    t = _params.table(pool)
    base = _presets.merge(t, preset, common)  # what every clip starts from
    if params is None:
        own = [None] * count
    elif isinstance(params, Mapping) or not isinstance(params, Sequence):
        raise TypeError(
            "params: expected a list of one parameter dict per clip (a dict for all clips goes "
            f"in as keywords or preset=), got {type(params).__name__}"
        )
    else:
        own = list(params)
        if len(own) != count:
            raise ValueError(f"params: got {len(own)} dicts for {count} clips")
    seeds = _seeds.per_clip(seed, count)
    out = []
    for i, (d, s) in enumerate(zip(own, seeds)):
        values = dict(base)
        if d is not None:
            if not isinstance(d, Mapping):
                raise TypeError(f"params[{i}]: expected a dict of parameter values, got {d!r}")
            d = dict(d)
            logged = d.pop("seed", _MISSING)  # a random_params() dict carries its noise seed
            values.update(_params.resolve(t, d, {}))
            if logged is not _MISSING:
                if seed is not None:
                    raise ValueError(
                        f"params[{i}] holds a seed and seed= is given too: give one of them"
                    )
                s = _seeds.check(logged, f"params[{i}]['seed']")
        # per_clip() checked its seeds: what is left is whether this library applies them.
        out.append((values, s if pool.seeded or not s else check_seed(pool, s)))
    return out


def run_clips(sample_rate, max_block, x, mono, out, settings, workers, render=None,
              pool=None) -> None:
    """Renders x[i] (finite float32, channels first) into out[i] for every clip, with the
    effect at sample_rate; render(fx, x[i]), when given, makes out[i] around the effect."""
    count = len(settings)
    order = itertools.count()  # next() on it is atomic under the GIL
    errors = []

    def loop():
        # Each worker takes the next clip until none is left: no future per clip, whose
        # hand-overs cost more than half the speed at 8 threads.
        try:
            fx = effect_for(sample_rate, max_block, pool)
            while not errors and (i := next(order)) < count:
                fx._configure(*settings[i])
                if render is None:
                    fx._run(x[i], mono, out[i])
                else:
                    out[i] = render(fx, x[i])
        except BaseException as e:
            errors.append(e)

    n = min(workers, count)
    if n <= 1:
        loop()
    else:
        threads = [threading.Thread(target=loop, name=f"quindle-{k}") for k in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    if errors:
        raise errors[0]


def process(audio, sample_rate, preset=None, max_block=DEFAULT_MAX_BLOCK, seed=None,
            layout="channels_first", *, max_rate=MAX_SAMPLE_RATE, medium_rate=None, codec=None,
            keep_rate=False, loudness=None, line=None, **params):
    c = call(sample_rate, preset, max_block, layout, max_rate,
             (medium_rate, codec, keep_rate, loudness, line))
    return run_one(audio, c, params, seed)


def run_one(audio, c: Call, params: Mapping, seed):
    """process() of a Call, with the keyword parameters as a mapping and the seed itself."""
    pool = _library.pool()
    ((values, _),) = clip_settings(1, c.preset, params, None, None, pool)
    s = check_seed(pool, seed)  # the seed itself, not one derived from it
    return render_one(audio, c.sample_rate, c.max_block, values, s, c.layout, c.medium, pool,
                      c.library())


def process_batch(batch, sample_rate, preset=None, max_block=DEFAULT_MAX_BLOCK, seed=None,
                  params=None, workers=1, layout="channels_first", *, max_rate=MAX_SAMPLE_RATE,
                  medium_rate=None, codec=None, keep_rate=False, loudness=None, line=None,
                  lengths=None, **common):
    c = call(sample_rate, preset, max_block, layout, max_rate,
             (medium_rate, codec, keep_rate, loudness, line), workers)
    return run_batch(batch, c, seed, params, common, lengths)


def check_lengths(lengths, count: int, n: int) -> list[int]:
    """One whole number of frames from 0 to n per clip, from a sequence, array or tensor."""
    if hasattr(lengths, "tolist") and not isinstance(lengths, (list, tuple)):
        lengths = lengths.tolist()  # numpy arrays and torch tensors, on any device
    if isinstance(lengths, (str, bytes)) or not isinstance(lengths, Sequence):
        raise TypeError(f"lengths: expected one length per clip, got {lengths!r}")
    if len(lengths) != count:
        raise ValueError(f"lengths: got {len(lengths)} lengths for {count} clips")
    out = []
    for i, v in enumerate(lengths):
        try:
            if isinstance(v, bool):
                raise TypeError
            k = operator.index(v)
        except TypeError:
            raise TypeError(f"lengths[{i}]: expected a whole number of frames, got {v!r}") \
                from None
        if not 0 <= k <= n:
            raise ValueError(f"lengths[{i}] = {k}: a clip of the batch has 0 to {n} frames")
        out.append(k)
    return out


def run_batch(batch, c: Call, seed, params, common: Mapping, lengths=None):
    """process_batch() of a Call, with the keyword parameters as a mapping."""
    if isinstance(batch, (list, tuple)) and not _one_shape(batch):
        if lengths is not None:
            raise TypeError("lengths= goes with a padded batch array; the clips of a list keep "
                            "their own lengths")
        return _run_list(batch, c, seed, params, common)
    a, form = _audio.take(batch)
    cf, mono = _audio.batch_view(a, _audio.check_layout(c.layout))
    count, _, n = cf.shape
    if lengths is not None:
        lengths = check_lengths(lengths, count, n)
        if c.medium.keep_rate:
            raise ValueError("lengths= with keep_rate=True: the clips would end at other points "
                             "of the rows at medium_rate; pass a list of clips instead")
    pool = _library.pool()
    settings = clip_settings(count, c.preset, common, params, seed, pool)
    medium, lib = c.medium, c.library()
    render, effect_rate, n_out = None, c.sample_rate, n
    if medium.active:
        file_rate = medium.file_rate(c.sample_rate)
        effect_rate = float(medium.effect_rate(file_rate))
        n_out = medium.out_frames(n, file_rate, lib)

        def render(fx, clip):
            return _medium.render(medium, clip, mono, file_rate, fx._run, lib)

    x = _audio.to_float32(cf)
    out = np.empty((count, 1 if mono else 2, n_out), np.float32)
    if lengths is not None:
        # Each clip is its first lengths[i] frames alone; what pads it is not read.
        x = [x[i, :, :k] for i, k in enumerate(lengths)]
        for i, clip in enumerate(x):
            try:
                _audio.check_finite(clip)
            except ValueError as e:
                raise ValueError(f"batch[{i}]: {e}") from None
        whole = render

        def render(fx, clip):
            row = np.zeros((1 if mono else 2, n_out), np.float32)
            k = clip.shape[1]
            if k and whole is not None:
                row[:, :k] = whole(fx, clip)
            elif k:
                fx._run(clip, mono, row[:, :k])
            return row

        if count and not on_engine(c, effect_rate, lib, x, [mono] * count, settings, pool,
                                   [out[i, :, :k] for i, k in enumerate(lengths)]):
            run_clips(effect_rate, c.max_block, x, mono, out, settings, c.workers, render, pool)
        else:
            for i, k in enumerate(lengths):
                out[i, :, k:] = 0.0
    elif count and n:
        _audio.check_finite(x)
        done = on_engine(c, effect_rate, lib, [x[i] for i in range(count)], [mono] * count,
                         settings, pool, list(out))
        if not done:
            run_clips(effect_rate, c.max_block, x, mono, out, settings, c.workers, render, pool)
    return _audio.give_back(out, a, form, c.layout)


def on_engine(c: Call, effect_rate: float, lib, xs: list, monos: list, settings, pool,
              outs: list) -> bool:
    """Renders clip i (finite float32 (channels, frames) xs[i]) into outs[i] through the
    multi-clip engine, and the medium around it when it has one: an array of the result's shape
    to fill, or None for a new one. False, with nothing rendered, where the engine is not used
    (none there, or too few clips a worker to fill its lanes: then one clip at a time is faster).
    """
    medium = c.medium
    if not medium.active:
        for i, (x, mono) in enumerate(zip(xs, monos)):
            if outs[i] is None:
                outs[i] = np.empty((1 if mono else 2, x.shape[1]), np.float32)
        return _engine.render(effect_rate, list(zip(xs, monos, outs)), settings, c.workers,
                              len(pool.table))
    # Through the medium, about half the time is the medium's own, and the engine gains nothing
    # measurable at one worker (bench/README.md): the clips go one by one, each in cache.
    if c.workers == 1:
        return False
    # The medium's own steps around the engine, as _medium.render runs them around one clip.
    file_rate = medium.file_rate(c.sample_rate)
    rate = medium.effect_rate(file_rate)
    if not _engine.fills(len(xs), c.workers):
        return False
    # Parts of even size, so that each fills the lanes as the whole batch does.
    parts = math.ceil(len(xs) / (c.workers * _engine.MEDIUM_PART))
    bounds = [len(xs) * k // parts for k in range(parts + 1)]
    with ThreadPoolExecutor(c.workers) as threads:
        for first, (start, stop) in enumerate(zip(bounds, bounds[1:])):
            part = range(start, stop)

            def before(i):
                inter = np.ascontiguousarray(xs[i].T, dtype=np.float32)
                if rate != file_rate and inter.shape[0]:
                    inter = _medium._resample(lib, inter, file_rate, rate)
                return inter.T, np.empty((inter.shape[1], inter.shape[0]), np.float32)

            mid = list(threads.map(before, part))
            if not _engine.render(float(rate), [(m[0], monos[i], m[1]) for i, m in
                                                zip(part, mid)],
                                  [settings[i] for i in part], c.workers, len(pool.table)):
                assert first == 0  # only the first: the engine cannot start at this rate
                return False

            def after(k):
                i, y = part[k], mid[k][1]
                if not xs[i].shape[1]:
                    res = np.empty((y.shape[0], 0), np.float32)
                else:
                    inter = _medium._after_effect(lib, medium, np.ascontiguousarray(y.T), rate,
                                                  file_rate, xs[i].shape[1])
                    res = np.ascontiguousarray(inter.T)
                if outs[i] is None:
                    outs[i] = res
                else:
                    outs[i][...] = res

            list(threads.map(after, range(len(part))))
            mid = None
    return True


def _one_shape(clips) -> bool:
    """Whether a sequence of clips has one shape, and so stacks into one batch array."""
    shapes = set()
    for c in clips:
        shape = getattr(c, "shape", None)
        if shape is None:
            try:
                shape = np.shape(c)
            except ValueError:  # rows of different lengths inside one clip
                return False
        shapes.add(tuple(shape))
    return len(shapes) <= 1


def _run_list(clips, c: Call, seed, params, common) -> list:
    """process_batch() of a list of clips of different lengths: a list of results, clip i as
    process(clips[i], ...) with its seed and params[i] gives it."""
    taken = []
    for i, clip in enumerate(clips):
        try:
            taken.append(take_clip(clip, c.layout))
        except (TypeError, ValueError) as e:
            raise type(e)(f"batch[{i}]: {e} (a list of clips takes each as quindle.process "
                          "does)") from None
    pool = _library.pool()
    settings = clip_settings(len(taken), c.preset, common, params, seed, pool)
    medium, lib = c.medium, c.library()
    effect_rate = c.sample_rate
    if medium.active:
        file_rate = medium.file_rate(c.sample_rate)
        effect_rate = float(medium.effect_rate(file_rate))

    def render(fx, item):
        _, _, x, mono = item
        if medium.active and x.shape[1]:
            return _medium.render(medium, x, mono, file_rate, fx._run, lib)
        out = np.empty((1 if mono else 2, x.shape[1]), np.float32)
        if x.shape[1]:
            fx._run(x, mono, out)
        return out

    outs = [None] * len(taken)
    done = taken and on_engine(c, effect_rate, lib, [x for _, _, x, _ in taken],
                               [mono for _, _, _, mono in taken], settings, pool, outs)
    if taken and not done:
        run_clips(effect_rate, c.max_block, taken, None, outs, settings, c.workers, render, pool)
    return [_audio.give_back(o, a, form, c.layout) for o, (a, form, _, _) in zip(outs, taken)]
