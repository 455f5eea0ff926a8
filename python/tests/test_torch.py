"""torch: tensors in and out, the Degrade transform, DataLoader workers, torch kept optional."""

import hashlib
import json
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest
from conftest import voice

import quindle

torch = pytest.importorskip("torch", reason="python3-torch is not installed")
from quindle.torch import Degrade  # noqa: E402

RATE = 16000


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64, torch.int16, torch.int32])
@pytest.mark.parametrize("shape", ["(N,)", "(2, N)", "(B, 2, N)"])
def test_a_tensor_comes_back_as_a_tensor_of_its_dtype(dtype, shape):
    x = voice(0.3, RATE)
    x = {"(N,)": x[0], "(2, N)": x, "(B, 2, N)": np.stack([x, x[::-1]])}[shape]
    scale = {torch.int16: 32767, torch.int32: 2**31 - 1}.get(dtype, 1)
    t = (torch.from_numpy(x).double() * scale).to(dtype)
    t.requires_grad_(dtype.is_floating_point)  # a tensor from a graph: no gradient comes back
    run = quindle.process_batch if shape == "(B, 2, N)" else quindle.process
    got = run(t, RATE, seed=3)
    assert isinstance(got, torch.Tensor) and got.dtype == dtype and got.shape == t.shape
    assert got.device.type == "cpu" and not got.requires_grad
    want = run(t.detach().numpy(), RATE, seed=3)
    assert np.array_equal(got.numpy(), want)


@pytest.mark.parametrize(
    "tensor, message",
    [(torch.zeros(10, device="meta"), "quindle processes on the CPU; got a tensor on meta"),
     (torch.zeros(10, dtype=torch.float16), "got dtype torch.float16.*tensor.float()"),
     (torch.zeros(10, dtype=torch.bfloat16), "got dtype torch.bfloat16"),
     (torch.zeros(10, dtype=torch.complex64), "got dtype torch.complex64")],
)
def test_tensors_the_binding_cannot_take_are_clear_errors(tensor, message):
    with pytest.raises(ValueError, match=message):
        quindle.process(tensor, RATE)


class Remote(torch.Tensor):
    """A tensor that says it lives on a GPU (there is none here): the samples stay on the CPU."""

    @property
    def device(self):
        return torch.device("cuda", 1)


def test_a_tensor_on_another_device_comes_back_on_it(monkeypatch):
    moves = []
    plain_to = torch.Tensor.to

    def to(self, *args, **kwargs):
        where = torch.device(args[0]) if args and isinstance(args[0], (str, torch.device)) else None
        moves.append(where)
        if where is not None and where.type == "cuda":
            return plain_to(self, "cpu").as_subclass(Remote)
        return plain_to(self, *args, **kwargs)

    monkeypatch.setattr(torch.Tensor, "to", to)
    x = voice(0.3, RATE)
    for data, run in [(x, quindle.process), (np.stack([x, x]), quindle.process_batch)]:
        moves.clear()
        got = run(torch.from_numpy(data).as_subclass(Remote), RATE, seed=3)
        assert got.device == torch.device("cuda", 1) and got.dtype == torch.float32
        assert moves[0] == torch.device("cpu") and moves[-1] == torch.device("cuda", 1)
        assert np.array_equal(got.as_subclass(torch.Tensor).numpy(), run(data, RATE, seed=3))


def test_torch_is_imported_only_by_the_torch_part(tmp_path):
    code = (
        "import sys, numpy as np\n"
        "import quindle\n"
        "quindle.process(np.zeros(100, np.float32), 16000)\n"
        "quindle.process_batch(np.zeros((2, 100), np.float32), 16000)\n"
        "assert 'torch' not in sys.modules, 'quindle imported torch'\n"
        "sys.modules['torch'] = None  # as if it were not installed\n"
        "try:\n"
        "    import quindle.torch\n"
        "except ImportError as e:\n"
        "    assert 'python3-torch' in str(e), e\n"
        "else:\n"
        "    raise SystemExit('quindle.torch imported without torch')\n"
    )
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=120, env=os.environ)
    assert run.returncode == 0, run.stderr


