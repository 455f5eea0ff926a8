#!/usr/bin/python3
"""Writes the seed corpus (fuzz/corpus/): typical host sessions as programs for the harness.

Run it after changing the program format in harness.cpp; the files are committed.
"""
import os
import struct
import sys

# Parameter indices, as in the header's table order.
P = {name: i for i, name in enumerate(
    "drive hardness honk_freq honk_amount honk_res high_cut low_cut self_noise hum_freq hum_amount "
    "agc_amount agc_speed static_density static_intensity static_length conn_amount conn_rate "
    "conn_length pop_amount pop_rate pop_boom clock_jitter bits sample_hold gate_threshold "
    "gate_chatter mono mix output_gain".split())}

# Caller FP modes (index into the harness's table): default, FTZ+DAZ, round down, round up,
# toward zero, all of these, exceptions unmasked.
FP_DEFAULT, FP_FTZ, FP_DOWN, FP_UP, FP_ZERO, FP_ALL, FP_UNMASKED = range(7)


def init(rate, block):
    return bytes([0x00, 0xE0]) + struct.pack("<d", rate) + bytes([0xF0]) + struct.pack("<i", block)


def shutdown():
    return bytes([0x02])


def set_param(index, value):
    if 0 <= index < 29:
        idx = bytes([index])
    else:
        idx = bytes([0xE4]) + struct.pack("<i", index)
    return bytes([0x03]) + idx + bytes([0xC0]) + struct.pack("<f", value)


def set_all(mask, mode):
    return bytes([0x04]) + struct.pack("<I", mask) + bytes([mode])


def get_param(index):
    idx = bytes([index]) if 0 <= index < 29 else bytes([0xE4]) + struct.pack("<i", index)
    return bytes([0x05]) + idx


def get_param_info(index, null=False):
    idx = bytes([index]) if 0 <= index < 29 else bytes([0xE4]) + struct.pack("<i", index)
    return bytes([0x06]) + idx + bytes([1 if null else 0])


def info():
    return bytes([0x07])


AMP = {1e-40: 0, 1e-30: 1, 1e-6: 2, 0.01: 3, 0.3: 4, 1.0: 5, 3.0: 6, 100.0: 7, 1000.0: 8}


def count_bytes(frames):
    """The harness's count selector for a block of `frames` frames."""
    if 1 <= frames <= 256:
        return bytes([3, frames - 1])
    if frames <= 8192:
        return bytes([6]) + struct.pack("<H", frames - 1)
    return bytes([7]) + struct.pack("<H", frames - 1)


def voice(frames, amp=0.3, pitch=40, seed=1, fp=FP_DEFAULT):
    return (bytes([0x08]) + count_bytes(frames) + bytes([fp, 4, AMP[amp], pitch]) +
            struct.pack("<I", seed))


def noise(frames, amp=1.0, seed=1, fp=FP_DEFAULT):
    return bytes([0x08]) + count_bytes(frames) + bytes([fp, 2, AMP[amp]]) + struct.pack("<I", seed)


def raw_bits(frames, words, fp=FP_DEFAULT):
    return (bytes([0x08]) + count_bytes(frames) + bytes([fp, 0, len(words) - 1]) +
            b"".join(struct.pack("<I", w) for w in words))


def specials(frames, picks, fp=FP_DEFAULT):
    return bytes([0x08]) + count_bytes(frames) + bytes([fp, 1, len(picks) - 1] + picks)


def process_null(count):
    return bytes([0x08, 0]) + struct.pack("<i", count) + bytes([0])


def process_zero():
    return bytes([0x08, 1, 0, 5, 0])


def process_negative(n):
    return bytes([0x08, 2]) + struct.pack("<H", n) + bytes([0, 5, 0])


BUSIEST = [(P["static_density"], 40.0), (P["conn_amount"], 0.5), (P["conn_rate"], 20.0),
           (P["pop_amount"], 1.0), (P["pop_rate"], 10.0), (P["clock_jitter"], 1.0),
           (P["sample_hold"], 3.0), (P["bits"], 6.0), (P["gate_chatter"], 1.0)]

