#!/usr/bin/python3
"""A real LV2 host renders float WAVs through the plugin; its output must equal the reference
sample for sample: the module driven directly (ctypes) or the `quindle render` CLI.

usage: render_compare.py HOST REFERENCE LV2_DIR WORKDIR PRESETS_DIR [CLI]
  HOST       lv2file | ffmpeg | gstreamer (gst-launch-1.0 with Debian's lv2 element, which
             first must list both plugins)
  REFERENCE  module | cli
"""
import glob
import os
import re
import sys

from lv2common import (LIBRARY, MONO_URI, URI, Module, bundle_ports, fail, lv2_env, number,
                       preset_label, read_preset, read_wav, run, same_bits, seed_ports,
                       test_signal, write_wav)


re_channels = re.compile(r"channels: (\d+)")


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
        # A seed a batch logs: all three seed ports.
        ("heavy_seed_64_bits", 48000, heavy, None, [], 11409396526365357622, 2),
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
        # The seed's ports, keyed by their symbols.
        parts = seed_ports(seed)
        values = dict(values, **parts)
        symbols = dict(symbols, **{s: s for s in parts})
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
    elif host == "gstreamer":
        # The lv2 element's properties are the port symbols with '-'; it loads no presets.
        element = uri.replace(":", "-")
        props = [f"{symbols[n].replace('_', '-')}={number(v)}" for n, v in values.items()]
        cmd = ["gst-launch-1.0", "-q", "filesrc", f"location={src}", "!", "wavparse", "!",
               element, *props, "!", "wavenc", "!", "filesink", f"location={dst}"]
    else:
        # ffmpeg loads no presets: the preset's values go in as controls.
        af = "lv2=p=" + uri.replace(":", "\\\\:")
        if values:
            af += ":c=" + "|".join(f"{symbols[n]}={number(v)}" for n, v in values.items())
        cmd = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", src,
               "-af", af, "-c:a", "pcm_f32le", dst]
    run(cmd, env=gst_env(lv2_dir, os.path.dirname(dst)) if host == "gstreamer" else lv2_env(lv2_dir))


def gst_env(lv2_dir, workdir):
    """LV2_PATH at the build's bundles and a registry of this run's own: GStreamer caches what it
    found in its registry, and a bundle rebuilt under the same path could be served stale."""
    env = lv2_env(lv2_dir)
    env["GST_REGISTRY"] = os.path.join(os.path.abspath(workdir), "gst-registry.bin")
    return env


def check_gst_elements(lv2_dir, workdir):
    """gst-inspect-1.0 lists both plugins. Without port groups on its audio ports the stereo one
    is skipped ("not a GstAudioFilter"), as its two inputs would be two pads."""
    registry = gst_env(lv2_dir, workdir)["GST_REGISTRY"]
    if os.path.exists(registry):
        os.remove(registry)
    out = run(["gst-inspect-1.0", "lv2"], env=gst_env(lv2_dir, workdir)).stdout
    for uri, channels in ((URI, 2), (MONO_URI, 1)):
        element = uri.replace(":", "-")
        if f"{element}:" not in out:
            fail(f"gst-inspect-1.0 lv2 does not list {element}:\n{out}")
        caps = run(["gst-inspect-1.0", element], env=gst_env(lv2_dir, workdir)).stdout
        found = sorted(set(int(c) for c in re_channels.findall(caps)))
        if found != [channels]:
            fail(f"{element}: pads with {found} channels, expected {channels}:\n{caps}")
        print(f"ok   gst-inspect-1.0 lists {element} with {channels}-channel pads")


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
    if host == "gstreamer":
        check_gst_elements(lv2_dir, workdir)
    problems = []
    for name, rate, values, preset, extra, seed, channels in cases(module, presets_dir):
        if host != "lv2file" and extra:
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
