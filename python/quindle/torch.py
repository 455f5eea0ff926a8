"""PyTorch: Degrade, a random degradation for torchaudio-style pipelines, and DegradeDataset,
which degrades a map-style dataset from (seed, epoch, index) alone.

    from quindle.torch import Degrade, DegradeDataset
    degrade = Degrade(16000, preset="telephone", p=0.5, seed=1234)
    noisy = degrade(waveform)            # (samples,), (channels, samples) or (clips, channels, samples)
    train = DegradeDataset(clips, 16000, preset="telephone", p=0.8, seed=1234)
    train.set_epoch(epoch)               # item i of an epoch: the same for any num_workers

quindle.process and quindle.process_batch take CPU tensors themselves (a tensor in, a tensor of the
same dtype out); this module is the only part of quindle that imports torch.
"""

from __future__ import annotations

import copy
import multiprocessing
import multiprocessing.context
import operator
import os

try:
    import torch
except ImportError as e:
    raise ImportError(
        "quindle.torch needs PyTorch (Debian's python3-torch); the rest of quindle works "
        "without it"
    ) from e

import numpy as np

from . import _audio, _batch, _params, _plan, _random, _seeds
from ._effect import DEFAULT_MAX_BLOCK, MAX_SAMPLE_RATE, _check_block, _check_rate