SESSIONS = {
    "default_48k": init(48000.0, 512) + b"".join(voice(512, seed=s) for s in range(16)) +
    shutdown(),
    "busiest_48k": init(48000.0, 512) + b"".join(set_param(i, v) for i, v in BUSIEST) +
    b"".join(voice(512, amp=1.0, seed=s) for s in range(24)) +
    b"".join(voice(4096, amp=1000.0, seed=s) for s in range(4)) + shutdown(),
    "automation_44k1": init(44100.0, 256) + b"".join(
        set_param(P[name], v) + voice(256, seed=k) + get_param(P[name])
        for k, (name, v) in enumerate([("drive", 4.0), ("honk_freq", 5000.0), ("mix", 0.3),
                                       ("hum_amount", 1.0), ("bits", 1.0), ("sample_hold", 8.0),
                                       ("output_gain", 2.0), ("low_cut", 800.0),
                                       ("high_cut", 1000.0), ("agc_speed", 10.0)])) + shutdown(),
    "reinit_rates": init(44100.0, 128) + voice(128) + init(96000.0, 1024) + voice(1024) +
    init(192000.0, 8192) + voice(8192, amp=1.0) + init(8000.0, 1) + voice(1) + voice(7) +
    voice(4000) + shutdown(),
    "host_mistakes": process_zero() + voice(64) + process_null(64) + set_param(-1, 1.0) +
    set_param(29, 1.0) + get_param(-1) + get_param(29) + get_param(0x7FFFFFFF) +
    get_param_info(3, null=True) + get_param_info(-5) + get_param_info(29) + info() +
    init(48000.0, 512) + process_zero() + process_negative(1) + process_negative(0) +
    process_null(-3) + process_null(0x7FFFFFFF) + voice(512) + shutdown() + voice(512) +
    shutdown() + shutdown(),
    "nan_poison": init(48000.0, 512) + voice(512) +
    specials(64, [22, 20, 4]) + voice(512) + init(48000.0, 512) + voice(512) + shutdown(),
    "odd_rates": init(1000.5, 1) + voice(200) + init(0.0, 0) + voice(300) +
    init(float("nan"), -1) + voice(300) + init(1e12, 512) + voice(100) + init(1000.0, 512) +
    voice(512) + init(768000.0, 512) + b"".join(set_param(i, v) for i, v in BUSIEST) +
    voice(8192, amp=1.0) + init(1e8, 512) + voice(4096) + shutdown(),
    "fp_modes": init(48000.0, 512) + b"".join(
        voice(512, fp=m, seed=m) for m in (FP_FTZ, FP_DOWN, FP_UP, FP_ZERO, FP_ALL,
                                           FP_UNMASKED, FP_DEFAULT)) +
    specials(256, [2, 3, 4, 5], fp=FP_FTZ) + shutdown(),
    "special_inputs": init(48000.0, 512) + specials(512, [2, 3, 4, 5, 6, 7]) +
    specials(256, [14, 15, 16, 17]) + specials(256, [18, 19]) + voice(512) +
    raw_bits(128, [0x3F800000, 0x00000001, 0xBF7FFFFF]) + specials(64, [20, 21]) +
    shutdown(),
    "extreme_params": init(48000.0, 512) + set_all(0xFFFFFFFF, 0) + noise(4096, 1000.0) +
    set_all(0, 0) + noise(4096, 1000.0) + set_all(0x12345678, 3) + voice(4096, 1.0) +
    set_all(0xAAAAAAAA, 1) + voice(4096, 1.0) + set_param(P["drive"], float("inf")) +
    set_param(P["mix"], float("nan")) + set_param(P["bits"], -float("inf")) +
    set_param(P["honk_freq"], 1e-45) + voice(1024, 1000.0) + get_param(P["drive"]) +
    get_param(P["mix"]) + get_param(P["bits"]) + get_param(P["honk_freq"]) +
    set_param(P["low_cut"], -0.0) + set_param(P["hum_amount"], -0.0) + get_param(P["hum_amount"]) +
    voice(512, 1e-40) + shutdown(),
    "params_before_init": set_param(P["drive"], 3.0) + get_param(P["drive"]) + voice(64) +
    init(48000.0, 512) + get_param(P["drive"]) + b"".join(get_param_info(i) for i in range(29)) +
    voice(512) + shutdown() + get_param(P["drive"]) + set_param(P["drive"], 2.0) +
    get_param(P["drive"]) + init(48000.0, 64) + voice(200) + shutdown(),
    "far_above_audio": init(2.5e8, 512) + set_param(P["static_density"], 0.0) +
    set_param(P["pop_rate"], 0.0) + voice(4096, amp=1.0) + init(1e9, 512) + voice(64) +
    shutdown(),
    "long_blocks": init(48000.0, 64) + b"".join(set_param(i, v) for i, v in BUSIEST) +
    voice(65536, amp=1.0) + voice(65536, amp=1.0, seed=9) + shutdown(),
}


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    os.makedirs(out, exist_ok=True)
    for name, data in SESSIONS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    print(f"wrote {len(SESSIONS)} sessions to {out}", file=sys.stderr)


if __name__ == "__main__":
    main()