def test_degrade_is_a_module_that_draws_a_new_take_per_call():
    x = torch.from_numpy(voice(0.5, RATE))
    d = Degrade(RATE, preset={"Hum Amount": 0.4}, seed=1)
    assert isinstance(d, torch.nn.Module) and "seed=1" in repr(d)
    outs = [d(x) for _ in range(3)]
    assert all(o.shape == x.shape and o.dtype == x.dtype for o in outs)
    assert not torch.equal(outs[0], outs[1])
    # The same seed repeats the same sequence; each call is process() with its drawn dict.
    again = Degrade(RATE, preset={"Hum Amount": 0.4}, seed=1)
    first = again.draw()
    assert np.array_equal(quindle.process(x.numpy(), RATE, **first), outs[0].numpy())
    # Inside a torchaudio-style pipeline.
    chain = torch.nn.Sequential(Degrade(RATE, seed=2), torch.nn.Identity())
    assert chain(x).shape == x.shape


def test_degrade_with_p_passes_some_waveforms_unchanged_and_batches_clip_by_clip():
    x = torch.from_numpy(voice(0.2, RATE))
    never = Degrade(RATE, p=0.0, seed=1)
    assert never(x) is x
    d = Degrade(RATE, p=0.5, seed=4, spread=0.0)
    batch = torch.stack([x] * 16)
    out = d(batch)
    kept = [torch.equal(out[i], batch[i]) for i in range(16)]
    assert 0 < sum(kept) < 16
    with pytest.raises(ValueError, match="probability"):
        Degrade(RATE, p=1.5)
    with pytest.raises(quindle.UnknownNameError):
        Degrade(RATE, input_drve=1.0)


class Clips(torch.utils.data.Dataset):
    """The same clip eight times, degraded in __getitem__."""

    def __init__(self, seed):
        self.clip = torch.from_numpy(voice(0.25, RATE, channels=0))
        self.degrade = Degrade(RATE, preset="telephone", seed=seed)

    def __len__(self):
        return 8

    def __getitem__(self, i):
        return self.degrade(self.clip)


def epoch(workers, seed, torch_seed=0):
    torch.manual_seed(torch_seed)
    loader = torch.utils.data.DataLoader(Clips(seed), batch_size=2, num_workers=workers)
    return torch.cat([b for b in loader])


# ThreadSanitizer cannot follow a fork from a threaded interpreter, which DataLoader workers are.
_FORKS = pytest.mark.skipif(
    os.environ.get("QUINDLE_SANITIZE", "").find("thread") >= 0,
    reason="DataLoader workers fork from a threaded process, which ThreadSanitizer does not support",
)


@pytest.mark.parametrize("workers", [0, pytest.param(2, marks=_FORKS)])
@pytest.mark.parametrize("seed", [None, 7])
def test_dataloader_runs_repeat_exactly_and_items_differ(workers, seed):
    first = epoch(workers, seed)
    assert torch.equal(epoch(workers, seed), first)
    # Workers draw their own sequences: no two items got the same take.
    assert len({bytes(row.numpy().tobytes()) for row in first}) == len(first)
    if workers:
        # The workers follow torch's seed, as torch recommends.
        assert not torch.equal(epoch(workers, seed, torch_seed=1), first)


class Short(torch.utils.data.Dataset):
    """count different short clips, each with its index."""

    def __init__(self, count=200):
        rng = np.random.default_rng(3)
        self.clips = torch.from_numpy(0.3 * rng.standard_normal((count, 480), np.float32))

    def __len__(self):
        return len(self.clips)

    def __getitem__(self, i):
        return self.clips[i], i


def by_index(dataset, workers, epochs=(0,), persistent=False, shuffle=False, torch_seed=0):
    """{(epoch, index): output} over whole epochs of a DataLoader."""
    torch.manual_seed(torch_seed)
    loader = torch.utils.data.DataLoader(dataset, batch_size=16, num_workers=workers,
                                         persistent_workers=persistent, shuffle=shuffle)
    out = {}
    for e in epochs:
        dataset.set_epoch(e)
        for clips, index in loader:
            out.update({(e, int(i)): c for i, c in zip(index, clips)})
    return out


def assert_same_items(got, want):
    assert got.keys() == want.keys()
    different = [k for k in want if not torch.equal(got[k], want[k])]
    assert not different, f"{len(different)} items differ, first {different[0]}"


@pytest.mark.parametrize("workers, persistent", [
    (0, False), pytest.param(2, False, marks=_FORKS), pytest.param(4, False, marks=_FORKS),
    pytest.param(4, True, marks=_FORKS)])
