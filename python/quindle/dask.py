"""Dask: clips and folders rendered on a distributed.Client, the same bytes as on one machine.

    from distributed import Client
    import quindle.dask
    client = Client("tcp://scheduler:8786")
    outs = quindle.dask.process_clips(client, clips, 16000, preset="telephone", seed=7)
    summary = quindle.dask.augment(client, "clean/", "degraded/", variants=4, seed=7)

Every clip is resolved (values and seed) here, on the client, and rendered on a worker from a
fresh state, several at once on the multi-clip engine (else on Effects each worker thread keeps
from one task to the next); so a clip's samples do not depend on the cluster, the worker or the
order. The workers need the quindle package (and its library) importable, and for augment the
same paths to the input and output folders.
"""

from __future__ import annotations

import importlib
import operator

try:
    importlib.import_module("distributed")  # only to fail early with the package's name
except ImportError as e:
    raise ImportError(
        "quindle.dask needs Dask's distributed (Debian's python3-distributed); the rest of "
        "quindle works without it"
    ) from e

from . import _batch, _medium, augment as _augment
from ._effect import DEFAULT_MAX_BLOCK, MAX_SAMPLE_RATE, _check_block, _check_rate

# Clips a task renders (fewest, most): enough to fill the widest engine, few enough that the
# cluster's threads share the clips out.
_PART = (16, 64)


def render_clip(audio, sample_rate, values, seed, max_block, layout, medium=_medium.NONE):
    """One clip from a fresh state on this worker thread's Effect, through the medium if it has
    one (the task run on workers)."""
    return _batch.render_one(audio, sample_rate, max_block, values, seed, layout, medium)


def render_clips(clips, sample_rate, settings, max_block, layout, medium=_medium.NONE):
    """Several clips, each from a fresh state with its (values, seed), through the multi-clip
    engine where they fill its lanes (the task run on workers)."""
    return _batch.render_many(clips, sample_rate, max_block, settings, layout, medium)


def process_clips(client, clips, sample_rate, preset=None, seed=None, params=None,
                  layout="channels_first", *, max_block=DEFAULT_MAX_BLOCK,
                  max_rate=MAX_SAMPLE_RATE, gather=True, medium_rate=None, codec=None,
                  keep_rate=False, loudness=None, line=None, **common):
    """Renders each clip of a sequence on the cluster, as process_batch renders its clips.

    clips: arrays (or futures of arrays) of any length, each what quindle.process takes; seed,
    params, the medium (a preset's host settings, medium_rate=, codec=, keep_rate=, loudness=,
    line=) and the keyword parameters mean what they mean for process_batch, so the results equal
    process_batch(np.stack(clips), ...) clip for clip, byte for byte. The workers need
    libquindle-medium.so too when the medium is used. Returns the arrays, or the futures with
    gather=False.
    """
    sr = _check_rate(sample_rate, max_rate)
    mb = _check_block(max_block)
    clips = list(clips)
    p = _batch.resolve_preset(preset)
    settings = _batch.clip_settings(len(clips), p, common, params, seed)
    medium, _ = _batch.medium_for(p, medium_rate, codec, keep_rate, loudness, line)
    # Clips go out in parts, each rendered on a worker's multi-clip engine; a future per clip
    # picks its result out of its part.
    threads = max(1, sum(client.nthreads().values()))
    size = max(_PART[0], min(_PART[1], -(-len(clips) // threads)))
    futures = []
    for start in range(0, len(clips), size):
        part = slice(start, start + size)
        done = client.submit(render_clips, clips[part], sr, settings[part], mb, layout, medium,
                             pure=False)
        futures += [client.submit(operator.getitem, done, k, pure=False)
                    for k in range(len(clips[part]))]
    return client.gather(futures) if gather else futures


def augment(client, in_dir, out_dir, preset=None, variants=1, seed=0, spread=0.25,
            progress=False, log=None, overwrite=False, **options):
    """python -m quindle augment on the cluster: every output rendered and written by a worker,
    the manifest written here. options: medium_rate, codec, loudness, prune, as for
    quindle.augment.run. Returns the run's summary (rendered, skipped, failed)."""
    return _augment.run(in_dir, out_dir, preset, variants, seed, spread, client=client,
                        progress=progress, log=log, overwrite=overwrite, **options)
