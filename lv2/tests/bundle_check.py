#!/usr/bin/python3
"""The bundle checked with the LV2 community's own tools.

usage: bundle_check.py CHECK LV2_DIR PRESETS_DIR
  serdi     every .ttl parses as Turtle
  validate  lv2_validate over all .ttl files together reports "Found 0 errors"
  list      with LV2_PATH=LV2_DIR alone, lv2ls and lv2info list both plugins without an error,
            their controls (as the module has them, the metadata's properties, the Seed) and presets
  bench     lv2bench -b 512 runs the plugin (the figure is printed, never judged)
  library   the bundled library exports the eight entry points and the seed only, versioned,
            and binds to itself
"""
import glob
import os
import re
import sys

from lv2common import LIBRARY, MONO_URI, SEEDS, URI, Module, fail, lv2_env, preset_label, run

PORT_PROPS = {"log": "http://lv2plug.in/ns/ext/port-props#logarithmic",
              "integer": "http://lv2plug.in/ns/lv2core#integer"}


def scales(presets_dir):
    """Display name -> scale column of the shared metadata table (common/parameters.tsv)."""
    table = os.path.join(os.path.dirname(os.path.abspath(presets_dir)), "common", "parameters.tsv")
    rows = [line.rstrip("\r\n").split("\t") for line in open(table, encoding="utf-8")
            if line.strip() and not line.startswith("#")]
    return {r[1]: r[4] for r in rows[1:]}


def ttl_files(bundle):
    files = sorted(glob.glob(os.path.join(bundle, "*.ttl")))
    if not files:
        fail(f"no .ttl files in {bundle}")
    return files


def check_serdi(bundle, _lv2_dir, _presets):
    for f in ttl_files(bundle):
        res = run(["serdi", "-i", "turtle", "-o", "ntriples", f], check=False)
        if res.returncode != 0 or not res.stdout.strip():
            fail(f"serdi cannot parse {f}:\n{res.stderr}")
        print(f"ok   {os.path.basename(f)}: {len(res.stdout.splitlines())} triples")


def check_validate(bundle, _lv2_dir, _presets):
    res = run(["lv2_validate"] + ttl_files(bundle), check=False)
    text = res.stdout + res.stderr
    print(text.strip())
    # The exit status alone says nothing: sord_validate exits 0 with errors found.
    if not re.search(r"^Found 0 errors\b", text, re.M):
        fail("lv2_validate reports errors (see above)")
    if re.search(r"^(error|warning):", text, re.M):
        fail("lv2_validate printed errors or warnings (see above)")


def lv2info_ports(text):
    """Port blocks of lv2info's output as dicts of their fields."""
    ports = []
    for block in re.split(r"\n\tPort \d+:\n", text)[1:]:
        fields, key = {}, None
        for line in block.splitlines():
            m = re.match(r"\t\t(\w[\w ]*):\s*(.*)$", line)
            if m:
                key = m.group(1)
                fields.setdefault(key, []).append(m.group(2).strip())
            elif key and line.startswith("\t\t "):
                fields[key].append(line.strip())
            elif not line.strip():
                key = None
        ports.append(fields)
    return ports