def test_dataset_items_come_from_seed_epoch_and_index_alone(workers, persistent):
    from quindle.torch import DegradeDataset

    ds = DegradeDataset(Short(), RATE, "telephone", p=0.8, seed=1234)
    want = by_index(ds, 0, epochs=(0, 1))
    # Other workers (persistent ones see set_epoch too), order and torch seed: the same items.
    assert_same_items(by_index(ds, workers, (0, 1), persistent, shuffle=True, torch_seed=5),
                      want)
    clean = Short().clips
    for e in (0, 1):
        kept = [i for i in range(200) if torch.equal(want[e, i], clean[i])]
        assert 10 < len(kept) < 70  # p=0.8 of 200
        assert all(ds.draw(i, e) is None for i in kept)
    assert sum(not torch.equal(want[0, i], want[1, i]) for i in range(200)) > 150


@_FORKS
def test_dataset_items_are_the_same_in_another_process_with_spawned_workers():
    from quindle.torch import DegradeDataset

    # Another interpreter, one and two spawned workers: the same bytes as here with none. (The
    # clips are numpy arrays: torch cannot hand views of one numpy buffer to spawned workers.)
    code = """if True:
        import hashlib, numpy as np, torch
        from quindle.torch import DegradeDataset
        rng = np.random.default_rng(3)
        clips = [c.copy() for c in 0.3 * rng.standard_normal((200, 480), np.float32)]
        ds = DegradeDataset(clips, 16000, "telephone", p=0.8, seed=1234)
        ds.set_epoch(1)
        for workers in (1, 2):
            loader = torch.utils.data.DataLoader(ds, batch_size=16, num_workers=workers,
                                                 multiprocessing_context="spawn")
            h = hashlib.sha256()
            for batch in loader:
                h.update(batch.numpy().tobytes())
            print(h.hexdigest())
    """
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=300, env=os.environ)
    assert run.returncode == 0, run.stderr
    ds = DegradeDataset(Short(), RATE, "telephone", p=0.8, seed=1234)
    items = by_index(ds, 0, epochs=(1,))
    want = hashlib.sha256(b"".join(items[1, i].numpy().tobytes() for i in range(200)))
    assert run.stdout.split() == [want.hexdigest()] * 2


def test_an_items_plan_is_known_before_and_replays_after():
    from quindle.torch import DegradeDataset

    ds = DegradeDataset(Short(8), RATE, "telephone", p=1.0, seed=9, spread=0.3, epoch=3)
    plan = ds.draw(5)
    assert plan == ds.draw(5, 3) and plan != ds.draw(5, 4) and plan != ds.draw(6)
    assert (plan.preset, plan.medium_rate, plan.codec) == ("telephone", 8000, "ulaw")
    out, index = ds[5]
    assert index == 5 and ds.last_plan == (5, plan)
    clip = Short(8).clips[5]
    assert torch.equal(quindle.process(clip, RATE, **plan), out)
    assert torch.equal(quindle.process(clip, RATE, **json.loads(json.dumps(dict(plan)))), out)
    # The plain transform with the same key draws the same; seed=None is drawn once and kept.
    d = Degrade(RATE, "telephone", seed=9, spread=0.3)
    assert torch.equal(d(clip, key=(3, 5)), out) and d.last_plan == plan
    assert d.draw(5, epoch=3) == plan
    free = DegradeDataset(Short(8), RATE)
    assert isinstance(free.seed, int) and free.draw(1) == free.draw(1)
    assert DegradeDataset(Short(8), d).draw(5, 3) == plan
    # Everything it holds pickles (spawned workers), a Preset object among the presets too.
    listed = Degrade(RATE, presets=[quindle.presets()["telephone"], {"Mix": 0.5}], seed=1)
    again = pickle.loads(pickle.dumps(DegradeDataset(Short(8), listed, epoch=2)))
    assert again.epoch == 2 and again.draw(4) == DegradeDataset(Short(8), listed).draw(4, 2)
    with pytest.raises(ValueError, match="give the transform a seed"):
        Degrade(RATE)(clip, key=1)
    with pytest.raises(ValueError, match="at least 0"):
        d(clip, key=(0, -1))
    with pytest.raises(TypeError, match="whole number"):
        d.draw(1.5)


