"""Shared helpers of the LV2 bundle tests: the bundle's ports, preset files, WAV files and the
module itself driven through ctypes (the reference every host's output must equal)."""
import ctypes
import os
import re
import subprocess
import sys

import numpy as np
import soundfile as sf

# The shared table of preset cases (common/) and the Python binding's preset reader (python/),
# from this source tree.
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path[:0] = [os.path.join(ROOT, "common"), os.path.join(ROOT, "python")]

URI = "urn:quindle:quindle"
MONO_URI = "urn:quindle:quindle-mono"
LINE_URI = "urn:quindle:quindle-line"
# The line variant's own ports after the seed: the channel after the effect, and its latency.
LINE_PORTS = ("medium_rate", "codec", "opus_bitrate", "line", "latency")
LINE_CODECS = ("none", "ulaw", "alaw", "gsm", "opus")
LINE_BANDS = ("none", "dc", "telephone")
LIBRARY = "libquindle-seeded.so"  # the bundle's copy of the module
MODULE_BLOCK = 512  # the largest block the plugin announces to tesk_mod_init
# The seed ports after the module's controls: (symbol, maximum, lowest bit of the seed).
SEEDS = (("seed", 16777215, 0), ("seed_middle", 16777215, 24), ("seed_high", 65535, 48))


def seed_ports(seed):
    """A 64-bit seed as the values of the three seed ports, symbol -> value."""
    return {symbol: (seed >> shift) & top for symbol, top, shift in SEEDS}


def fail(message):
    print(f"FAIL: {message}", file=sys.stderr)
    sys.exit(1)


def lv2_env(lv2_dir):
    env = dict(os.environ)
    # The build's folder of bundles alone, so a bundle installed elsewhere cannot stand in.
    env["LV2_PATH"] = os.path.abspath(lv2_dir)  # lilv wants absolute
    return env


def run(cmd, env=None, check=True):
    res = subprocess.run(cmd, env=env, capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if check and res.returncode != 0:
        fail(f"{' '.join(cmd)} exited with {res.returncode}:\n{res.stdout}{res.stderr}")
    return res


class ParamInfo(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char * 32), ("min", ctypes.c_float), ("max", ctypes.c_float),
                ("default", ctypes.c_float)]


class Module:
    """The library, loaded once in this process (one copy is one instance)."""

    def __init__(self, path):
        self.path = path
        self.lib = ctypes.CDLL(path)
        self.lib.tesk_mod_init.argtypes = [ctypes.c_double, ctypes.c_int32]
        self.lib.tesk_mod_init.restype = ctypes.c_int32
        self.lib.tesk_mod_process.argtypes = [ctypes.c_void_p, ctypes.c_int32]
        self.lib.tesk_mod_set_param.argtypes = [ctypes.c_int32, ctypes.c_float]
        self.lib.tesk_mod_get_param_info.argtypes = [ctypes.c_int32, ctypes.POINTER(ParamInfo)]
        self.lib.tesk_mod_set_seed.argtypes = [ctypes.c_uint64]
        self.params = []
        for i in range(self.lib.tesk_mod_get_param_count()):
            p = ParamInfo()
            self.lib.tesk_mod_get_param_info(i, ctypes.byref(p))
            self.params.append((p.name.decode(), p.min, p.max, p.default))
        self.index = {p[0]: i for i, p in enumerate(self.params)}

    def render(self, frames, rate, values, seed=0):
        """frames: (n, 2) float32 (or (n, 1): mono, as the CLI renders it: both channels, then
        their average); values: display name -> float. One block, like the CLI's whole-file run;
        the output does not depend on how the frames are cut into blocks."""
        if frames.shape[1] == 1:
            both = self.render(np.repeat(frames, 2, axis=1), rate, values, seed)
            return (np.float32(0.5) * (both[:, :1] + both[:, 1:])).astype(np.float32)
        if self.lib.tesk_mod_init(float(rate), MODULE_BLOCK) != 1:
            fail("tesk_mod_init failed")
        self.lib.tesk_mod_set_seed(seed)
        for name, v in values.items():
            self.lib.tesk_mod_set_param(self.index[name], float(v))
        out = np.ascontiguousarray(frames, dtype=np.float32).copy()
        self.lib.tesk_mod_process(ctypes.c_void_p(out.ctypes.data), len(out))
        self.lib.tesk_mod_shutdown()
        return out