class Degrade(torch.nn.Module):
    """Degrades each waveform with probability p, with parameters drawn around a preset.

    Degrade(sample_rate, preset=None, p=1.0, seed=None, spread=0.25, workers=1, *,
            presets=None, ranges=None, medium_rate=None, codec=None, loudness=None, line=None,
            codecs=None, medium_rates=None, **params)

    Every call draws whether to apply, then random_params(preset, spread) around the preset with
    the keyword params applied on top (spread=0: exactly the preset) and a fresh noise seed. A
    (clips, channels, samples) tensor is drawn clip by clip. The preset's host settings
    (@medium-rate, @codec, @line) apply to every degraded waveform, as in quindle.process;
    medium_rate=, codec=, loudness= and line= set or override them. presets= (instead of
    preset=) is a list of presets, or {name: weight}, or (preset, weight) pairs: each call then draws one,
    by weight, and renders through its medium. ranges={name: (low, high)} draws those
    parameters from their own range instead of around the preset. codecs=["ulaw", "gsm",
    "opus:8000", "none"] and medium_rates=[8000, 16000] (or {value: weight}) draw the codec and
    the medium rate per example, over the preset's and the arguments' ("none": switched off).
    forward(x, sample_rate=...)
    takes a clip of another rate than the transform's. last_plan holds the Plan applied
    by the last call (None: passed unchanged; a list for a batch): process(x, rate, **plan)
    renders it again.

    A plain call draws from the transform's own generator, so what an example gets depends on
    the calls before it in the same process: the generator is seeded from seed in the main
    process, and inside a DataLoader worker from seed and the worker's own seed
    (torch.utils.data.get_worker_info().seed), so the takes differ between num_workers=0 and 4.
    With seed=None the main process uses torch.initial_seed(). For the same take per example
    whatever the workers, pass key=(epoch, index) (or key=index for epoch 0): the call then
    draws from SeedSequence([seed, epoch, index]) alone; DegradeDataset does this for a
    dataset. The output never carries a gradient.
    """

    def __init__(self, sample_rate, preset=None, p=1.0, seed=None, spread=0.25, workers=1, *,
                 presets=None, ranges=None, max_block=DEFAULT_MAX_BLOCK,
                 max_rate=MAX_SAMPLE_RATE, medium_rate=None, codec=None, loudness=None,
                 line=None, codecs=None, medium_rates=None, **params):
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
        # Plain records: they pickle into spawned DataLoader workers, and everything is checked
        # here, not in a worker. A waveform left unchanged keeps its length, so there is no
        # keep_rate.
        t = _params.table()
        medium = (medium_rate, codec, loudness, line)
        if presets is not None:
            if preset is not None:
                raise TypeError("give preset= or presets=, not both")
            listed, cumulative = _plan.weights(presets)
            choices = tuple(_plan.choice(t, q, params, *medium) for q in listed)
        else:
            cumulative = None
            choices = (_plan.choice(t, preset, params, *medium),)
        picks = _plan.picks(codecs, medium_rates)
        for c in choices:
            if c.medium.active or picks:
                c.medium.file_rate(self.sample_rate)
        self._spec = _plan.Spec(self.p, choices, cumulative, _random.spreads(t, spread),
                                _random.check_ranges(t, ranges), picks)
        self.medium = choices[0].medium
        first = choices[0].centre
        self.centre = {t.params[i].name: first[i] for i in sorted(first)}
        self.preset = preset if isinstance(preset, (str, type(None))) else str(preset)
        # Labels only: a Preset object does not pickle into a spawned worker.
        self.presets = None if presets is None else tuple(c.label for c in choices)
        self._rng = None
        self._rng_key = None
        self.last_plan = None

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

    def _keyed(self, key, seed=None) -> np.random.SeedSequence:
        """The SeedSequence of an example: [seed, epoch, index] from key (epoch, index) or index."""
        seed = self.seed if seed is None else seed
        if seed is None:
            raise ValueError("key=: an example's draw comes from (seed, epoch, index); give the "
                             "transform a seed")
        epoch, index = example_key(key)
        return np.random.SeedSequence([seed, epoch, index])

    def _draw(self, rng: np.random.Generator) -> _plan.Plan | None:
        return _plan.draw(rng, self._spec, _params.table())

    def draw(self, index=None, epoch=0) -> _plan.Plan | None:
        """The Plan an example gets (None: it passes unchanged), consuming nothing: with index,
        the plan of key=(epoch, index); without, the plan the next plain call will apply.
        process(x, sample_rate, **plan) renders what that call renders."""
        if index is None:
            return self._draw(copy.deepcopy(self._generator()))
        return self._draw(np.random.default_rng(self._keyed((epoch, index))))

    def forward(self, waveform, key=None, sample_rate=None):
        """The waveform degraded (or itself, unchanged); key=(epoch, index) or index draws from
        (seed, epoch, index) alone; sample_rate: the waveform's, when it is not the
        transform's."""
        return self._apply(waveform, key, None, sample_rate)

    def _apply(self, waveform, key, seed, sample_rate=None):
        """forward(); seed: the one to key examples from, when it is not the transform's own."""
        sr = self.sample_rate if sample_rate is None else _check_rate(sample_rate, self.max_rate)
        a, _ = _audio.take(waveform)
        if a.ndim != 3:
            rng = (self._generator() if key is None
                   else np.random.default_rng(self._keyed(key, seed)))
            plan = self.last_plan = self._draw(rng)
            if plan is None:
                return waveform
            return _batch.run_one(waveform, self._call(sr, plan), plan.values, plan.seed)
        if key is None:
            rngs = [self._generator()] * a.shape[0]
        else:  # one key per clip, spawned from the batch's
            rngs = [np.random.default_rng(c) for c in self._keyed(key, seed).spawn(a.shape[0])]
        plans = [self._draw(rng) for rng in rngs]
        self.last_plan = plans
        chosen = [i for i, d in enumerate(plans) if d is not None]
        if len(chosen) == len(plans) and len({q.medium for q in plans}) == 1:
            return self._render_clips(waveform, plans, sr)
        out = waveform.detach().clone() if isinstance(waveform, torch.Tensor) else np.array(a)
        tensor = isinstance(waveform, torch.Tensor)
        # One batch per medium among the clips to change (one, unless presets= differ in it).
        for medium in dict.fromkeys(plans[i].medium for i in chosen):
            group = [i for i in chosen if plans[i].medium == medium]
            index = torch.tensor(group) if tensor else group
            out[index] = self._render_clips(waveform[index], [plans[i] for i in group], sr)
        return out

    def _render_clips(self, waveform, plans: list, sample_rate):
        """The clips of waveform, each with its plan, through their one medium."""
        params = [dict(p.values, seed=p.seed) for p in plans]
        return _batch.run_batch(waveform, self._call(sample_rate, plans[0]), None, params, {})

    def _call(self, sample_rate, plan: _plan.Plan) -> _batch.Call:
        return _batch.call(sample_rate, max_block=self.max_block, max_rate=self.max_rate,
                           medium=plan.medium, workers=self.workers)

    def extra_repr(self) -> str:
        return (f"sample_rate={self.sample_rate:g}, preset={self.preset!r}, p={self.p:g}, "
                f"seed={self.seed}, spread={self.spread}")