def test_draw_shows_the_next_plain_call_without_consuming_it():
    x = torch.from_numpy(voice(0.2, RATE))
    d = Degrade(RATE, preset="telephone", p=0.7, seed=2)
    for _ in range(6):
        nxt = d.draw()
        assert d.draw() == nxt  # looking does not consume
        out = d(x)
        assert d.last_plan == nxt
        if nxt is None:
            assert out is x
        else:
            assert torch.equal(out, quindle.process(x, RATE, **nxt))
    batch = torch.stack([x] * 4)
    out = d(batch)
    assert len(d.last_plan) == 4
    for clip, plan in zip(out, d.last_plan):
        assert torch.equal(clip, x if plan is None else quindle.process(x, RATE, **plan))


def test_presets_with_weights_and_ranges_choose_per_example_and_replay():
    x = torch.from_numpy(voice(0.2, RATE))
    d = Degrade(RATE, presets={"telephone": 3, "walkie-talkie": 1, "default": 0}, seed=4,
                ranges={"high_cutoff": (2500, 3800)})
    plans = [d.draw(i) for i in range(400)]
    labels = [q.preset for q in plans]
    assert "default" not in labels and 0.65 < labels.count("telephone") / 400 < 0.85
    assert all(2500 <= q["High Cutoff"] <= 3800 for q in plans)
    assert {q.medium_rate for q in plans if q.preset == "telephone"} == {8000}
    batch = torch.stack([x] * 6)
    out = d(batch, key=(0, 7))
    assert len({q.preset for q in d.last_plan}) == 2  # both mediums in one batch
    for clip, plan in zip(out, d.last_plan):
        assert torch.equal(clip, quindle.process(x, RATE, **plan))
    equal = Degrade(RATE, presets=["telephone", "walkie-talkie"], seed=4)
    assert {equal.draw(i).preset for i in range(20)} == {"telephone", "walkie-talkie"}
    with pytest.raises(TypeError, match="preset= or presets="):
        Degrade(RATE, preset="telephone", presets=["telephone"])
    with pytest.raises(ValueError, match="add up to 0"):
        Degrade(RATE, presets={"telephone": 0})
    with pytest.raises(quindle.UnknownNameError):
        Degrade(RATE, presets=["telephnoe"])


def test_codecs_and_medium_rates_are_drawn_per_example_and_replay():
    x = torch.from_numpy(voice(0.2, RATE))
    d = Degrade(RATE, preset="telephone", seed=6, codecs={"ULAW": 1, "gsm": 1, "opus:8000": 1,
                                                          "none": 1},
                medium_rates=[8000, "none", 11025])
    plans = [d.draw(i) for i in range(300)]
    codecs = {q.codec for q in plans}
    assert codecs == {"ulaw", "gsm", "opus:8000", None}
    assert {q.medium_rate for q in plans} == {8000, None, 11025}
    # The draws of the values are those without the lists: the medium is drawn after them.
    plain = Degrade(RATE, preset="telephone", seed=6)
    assert all(q.values == plain.draw(i).values for i, q in enumerate(plans[:20]))
    # A plan whose medium is switched off beside a preset that has one replays as drawn.
    off = next(q for q in plans if q.codec is None and q.medium_rate is None)
    assert dict(off)["codec"] == "none" and dict(off)["medium_rate"] == "none"
    key = plans.index(off)
    out = d(x, key=key)
    assert torch.equal(out, quindle.process(x, RATE, **off))
    assert torch.equal(out, quindle.process(x, RATE, **json.loads(json.dumps(dict(off)))))
    assert not torch.equal(out, quindle.process(x, RATE, preset="telephone", **off.values,
                                                seed=off.seed))
    batch = torch.stack([x] * 6)
    out = d(batch, key=(1, 2))
    assert len({q.medium for q in d.last_plan}) > 1  # several mediums in one batch
    for clip, plan in zip(out, d.last_plan):
        assert torch.equal(clip, quindle.process(x, RATE, **plan))
    for kwargs, error, message in (
            ({"codecs": ["mp9"]}, ValueError, "codecs: codec"),
            ({"codecs": []}, ValueError, "codecs: the list is empty"),
            ({"medium_rates": [999]}, ValueError, "medium_rates: medium_rate=999"),
            ({"medium_rates": {8000: -1}}, ValueError, "medium_rates: the weight of 8000"),
            ({"codecs": "ulaw"}, TypeError, "codecs: expected a list")):
        with pytest.raises(error, match=message):
            Degrade(RATE, **kwargs)
    with pytest.raises(ValueError, match="whole number of Hz"):
        Degrade(22050.5, codecs=["ulaw"])


