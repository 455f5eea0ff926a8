"""PyTorch: Degrade, a random degradation for torchaudio-style pipelines and datasets.

    from quindle.torch import Degrade
    degrade = Degrade(16000, preset="telephone", p=0.5, seed=1234)
    noisy = degrade(waveform)            # (samples,), (channels, samples) or (clips, channels, samples)

quindle.process and quindle.process_batch take CPU tensors themselves (a tensor in, a tensor of the
same dtype out); this module is the only part of quindle that imports torch.
"""

from __future__ import annotations

import os

try:
    import torch
except ImportError as e:
    raise ImportError(
        "quindle.torch needs PyTorch (Debian's python3-torch); the rest of quindle works "
        "without it"
    ) from e

import numpy as np

from . import _audio, _batch, _params, _seeds
from . import random_params as _random_params
from ._effect import DEFAULT_MAX_BLOCK, MAX_SAMPLE_RATE, _check_block, _check_rate


class Degrade(torch.nn.Module):
    """Degrades each waveform with probability p, with parameters drawn around a preset.

    Degrade(sample_rate, preset=None, p=1.0, seed=None, spread=0.25, workers=1, *,
            medium_rate=None, codec=None, loudness=None, **params)

    Every call draws whether to apply, then random_params(preset, spread) around the preset with
    the keyword params applied on top (spread=0: exactly the preset) and a fresh noise seed, from
    the transform's own generator. A (clips, channels, samples) tensor is drawn clip by clip.
    The preset's host settings (@medium-rate, @codec) apply to every degraded waveform, as in
    quindle.process; medium_rate=, codec= and loudness= set or override them.

    The generator is seeded from seed in the main process, and inside a DataLoader worker from
    seed and the worker's own seed (torch.utils.data.get_worker_info().seed, which torch derives
    from its base seed), so workers draw different sequences and a run seeded with
    torch.manual_seed (or a DataLoader generator) repeats exactly for any num_workers. With
    seed=None the main process uses torch.initial_seed(). The output never carries a gradient.
    """

    def __init__(self, sample_rate, preset=None, p=1.0, seed=None, spread=0.25, workers=1, *,
                 max_block=DEFAULT_MAX_BLOCK, max_rate=MAX_SAMPLE_RATE, medium_rate=None,
                 codec=None, loudness=None, **params):
        super().__init__()
        self.sample_rate = _check_rate(sample_rate, max_rate)
        self.max_block = _check_block(max_block)
        self.max_rate = max_rate
        if isinstance(p, bool) or not isinstance(p, (int, float, np.floating, np.integer)):
            raise TypeError(f"p: expected a probability in [0, 1], got {p!r}")
        if not 0.0 <= float(p) <= 1.0:
            raise ValueError(f"p must be a probability in [0, 1], got {p!r}")
        self.p = float(p)
        self.seed = _seeds.check(seed)
        self.spread = spread
        self.workers = _batch.check_workers(workers)
        # A plain dict: it pickles into spawned DataLoader workers, and names are checked here.
        t = _params.table()
        centre = {}
        chosen = _batch.resolve_preset(preset)
        if chosen is not None:
            centre.update(chosen.params)
        centre.update(params)
        # A plain record, checked now; a waveform left unchanged keeps its length, so there is no
        # keep_rate here.
        self.medium, _ = _batch.medium_for(chosen, medium_rate, codec, False, loudness)
        if self.medium.active:
            self.medium.file_rate(self.sample_rate)
        self.centre = {t.params[i].name: v for i, v in _params.resolve(t, centre, {}).items()}
        self.preset = preset if isinstance(preset, (str, type(None))) else str(preset)
        _random_params(0, self.centre, spread)  # a bad spread fails now, not in a worker
        self._rng = None
        self._rng_key = None

    def _generator(self) -> np.random.Generator:
        info = torch.utils.data.get_worker_info()
        key = (os.getpid(), None if info is None else (info.id, info.seed))
        if self._rng is None or self._rng_key != key:
            if info is None:
                entropy = self.seed if self.seed is not None else torch.initial_seed()
            else:
                entropy = [info.seed] if self.seed is None else [self.seed, info.seed]
            self._rng = np.random.default_rng(entropy)
            self._rng_key = key
        return self._rng

    def draw(self) -> dict | None:
        """The next call's parameters and noise seed (a random_params dict), or None when the
        next waveform is to pass unchanged."""
        rng = self._generator()
        if rng.random() >= self.p:
            return None
        return _random_params(rng, self.centre, self.spread)

    def forward(self, waveform):
        a, _ = _audio.take(waveform)
        if a.ndim != 3:
            drawn = self.draw()
            if drawn is None:
                return waveform
            values = dict(drawn)
            seed = values.pop("seed")
            return _batch.run_one(waveform, self.sample_rate, None, self.max_block, seed,
                                  "channels_first", self.max_rate, values, self.medium)
        draws = [self.draw() for _ in range(a.shape[0])]
        chosen = [i for i, d in enumerate(draws) if d is not None]
        if len(chosen) == len(draws):
            return self._render_clips(waveform, draws)
        out = waveform.detach().clone() if isinstance(waveform, torch.Tensor) else np.array(a)
        if chosen:
            index = torch.tensor(chosen) if isinstance(waveform, torch.Tensor) else chosen
            out[index] = self._render_clips(waveform[index], [draws[i] for i in chosen])
        return out

    def _render_clips(self, waveform, draws: list):
        """The clips of waveform, each with its draw, through the medium checked at __init__."""
        return _batch.run_batch(waveform, self.sample_rate, None, self.max_block, None, draws,
                                self.workers, "channels_first", self.max_rate, {}, self.medium)

    def extra_repr(self) -> str:
        return (f"sample_rate={self.sample_rate:g}, preset={self.preset!r}, p={self.p:g}, "
                f"seed={self.seed}, spread={self.spread}")
