#!/usr/bin/python3
"""The line variant in a real host (lv2file) against `quindle render` with the same preset or
medium options: shifted by the latency the plugin reports, its output must equal the CLI's bit
for bit, for every block size. The latency is read from the plugin's lv2:latency port through a
few lines of ctypes host (instantiate, connect, activate, one run).

usage: line_compare.py LV2_DIR WORKDIR PRESETS_DIR CLI
"""
import ctypes
import os
import sys

from lv2common import (LINE_BANDS, LINE_CODECS, LINE_URI, fail, lv2_env, read_wav, run,
                       same_bits, test_signal, write_wav)

# The line variant's port indices: mono audio, 29 parameters, 3 seed ports, then these.
FIRST_MEDIUM = 2 + 29 + 3
LATENCY = FIRST_MEDIUM + 4


class Descriptor(ctypes.Structure):
    _fields_ = [("URI", ctypes.c_char_p), ("instantiate", ctypes.c_void_p),
                ("connect_port", ctypes.c_void_p), ("activate", ctypes.c_void_p),
                ("run", ctypes.c_void_p), ("deactivate", ctypes.c_void_p),
                ("cleanup", ctypes.c_void_p), ("extension_data", ctypes.c_void_p)]


def reported_latency(bundle, rate, medium):
    """The latency port after activation and one run, for medium port values [4]."""
    lib = ctypes.CDLL(os.path.join(bundle, "quindle_lv2.so"))
    lib.lv2_descriptor.restype = ctypes.POINTER(Descriptor)
    d = None
    for i in range(8):
        p = lib.lv2_descriptor(i)
        if not p:
            break
        if p.contents.URI.decode() == LINE_URI:
            d = p.contents
    if d is None:
        fail(f"quindle_lv2.so has no {LINE_URI}")
    inst_t = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p, ctypes.c_double,
                              ctypes.c_char_p, ctypes.c_void_p)
    conn_t = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_uint32, ctypes.c_void_p)
    h_t = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
    run_t = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_uint32)
    h = inst_t(d.instantiate)(ctypes.addressof(d), rate, (bundle + "/").encode(), None)
    if not h:
        fail("the line variant did not instantiate")
    ports = (ctypes.c_float * 4)(*medium)
    latency = ctypes.c_float(-1)
    audio_in, audio_out = (ctypes.c_float * 64)(), (ctypes.c_float * 64)()
    conn = conn_t(d.connect_port)
    conn(h, 0, audio_in)
    conn(h, 1, audio_out)
    for k in range(4):
        conn(h, FIRST_MEDIUM + k, ctypes.byref(ports, 4 * k))
    conn(h, LATENCY, ctypes.byref(latency))
    h_t(d.activate)(h)
    run_t(d.run)(h, 64)
    h_t(d.deactivate)(h)
    h_t(d.cleanup)(h)
    return int(latency.value)


def medium_ports(rate, codec, line):
    name, _, bitrate = (codec or "none").partition(":")
    return [float(rate), float(LINE_CODECS.index(name)), float(bitrate or 16000),
            float(LINE_BANDS.index(line or "none"))]


def main():
    lv2_dir, work, presets_dir, cli = sys.argv[1:5]
    os.makedirs(work, exist_ok=True)
    bundle = os.path.join(os.path.abspath(lv2_dir), "quindle.lv2")
    env = lv2_env(lv2_dir)
    rate = 48000
    src = os.path.join(work, "in.wav")
    write_wav(src, test_signal(rate, seconds=4.0, channels=1), rate)
    # soxr's delay creeps up over a long stream: the latency's margin must hold at length too.
    long_src = os.path.join(work, "long.wav")
    write_wav(long_src, test_signal(rate, seconds=120.0, seed=5, channels=1), rate)
    # (name, lv2file arguments, CLI arguments, medium ports[, input])
    cases = [("telephone_120s", ["-P", "telephone"], ["--preset", "telephone"],
              medium_ports(8000, "ulaw", "telephone"), long_src)]
    for preset, medium in (("telephone", (8000, "ulaw", "telephone")),
                           ("walkie-talkie", (6000, None, "telephone")),
                           ("am-radio", (10000, None, None)),
                           ("bad-video-call", (16000, "opus:12000", None)),
                           ("cheap-headset", (16000, None, None))):
        if not os.path.exists(os.path.join(presets_dir, preset + ".preset")):
            fail(f"no preset {preset} in {presets_dir}")
        for block in ("512", "37", "4096"):
            cases.append((f"{preset}_b{block}", ["-P", preset, "-b", block],
                          ["--preset", preset], medium_ports(*medium)))
    # Each codec alone at the host's rate (GSM and Opus run at their own rates inside).
    for codec in ("ulaw", "alaw", "gsm", "opus:24000"):
        name, _, bitrate = codec.partition(":")
        args = ["-p", f"codec:{LINE_CODECS.index(name)}", "-b", "300"]
        if bitrate:
            args += ["-p", f"opus_bitrate:{bitrate}"]
        cases.append((f"codec_{name}", args, ["--codec", codec], medium_ports(0, codec, None)))
    cases.append(("line_dc_rate_8000", ["-p", "line:1", "-p", "medium_rate:8000"],
                  ["--line", "dc", "--medium-rate", "8000"], medium_ports(8000, None, "dc")))
    failures = 0
    for name, plugin_args, cli_args, medium, *source in cases:
        src_file = source[0] if source else src
        latency = reported_latency(bundle, rate, medium)
        got_path = os.path.join(work, name + ".plugin.wav")
        run(["lv2file", "--ignore-clipping", "-i", src_file, "-o", got_path] + plugin_args +
            [LINE_URI], env=env)
        out_dir = os.path.join(work, name + ".cli")
        run([cli, "render", src_file, "-o", out_dir, "--format", "float", "-q", "-f"] + cli_args)
        got, _ = read_wav(got_path)
        stem = os.path.splitext(os.path.basename(src_file))[0]
        want, _ = read_wav(os.path.join(out_dir, stem + ".wav"))
        if latency <= 0 and medium != medium_ports(0, None, None):
            fail(f"{name}: the plugin reports a latency of {latency}")
        head = got[:latency]
        problem = None
        if head.any():
            problem = f"{name}: the first {latency} frames (the latency) are not silence"
        else:
            problem = same_bits(got[latency:], want[: len(want) - latency], name)
        if problem:
            print("FAIL", problem)
            failures += 1
        else:
            print(f"ok   {name}: latency {latency} frames, {len(got) - latency} frames equal")
    if failures:
        fail(f"{failures} of {len(cases)} cases differ")


if __name__ == "__main__":
    main()