def bundle_ports(bundle):
    """Display name -> symbol for the module's control ports (not the seed's), read from
    quindle.ttl through serdi; both plugins of the bundle share them."""
    res = run(["serdi", "-i", "turtle", "-o", "ntriples", os.path.join(bundle, "quindle.ttl")])
    node, control = {}, set()
    for line in res.stdout.splitlines():
        m = re.match(r'(\S+) <http://lv2plug.in/ns/lv2core#(symbol|name)> "(.*)" \.$', line)
        if m:
            node.setdefault(m.group(1), {})[m.group(2)] = m.group(3)
        elif line.endswith("<http://lv2plug.in/ns/lv2core#ControlPort> ."):
            control.add(line.split()[0])
    skip = {s[0] for s in SEEDS} | set(LINE_PORTS)
    return {node[n]["name"]: node[n]["symbol"] for n in control if node[n]["symbol"] not in skip}


def read_preset(path, module):
    """A preset file as every Quindle tool reads it, through the Python binding's reader (the
    shared table of cases, common/preset_cases.tsv, holds it to the CLI's and the generator's):
    .params the listed values, clamped, by display name; .host the @ settings, which the CLI
    applies after the module and the plugin does not; .description. Fails on a bad file."""
    # The binding reads the parameter table from the library it loads: the bundle's copy.
    os.environ["QUINDLE_LIBRARY"] = module.path
    from quindle import _presets

    try:
        return _presets.parse(path, warn=False)
    except ValueError as e:
        fail(str(e))


def preset_label(path):
    """The label the bundle gives a preset: its file's stem, as the CLI names it."""
    return os.path.basename(path)[: -len(".preset")]


def test_signal(rate, seconds=1.5, seed=1, channels=2):
    """Two voices of partials with a syllable envelope, a near-silent stretch for the gate, a
    loud one for the clipper, and a little noise."""
    n = int(rate * seconds)
    t = np.arange(n) / rate
    rng = np.random.default_rng(seed)
    env = 0.5 + 0.5 * np.sin(2 * np.pi * 3.1 * t)
    level = np.where((t > 0.4) & (t < 0.55), 0.002, np.where((t > 0.9) & (t < 1.0), 1.8, 0.6))
    chans = []
    for c, f0 in enumerate((140.0, 190.0)):
        v = sum(np.sin(2 * np.pi * f0 * h * t + c) / h for h in range(1, 7))
        chans.append(level * env * v * 0.4 + 0.025 * rng.standard_normal(n))
    return np.stack(chans[:channels], axis=1).astype(np.float32)


def write_wav(path, frames, rate):
    sf.write(path, frames, rate, subtype="FLOAT")


def read_wav(path):
    data, rate = sf.read(path, dtype="float32", always_2d=True)
    return data, rate


def same_bits(got, want, what):
    """None when equal bit for bit, else a one-line description of the first difference."""
    if got.shape != want.shape:
        return f"{what}: shape {got.shape}, expected {want.shape}"
    diff = np.nonzero(got.view(np.uint32) != want.view(np.uint32))
    if len(diff[0]) == 0:
        return None
    f, c = diff[0][0], diff[1][0]
    return (f"{what}: {len(diff[0])} samples differ, first at frame {f} channel {c}: "
            f"{got[f, c]!r} instead of {want[f, c]!r}")


def number(v):
    """Nine significant digits: reads back as the same float32 through float or double."""
    return "%.9g" % float(np.float32(v))