def check_list(bundle, lv2_dir, presets_dir):
    env = lv2_env(lv2_dir)
    res = run(["lv2ls"], env=env)
    # A folder of bundles only: no host may print a manifest error for something else in it.
    if res.stderr.strip():
        fail(f"lv2ls with LV2_PATH={lv2_dir} prints:\n{res.stderr}")
    listed = res.stdout.split()
    for uri in (URI, MONO_URI):
        if uri not in listed:
            fail(f"lv2ls does not list {uri}")
    module = Module(os.path.join(bundle, LIBRARY))
    scale = scales(presets_dir)
    for uri, channels in ((URI, 2), (MONO_URI, 1)):
        res = run(["lv2info", uri], env=env)
        if res.stderr.strip():
            fail(f"lv2info {uri} prints:\n{res.stderr}")
        text = res.stdout
        ports = lv2info_ports(text)
        controls = [p for p in ports if any("ControlPort" in t for t in p.get("Type", []))]
        audio = [p for p in ports if any("AudioPort" in t for t in p.get("Type", []))]
        if len(audio) != 2 * channels or len(controls) != len(module.params) + len(SEEDS):
            fail(f"lv2info {uri} shows {len(audio)} audio and {len(controls)} control ports, "
                 f"expected {2 * channels} and {len(module.params) + len(SEEDS)}")
        problems = []
        for port, (name, lo, hi, default) in zip(controls, module.params):
            # lv2info prints the floats with %f: compare the text it shows.
            want = {"Name": name, "Minimum": "%f" % lo, "Maximum": "%f" % hi,
                    "Default": "%f" % default}
            for key, value in want.items():
                got = port.get(key, ["<missing>"])[0]
                if got != value:
                    problems.append(f"{name}: {key} {got}, expected {value}")
            if not any("InputPort" in t for t in port["Type"]):
                problems.append(f"{name}: not an input port")
            props = port.get("Properties", [])
            for kind, prop in PORT_PROPS.items():
                if (prop in props) != (scale[name] == kind):
                    problems.append(f"{name}: properties {props}, scale {scale[name]}")
        for seed, (symbol, top, _) in zip(controls[-len(SEEDS):], SEEDS):
            if seed.get("Symbol") != [symbol] or seed.get("Maximum") != ["%f" % top] or \
                    PORT_PROPS["integer"] not in seed.get("Properties", []):
                problems.append(f"not the whole-number {symbol} port: {seed}")
        # Sliders whose useful values sit at the left end carry marks: off, default, presets.
        blocks = {re.search(r"Symbol:\s*(\S+)", b).group(1): b
                  for b in re.split(r"\n\tPort \d+:", text)[1:]}
        for sym, default in (("static_density", "2.0"), ("connection_amount", "0.04")):
            points = re.findall(r'^\t+(\S+) = "(.*)"$', blocks.get(sym, ""), re.M)
            labels = dict(points)
            if labels.get("0.0", "").split(", ")[0] != "off" or \
                    "default" not in labels.get(default, ""):
                problems.append(f"{sym}: scale points {points}, expected off at 0 and the "
                                f"default at {default}")
        if problems:
            fail(f"lv2info {uri} disagrees with the module:\n" + "\n".join(problems))

        m = re.search(r"\tPresets:\s*\n((?:\t +\S.*\n)*)", text)
        shown = sorted(line.strip() for line in (m.group(1) if m else "").splitlines())
        expected = sorted(preset_label(p) for p in glob.glob(os.path.join(presets_dir, "*.preset")))
        if shown != expected:
            fail(f"lv2info {uri} lists the presets {shown}, expected {expected}")
        if "hardRTCapable" not in text:
            fail(f"lv2info {uri} does not show lv2:hardRTCapable")
        if "Required Features" in text:
            fail(f"{uri} requires host features")
        print(f"ok   {uri}: {len(controls)} controls as in the module and the metadata, "
              f"presets {shown}")


def check_bench(_bundle, lv2_dir, _presets):
    res = run(["lv2bench", "-b", "512", "-n", "96000", "-f", URI], env=lv2_env(lv2_dir))
    rows = [line.split() for line in res.stdout.splitlines() if line.strip().endswith(URI)]
    if len(rows) != 1 or rows[0][:2] != ["512", "96000"]:
        fail(f"lv2bench did not run {URI}:\n{res.stdout}{res.stderr}")
    print(f"ok   lv2bench: 96000 frames in blocks of 512 in {rows[0][2]} s (not judged)")


def check_library(bundle, _lv2_dir, _presets):
    lib = os.path.join(bundle, LIBRARY)
    dynamic = run(["readelf", "-d", lib]).stdout
    if not re.search(r"\(FLAGS\)\s+.*\bSYMBOLIC\b", dynamic) and "(SYMBOLIC)" not in dynamic:
        fail(f"{lib} is not linked with -Bsymbolic: a copy could bind to another copy's code")
    syms = run(["readelf", "--dyn-syms", "-W", lib]).stdout
    # Ndx ABS is the version node's own entry; every export carries the node QUINDLE_1.
    defined = [f[7] for f in (line.split() for line in syms.splitlines())
               if len(f) >= 8 and f[6] not in ("UND", "ABS") and f[4] in ("GLOBAL", "WEAK", "UNIQUE")
               and f[3] in ("FUNC", "OBJECT", "NOTYPE", "TLS", "IFUNC")]
    unversioned = [n for n in defined if not n.endswith("@@QUINDLE_1")]
    if unversioned:
        fail(f"{lib} exports {unversioned} without the version node QUINDLE_1")
    exported = sorted(n.split("@")[0] for n in defined)
    expected = sorted("tesk_mod_" + n for n in (
        "get_info", "init", "shutdown", "process", "set_param", "get_param", "get_param_count",
        "get_param_info", "set_seed"))
    if exported != expected:
        fail(f"{lib} exports {exported}, expected exactly {expected}")
    print(f"ok   {os.path.basename(lib)}: SYMBOLIC, exports the eight entry points and the seed "
          "only")


CHECKS = {"serdi": check_serdi, "validate": check_validate, "list": check_list,
          "bench": check_bench, "library": check_library}


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in CHECKS:
        fail(__doc__)
    check, lv2_dir, presets_dir = sys.argv[1:]
    CHECKS[check](os.path.join(lv2_dir, "quindle.lv2"), lv2_dir, presets_dir)
    return 0


if __name__ == "__main__":
    sys.exit(main())
