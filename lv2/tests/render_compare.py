#!/usr/bin/python3
"""A real LV2 host renders float WAVs through the plugin; its output must equal the reference
sample for sample: the module driven directly (ctypes) or the `quindle render` CLI.

usage: render_compare.py HOST REFERENCE LV2_DIR WORKDIR PRESETS_DIR [CLI]
  HOST       lv2file | ffmpeg
  REFERENCE  module | cli
"""
import glob
import os
import sys

from lv2common import (LIBRARY, MONO_URI, URI, Module, bundle_ports, fail, lv2_env, number,
                       preset_label, read_preset, read_wav, run, same_bits, test_signal,
                       write_wav)


def cases(module, presets_dir):
    """(name, rate, values, preset file or None, extra host arguments, seed, channels)."""
    heavy = {"Input Drive": 3.5, "Clip Hardness": 0.9, "Static Density": 30,
             "Static Intensity": 0.9, "Connection Amount": 0.6, "Connection Rate": 10,
             "Pop Amount": 0.9, "Pop Rate": 6, "Clock Jitter": 1, "Sample Hold": 3,
             "Bitcrush Bits": 5.5, "Gate Chatter": 1, "Mono Collapse": 0.2, "Mix": 0.7,
             "Output Gain": 1.7}
    bounds = {p[0]: (p[1] if i % 2 else p[2]) for i, p in enumerate(module.params)}
    out = [
        ("defaults", 48000, {}, None, [], 0, 2),
        ("heavy", 48000, heavy, None, [], 0, 2),
        # lv2file's own block size: the output must not depend on it.
        ("heavy_blocks_37", 48000, heavy, None, ["-b", "37"], 0, 2),
        ("bounds", 44100, bounds, None, [], 0, 2),
        ("dry_half_gain", 96000, {"Mix": 0, "Output Gain": 0.5}, None, [], 0, 2),
        # Another take: the Seed port equals the module's and the CLI's --seed.
        ("heavy_seed_7", 48000, heavy, None, [], 7, 2),
        ("heavy_seed_16777215", 44100, heavy, None, ["-b", "100"], 16777215, 2),
        # A mono file through the mono plugin equals the CLI's mono render.
        ("mono_defaults", 48000, {}, None, [], 0, 1),
        ("mono_heavy_seed_3", 22050, heavy, None, [], 3, 1),
    ]
    presets = sorted(glob.glob(os.path.join(presets_dir, "*.preset")))
    if not presets:
        print(f"note: no presets in {presets_dir}, only the parameter cases run")
    for path in presets:
        name = "preset_" + os.path.basename(path)[: -len(".preset")]
        out.append((name, 48000, dict(read_preset(path, module).params), path, [], 0, 2))
    return out


def render_host(host, lv2_dir, symbols, src, dst, values, preset, extra, seed, channels):
    uri = MONO_URI if channels == 1 else URI
    if seed:
        values = dict(values, Seed=seed)
        symbols = dict(symbols, Seed="seed")
    if host == "lv2file":
        # Without --ignore-clipping lv2file limits to [-1, 1] the samples of the first block in
        # which it sees clipping (then prints "WARNING: Clipping output." and checks no more);
        # the module's output range is [-4, 4] and a float WAV holds it.
        cmd = ["lv2file", "--ignore-clipping", "-i", src, "-o", dst]
        if preset:
            cmd += ["-P", preset_label(preset)]  # the bundle's preset, not the values
        else:
            for name, v in values.items():
                cmd += ["-p", f"{symbols[name]}:{number(v)}"]
        cmd += extra + [uri]
    else:
        # ffmpeg loads no presets: the preset's values go in as controls.
        af = "lv2=p=" + uri.replace(":", "\\\\:")
        if values:
            af += ":c=" + "|".join(f"{symbols[n]}={number(v)}" for n, v in values.items())
        cmd = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", src,
               "-af", af, "-c:a", "pcm_f32le", dst]
    run(cmd, env=lv2_env(lv2_dir))


def render_reference(reference, module, cli, src, dst, rate, values, preset, seed):
    if reference == "module":
        frames, _ = read_wav(src)
        return module.render(frames, rate, values, seed)
    cmd = [cli, "render", src, dst]
    if seed:
        cmd += ["--seed", str(seed)]
    # The plugin runs the module alone: a preset's channel settings (@medium-rate, @codec) are
    # the CLI's, so the CLI gets the preset's values alone.
    if preset and read_preset(preset, module).host:
        preset = None
    if preset:
        cmd += ["--preset", preset]
    else:
        for name, v in values.items():
            cmd += ["-p", f"{name}={number(v)}"]
    run(cmd + ["-f", "--format", "float", "--quiet"])
    data, out_rate = read_wav(dst)
    if out_rate != rate:
        fail(f"quindle render wrote {out_rate} Hz for a {rate} Hz input")
    return data


def main():
    if len(sys.argv) < 6:
        fail(__doc__)
    host, reference, lv2_dir, workdir, presets_dir = sys.argv[1:6]
    cli = sys.argv[6] if len(sys.argv) > 6 else None
    if reference == "cli" and not cli:
        print("SKIP: the quindle CLI target is not part of this build (no cli/ folder)")
        return 77
    bundle = os.path.join(lv2_dir, "quindle.lv2")
    module = Module(os.path.join(bundle, LIBRARY))
    symbols = bundle_ports(bundle)
    if sorted(symbols) != sorted(module.index):
        fail(f"the bundle's control ports {sorted(symbols)} are not the module's parameters")

    os.makedirs(workdir, exist_ok=True)
    problems = []
    for name, rate, values, preset, extra, seed, channels in cases(module, presets_dir):
        if host == "ffmpeg" and extra:
            continue  # lv2file's options only
        src = os.path.join(workdir, f"{name}.in.wav")
        write_wav(src, test_signal(rate, channels=channels), rate)
        out = os.path.join(workdir, f"{name}.{host}.wav")
        render_host(host, lv2_dir, symbols, src, out, values, preset, extra, seed, channels)
        got, got_rate = read_wav(out)
        want = render_reference(reference, module, cli, src,
                                os.path.join(workdir, f"{name}.{reference}.wav"), rate, values,
                                preset, seed)
        problem = same_bits(got, want, f"{name}: {host} vs {reference}")
        if got_rate != rate:
            problem = f"{name}: {host} wrote {got_rate} Hz for a {rate} Hz input"
        print(problem or f"ok   {name}: {len(got)} frames at {rate} Hz, identical")
        if problem:
            problems.append(problem)
    if problems:
        fail(f"{len(problems)} case(s) differ:\n" + "\n".join(problems))
    return 0


if __name__ == "__main__":
    sys.exit(main())
