"""Effects share nothing: not in threads, not across interleaved calls, not across processes."""

import multiprocessing
import os
import pickle
import signal
import threading
import time
import traceback
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor

import numpy as np
import pytest
from conftest import assert_bits_equal, voice

import quindle
from quindle import _library, _medium, _presets


def settings(count):
    return [quindle.random_params(seed=[11, i], spread=0.6) for i in range(count)]


def test_two_effects_in_two_threads_equal_one_after_the_other():
    x = voice(3.0, 16000)
    a, b = settings(2)
    sequential = [quindle.process(x, 16000, **a), quindle.process(x, 16000, **b)]
    effects = [quindle.Effect(16000, **a), quindle.Effect(16000, **b)]
    start = threading.Barrier(2)
    results = [None, None]

    def run(i):
        start.wait()
        # Many small calls so that the two threads really interleave.
        results[i] = np.concatenate(
            [effects[i].process(x[:, s:s + 700]) for s in range(0, x.shape[1], 700)], axis=1)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for got, want in zip(results, sequential):
        assert_bits_equal(got, want)


def test_many_effects_in_a_thread_pool_with_the_same_settings_agree():
    # Same settings everywhere: any sharing of state between copies would break the equality.
    x = voice(1.0, 16000)
    (p,) = settings(1)
    want = quindle.process(x, 16000, **p)
    with ThreadPoolExecutor(8) as pool:
        outs = list(pool.map(lambda _: quindle.process(x, 16000, **p), range(24)))
    for got in outs:
        assert_bits_equal(got, want)


def test_interleaved_calls_on_two_effects_keep_separate_state():
    x = voice(1.0, 16000)
    a, b = settings(2)
    fa, fb = quindle.Effect(16000, **a), quindle.Effect(16000, **b)
    half = x.shape[1] // 2
    first = fa.process(x[:, :half])
    other = fb.process(x)  # runs a whole file through another instance in between
    rest = fa.process(x[:, half:])
    assert_bits_equal(np.concatenate([first, rest], axis=1), quindle.process(x, 16000, **a))
    assert_bits_equal(other, quindle.process(x, 16000, **b))


def test_a_closed_effects_copy_is_reused_fresh():
    x = voice(0.5, 16000)
    (p,) = settings(1)
    want = quindle.process(x, 16000, **p)
    dirty = quindle.Effect(16000, **p)
    dirty.process(x)
    dirty.close()  # its copy, with state, goes back to the pool
    assert_bits_equal(quindle.Effect(16000, **p).process(x), want)


def test_setting_parameters_from_another_thread_while_processing_is_safe():
    x = voice(2.0, 16000)
    fx = quindle.Effect(16000, max_block=128)
    stop = threading.Event()

    def twiddle():
        rng = np.random.default_rng(0)
        while not stop.is_set():
            fx.set(input_drive=float(rng.uniform(0, 4)), mix=float(rng.uniform(0, 1)))
            time.sleep(0.0002)

    t = threading.Thread(target=twiddle)
    t.start()
    try:
        out = fx.process(x)
    finally:
        stop.set()
        t.join()
    assert np.isfinite(out).all() and np.abs(out).max() <= 4


def test_one_effect_used_from_two_threads_serialises_its_calls():
    # Calls on one Effect never overlap (the module is not re-entrant); the state stays valid,
    # so a reset afterwards gives the single-threaded result.
    x = voice(0.5, 16000)
    fx = quindle.Effect(16000)
    with ThreadPoolExecutor(4) as pool:
        list(pool.map(lambda _: fx.process(x), range(8)))
    fx.reset()
    assert_bits_equal(fx.process(x), quindle.process(x, 16000))


def test_spawned_processes_give_the_same_results():
    x = voice(1.0, 16000)
    sets = settings(3)
    context = multiprocessing.get_context("spawn")
    with ProcessPoolExecutor(2, mp_context=context) as pool:
        futures = [pool.submit(quindle.process, x, 16000, **p) for p in sets]
        outs = [f.result(timeout=120) for f in futures]
    for got, p in zip(outs, sets):
        assert_bits_equal(got, quindle.process(x, 16000, **p))


def test_a_forked_child_continues_the_stream_like_the_parent():
    x = voice(1.0, 16000)
    (p,) = settings(1)
    fx = quindle.Effect(16000, **p)
    half = x.shape[1] // 2
    fx.process(x[:, :half])
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # child: finish the stream and send it back
        code = 1
        try:
            os.close(read)
            data = fx.process(x[:, half:]).tobytes()
            with os.fdopen(write, "wb") as w:
                w.write(data)
            code = 0
        finally:
            os._exit(code)
    os.close(write)
    with os.fdopen(read, "rb") as r:
        child = np.frombuffer(r.read(), np.float32).reshape(2, -1)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert_bits_equal(child, fx.process(x[:, half:]))


@pytest.mark.skipif("thread" in os.environ.get("QUINDLE_SANITIZE", ""),
                    reason="ThreadSanitizer does not support a fork from a threaded process")
@pytest.mark.parametrize("held", ["library pool", "medium library", "preset cache", "effect"])
def test_a_fork_while_another_thread_holds_a_lock_leaves_the_child_working(held, tmp_path):
    preset = tmp_path / "p.preset"
    preset.write_text("# half\nMix = 0.5\n")
    x = voice(0.1, 16000)
    fx = quindle.Effect(16000)
    quindle.process(x, 16000, preset=preset, medium_rate=8000)  # all loaded and cached already
    lock, work = {
        "library pool": (_library._lock, lambda: quindle.Effect(16000).process(x)),
        "medium library": (_medium._lock, lambda: quindle.process(x, 16000, medium_rate=8000)),
        "preset cache": (_presets._cache_lock, lambda: quindle.process(x, 16000, preset=preset)),
        "effect": (fx._lock, lambda: fx.process(x)),
    }[held]
    taken, done = threading.Event(), threading.Event()

    def hold():
        with lock:
            taken.set()
            done.wait()

    holder = threading.Thread(target=hold)
    holder.start()
    taken.wait()
    try:
        pid = os.fork()
        if pid == 0:  # child: the holding thread is gone, its lock must not be
            code = 1
            try:
                signal.alarm(10)  # a deadlocked child dies instead of hanging the suite
                work()
                code = 0
            except BaseException:
                traceback.print_exc()
            finally:
                os._exit(code)
    finally:
        done.set()
        holder.join()
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, f"the child failed with {held} held"


def test_an_effect_cannot_be_pickled_but_its_values_can():
    fx = quindle.Effect(16000, mix=0.5)
    with pytest.raises(TypeError, match="send effect.values"):
        pickle.dumps(fx)
    assert pickle.loads(pickle.dumps(fx.values)) == fx.values