def test_a_call_may_give_its_own_sample_rate():
    d = Degrade(RATE, preset="telephone", seed=5)
    x = torch.from_numpy(voice(0.3, 22050))
    out = d(x, sample_rate=22050)
    assert out.shape == x.shape
    assert torch.equal(out, quindle.process(x, 22050, **d.last_plan))
    with pytest.raises(ValueError, match="above 1000 Hz"):
        d(x, sample_rate=0)


def test_a_dataset_of_mixed_rates_takes_each_items_own():
    from quindle.torch import DegradeDataset

    # torchaudio's datasets give (waveform, sample_rate, ...): the rate is read per item.
    items = [(torch.from_numpy(voice(0.2, r, seed=i)), r, f"utt{i}")
             for i, r in enumerate((16000, 22050, 8000, 44100))]
    ds = DegradeDataset(items, RATE, "telephone", seed=3, rate_at=1)
    for i, (w, r, label) in enumerate(items):
        out, rate, name = ds[i]
        assert (rate, name) == (r, label) and out.shape == w.shape
        assert torch.equal(out, quindle.process(w, r, **ds.draw(i)))
    tensor_rates = DegradeDataset([(w, torch.tensor(r)) for w, r, _ in items], RATE, seed=3,
                                  rate_at=1)
    assert torch.equal(tensor_rates[1][0], quindle.process(items[1][0], 22050,
                                                          **tensor_rates.draw(1)))
    for dataset, rate_at, message in (([items[0][0]], 1, "a waveform alone"),
                                      (items, 5, "no sample rate at rate_at=5"),
                                      ([(items[0][0], 0)], 1, "above 1000 Hz")):
        with pytest.raises(ValueError, match=message):
            DegradeDataset(dataset, RATE, seed=1, rate_at=rate_at)[0]
    with pytest.raises(ValueError, match="is the waveform"):
        DegradeDataset(items, RATE, rate_at=0)


class Mixed(torch.utils.data.Dataset):
    """Items of other lengths, channels, types and rates: (waveform, rate, index)."""

    def __init__(self, count, rates=(RATE,)):
        self.items = []
        for i in range(count):
            rate = rates[i % len(rates)]
            x = voice((0.15, 0.2)[i % 2], rate, channels=(0, 2, 1)[i % 3], seed=i)
            if i % 4 == 1:
                x = torch.from_numpy(x)
            elif i % 4 == 2:
                x = torch.from_numpy((x * 20000).astype(np.int16))
            self.items.append((x, rate, i))

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


def assert_same_item(got, want):
    assert type(got) is type(want) and len(got) == len(want) and got[1:] == want[1:]
    assert type(got[0]) is type(want[0]) and got[0].dtype == want[0].dtype
    assert np.asarray(got[0]).tobytes() == np.asarray(want[0]).tobytes()


# arguments, rates of the items, whether the engine renders some of them
@pytest.mark.parametrize("kwargs, rates, engine", [
    (dict(p=0.8), (RATE,), True),
    (dict(preset="telephone", codecs=["ulaw", "none"], workers=2), (RATE,), True),
    (dict(p=0.9, rate_at=1), (RATE, 22050), True),
    (dict(preset="telephone"), (RATE,), False),  # through a medium one worker goes clip by clip
])
@pytest.mark.filterwarnings("ignore::quindle.ClipWarning", "ignore::quindle.MediumWarning")
def test_a_dataloader_batch_is_its_items_one_by_one(monkeypatch, kwargs, rates, engine):
    from quindle import _engine
    from quindle.torch import DegradeDataset

    runs = []
    run = _engine.Engine.run
    monkeypatch.setattr(_engine.Engine, "run", lambda self, t: (runs.append(len(t)),
                                                                 run(self, t)))
    ds = DegradeDataset(Mixed(40, rates), RATE, seed=21, spread=0.4, **kwargs)
    ds.set_epoch(2)
    indices = [int(i) for i in np.random.default_rng(1).permutation(40)[:36]]
    batched = ds.__getitems__(indices)
    assert bool(runs) == engine
    assert ds.last_plan == (indices[-1], ds.draw(indices[-1]))
    runs.clear()
    for i, got in zip(indices, batched):
        assert_same_item(got, ds[i])
    assert not runs
    # The DataLoader asks for its batches so.
    loader = torch.utils.data.DataLoader(ds, batch_size=12, collate_fn=list)
    assert [item[2] for b in loader for item in b] == list(range(40))
    assert bool(runs) == engine