def example_key(key) -> tuple[int, int]:
    """(epoch, index) from an index or an (epoch, index) pair of whole numbers from 0."""
    pair = (0, key) if not isinstance(key, (tuple, list)) else tuple(key)
    if len(pair) != 2:
        raise ValueError(f"key: expected an index or (epoch, index), got {key!r}")
    out = []
    for what, v in zip(("epoch", "index"), pair):
        if isinstance(v, torch.Tensor) and v.numel() == 1:
            v = v.item()
        try:
            if isinstance(v, (bool, np.bool_)):
                raise TypeError
            n = operator.index(v)
        except TypeError:
            raise TypeError(f"key: the {what} must be a whole number, got {v!r}") from None
        if n < 0:
            raise ValueError(f"key: the {what} must be at least 0, got {n}")
        out.append(n)
    return out[0], out[1]


class DegradeDataset(torch.utils.data.Dataset):
    """A map-style dataset whose items are degraded from (seed, epoch, index) alone.

    DegradeDataset(dataset, sample_rate, preset=None, p=1.0, seed=None, spread=0.25, ...,
                   epoch=0, rate_at=None)  (the arguments of Degrade), or
    DegradeDataset(dataset, degrade, epoch=0, rate_at=None)

    Item i of epoch e is dataset[i] (a waveform, or a tuple or list whose first element is the
    waveform, the rest kept) degraded as Degrade(...)(waveform, key=(e, i)): whether to apply,
    the parameters and the noise seed all come from SeedSequence([seed, e, i]), so an item is
    the same whatever num_workers, persistent workers, the sampler's order or torch's seeds.
    seed=None draws one at construction (kept in .seed, so the workers share it). rate_at=k
    takes each item's sample rate from its element k (1 for torchaudio's datasets, whose items
    are (waveform, sample_rate, ...)), for a dataset of mixed rates; otherwise every item is at
    sample_rate.

    set_epoch(e) before each epoch, as with a DistributedSampler, gives each epoch other takes;
    the epoch is shared with the DataLoader's workers, persistent ones included. draw(i) is the
    Plan item i gets at the current epoch (draw(i, e) at epoch e), without rendering anything;
    last_plan holds (index, Plan) of the last item this process rendered. A DataLoader with a
    batch_size fetches a batch through __getitems__: the same items, the clips rendered together.
    """

    def __init__(self, dataset, *args, epoch=0, rate_at=None, **kwargs):
        if args and isinstance(args[0], Degrade):
            if len(args) > 1 or kwargs:
                raise TypeError("DegradeDataset(dataset, degrade) takes no further arguments "
                                "but epoch= and rate_at=")
            degrade = args[0]
        else:
            degrade = Degrade(*args, **kwargs)
        self.dataset = dataset
        self.degrade = degrade
        self.seed = (degrade.seed if degrade.seed is not None
                     else _seeds.from_sequence(np.random.SeedSequence()))
        # Shared memory, inherited by forked and spawned workers, so set_epoch reaches
        # persistent workers too.
        self._epoch = multiprocessing.RawValue("q", example_key((epoch, 0))[0])
        if rate_at is not None:
            if isinstance(rate_at, bool):
                raise TypeError(f"rate_at: expected the index of the item's rate, got {rate_at!r}")
            rate_at = operator.index(rate_at)
            if rate_at == 0:
                raise ValueError("rate_at=0 is the waveform: the rate is another element")
        self.rate_at = rate_at
        self.last_plan = None

    @property
    def epoch(self) -> int:
        return int(self._epoch.value)

    def set_epoch(self, epoch) -> None:
        self._epoch.value = example_key((epoch, 0))[0]

    def __len__(self) -> int:
        return len(self.dataset)

    def draw(self, index, epoch=None) -> _plan.Plan | None:
        """The Plan of item index at epoch (default: the current one); None: unchanged."""
        e = self.epoch if epoch is None else epoch
        return self.degrade._draw(np.random.default_rng(self.degrade._keyed((e, index),
                                                                            self.seed)))

    def __getitem__(self, index):
        key, item, wave, rate = self._take(index)
        out = self.degrade._apply(wave, (self.epoch, key), self.seed, rate)
        self.last_plan = (key, self.degrade.last_plan)
        return self._put(item, out)

    def __getitems__(self, indices):
        """[self[i] for i in indices], the same items, with the degraded clips of one rate and
        medium rendered together by process_batch (on the multi-clip engine when they fill its
        lanes): a DataLoader with a batch_size asks for its batches so."""
        epoch, d = self.epoch, self.degrade
        taken = [self._take(i) for i in indices]
        outs, plans = [None] * len(taken), [None] * len(taken)
        groups: dict[tuple, list[int]] = {}
        for k, (key, _, wave, rate) in enumerate(taken):
            if _audio.take(wave)[0].ndim == 3:  # a batch as one item: as __getitem__ has it
                outs[k] = d._apply(wave, (epoch, key), self.seed, rate)
                plans[k] = d.last_plan
                continue
            sr = d.sample_rate if rate is None else _check_rate(rate, d.max_rate)
            plans[k] = d._draw(np.random.default_rng(d._keyed((epoch, key), self.seed)))
            if plans[k] is None:
                outs[k] = wave
            else:
                groups.setdefault((sr, plans[k].medium), []).append(k)
        for (sr, _), group in groups.items():
            params = [dict(plans[k].values, seed=plans[k].seed) for k in group]
            done = _batch._run_list([taken[k][2] for k in group], d._call(sr, plans[group[0]]),
                                    None, params, {})
            for k, out in zip(group, done):
                outs[k] = out
        if taken:
            self.last_plan = (taken[-1][0], plans[-1])
            d.last_plan = plans[-1]
        return [self._put(t[1], out) for t, out in zip(taken, outs)]

    def _take(self, index):
        """(index, item, waveform, its rate or None) of dataset[index]."""
        key = example_key(index)[1]
        item = self.dataset[index]
        rate = None
        if isinstance(item, (tuple, list)):
            if not item:
                raise ValueError(f"dataset[{index}] is empty: expected a waveform first")
            if self.rate_at is not None:
                try:
                    rate = item[self.rate_at]
                except IndexError:
                    raise ValueError(f"dataset[{index}] has {len(item)} elements: no sample rate "
                                     f"at rate_at={self.rate_at}") from None
                if isinstance(rate, torch.Tensor) and rate.numel() == 1:
                    rate = rate.item()
            return key, item, item[0], rate
        if self.rate_at is not None:
            raise ValueError(f"dataset[{index}] is a waveform alone: rate_at={self.rate_at} "
                             "needs items holding their sample rate")
        return key, item, item, rate

    @staticmethod
    def _put(item, out):
        """The item with its waveform replaced by out."""
        if isinstance(item, list):
            return type(item)([out, *item[1:]])
        if isinstance(item, tuple):
            return (out, *item[1:])
        return out

    def __getstate__(self):
        state = self.__dict__.copy()
        # Shared memory travels only to a process being started; a plain pickle keeps the value.
        if multiprocessing.context.get_spawning_popen() is None:
            state["_epoch"] = self.epoch
        return state

    def __setstate__(self, state):
        if isinstance(state["_epoch"], int):
            state["_epoch"] = multiprocessing.RawValue("q", state["_epoch"])
        self.__dict__.update(state)
