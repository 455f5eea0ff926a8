"""Shared fixtures: test signals, bit-exact comparison, and a direct reference host."""

import ctypes
import os

import numpy as np
import pytest

import quindle


def assert_bits_equal(got, want):
    """Equal to the bit (so -0.0 differs from 0.0 and NaN patterns count), same shape."""
    got, want = np.asarray(got), np.asarray(want)
    assert got.dtype == np.float32 and want.dtype == np.float32
    assert got.shape == want.shape
    diff = np.flatnonzero(got.view(np.uint32) != want.view(np.uint32))
    assert diff.size == 0, (
        f"{diff.size} of {got.size} samples differ, first at flat index {diff[0]}: "
        f"{got.flat[diff[0]]!r} != {want.flat[diff[0]]!r}"
    )


def voice(seconds, sample_rate, channels=2, seed=0):
    """A speech-like test signal: voiced bursts with harmonics, noise, and silent gaps.

    channels=0 gives a 1-D mono array.
    """
    rng = np.random.default_rng(seed)
    n = int(seconds * sample_rate)
    t = np.arange(n) / sample_rate
    pitch = 110 + 40 * np.sin(2 * np.pi * 0.7 * t)
    phase = 2 * np.pi * np.cumsum(pitch) / sample_rate
    tone = sum(np.sin(k * phase) / k for k in range(1, 8))
    syllables = np.clip(np.sin(2 * np.pi * 3.1 * t), 0, None) ** 2
    gaps = (np.floor(t / 0.37) % 4 != 3).astype(float)
    mono = 0.3 * tone * syllables * gaps + 0.02 * rng.standard_normal(n)
    if channels == 0:
        return mono.astype(np.float32)
    chans = [mono, 0.8 * np.roll(mono, 7) + 0.01 * rng.standard_normal(n)][:channels]
    return np.stack(chans).astype(np.float32)


def plain_library():
    """libquindle.so: the fixed-seed library, which the binding's unseeded output must equal."""
    path = os.environ.get("QUINDLE_PLAIN_LIBRARY")
    if not path:
        lib = os.environ.get("QUINDLE_LIBRARY")
        if not lib:
            pytest.fail("QUINDLE_LIBRARY is not set: run the tests through ctest, or set it to "
                        "the built libquindle-seeded.so")
        path = os.path.join(os.path.dirname(lib), "libquindle.so")
    if not os.path.isfile(path):
        pytest.fail(f"{path} does not exist: build the library, or set QUINDLE_PLAIN_LIBRARY")
    return path


class Direct:
    """The smallest host: libquindle.so loaded plainly (one copy), initialised with the block
    size every Quindle host announces (512), parameters set by index from the module's own
    table, the whole run processed in one call."""

    class _Info(ctypes.Structure):
        _fields_ = [("name", ctypes.c_char * 32), ("min", ctypes.c_float),
                    ("max", ctypes.c_float), ("def", ctypes.c_float)]

    def __init__(self, path):
        lib = ctypes.CDLL(path)
        lib.tesk_mod_init.argtypes = [ctypes.c_double, ctypes.c_int32]
        lib.tesk_mod_set_param.argtypes = [ctypes.c_int32, ctypes.c_float]
        lib.tesk_mod_process.argtypes = [ctypes.c_void_p, ctypes.c_int32]
        self.lib = lib
        self.index = {}
        for i in range(lib.tesk_mod_get_param_count()):
            info = self._Info()
            lib.tesk_mod_get_param_info(i, ctypes.byref(info))
            self.index[info.name.decode()] = i

    def render(self, audio, sample_rate, params=None):
        """(2, n) stereo in, (2, n) out; 1-D mono in, 1-D 0.5 * (L + R) out."""
        assert self.lib.tesk_mod_init(sample_rate, 512) == 1
        for name, value in (params or {}).items():
            self.lib.tesk_mod_set_param(self.index[name], value)
        mono = audio.ndim == 1
        frames = np.empty((audio.shape[-1], 2), np.float32)
        frames[:, 0] = audio if mono else audio[0]
        frames[:, 1] = audio if mono else audio[1]
        self.lib.tesk_mod_process(frames.ctypes.data, len(frames))
        if mono:
            return np.float32(0.5) * (frames[:, 0] + frames[:, 1])
        return np.ascontiguousarray(frames.T)


@pytest.fixture(scope="session")
def direct():
    return Direct(plain_library())


@pytest.fixture(scope="session")
def busy_params():
    """Every parameter away from its default, drawn reproducibly, with events frequent enough
    that bursts, dropouts and pops happen within a second."""
    p = quindle.random_params(seed=20240611, spread=0.5)
    del p["seed"]  # the fixed noise sequence, so that libquindle.so gives the same
    p.update({"Static Density": 25.0, "Connection Amount": 0.6, "Connection Rate": 12.0,
              "Pop Amount": 0.7, "Pop Rate": 6.0, "Clock Jitter": 0.6, "Sample Hold": 3.0,
              "Mix": 0.9})
    return p
