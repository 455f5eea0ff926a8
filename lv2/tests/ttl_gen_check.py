#!/usr/bin/python3
"""quindle-lv2-ttl on preset files: a good file gives a preset that lists every port (defaults
filled in, values exact), and every malformed file stops the build with a one-line message
that names the file and line.

usage: ttl_gen_check.py GENERATOR LIBRARY PRESETS_DIR BUNDLE
"""
import glob
import os
import re
import sys
import tempfile

import numpy as np

from lv2common import Module, fail, preset_label, read_preset, run

PSET = "http://lv2plug.in/ns/ext/presets#"
LV2 = "http://lv2plug.in/ns/lv2core#"

BAD = [  # (file name, content, expected message)
    ("no-description.preset", "Mix = 0.5\n", r"no-description.preset:1: the first line must be"),
    ("empty-description.preset", "#   \nMix = 0.5\n", r":1: the first line must be"),
    ("empty.preset", "", r"empty.preset: empty file"),
    ("unknown.preset", "# d\n\nLoudness = 1\n", r"unknown.preset:3: unknown parameter 'Loudness'"),
    ("word.preset", "# d\nMix = half\n", r":2: 'half' is not a number"),
    ("unit.preset", "# d\nMix = 0.5 dB\n", r":2: '0.5 dB' is not a number"),
    ("nan.preset", "# d\nMix = nan\n", r":2: 'nan' is not a number"),
    ("empty-value.preset", "# d\nMix =\n", r":2: '' is not a number"),
    ("inf.preset", "# d\nMix = inf\n", r":2: 'inf' is not a number"),
    ("hex.preset", "# d\nMix = 0x1p-1\n", r":2: '0x1p-1' is not a number"),
    ("signs.preset", "# d\nMix = +-1\n", r":2: '\+-1' is not a number"),
    ("twice.preset", "# d\nMix = 0.5\n# again\nMix = 0.6\n", r":4: 'Mix' is set twice"),
    ("no-equals.preset", "# d\nMix 0.5\n", r":2: expected 'Display Name = value'"),
    ("case.preset", "# d\nmix = 0.5\n", r":2: unknown parameter 'mix'"),
]


def ntriples(path):
    res = run(["serdi", "-i", "turtle", "-o", "ntriples", path])
    triples = []
    for line in res.stdout.splitlines():
        m = re.match(r'(\S+) <([^>]*)> (.*) \.$', line)
        if m:
            triples.append(m.groups())
    return triples


ESCAPES = {"t": "\t", "b": "\b", "n": "\n", "r": "\r", "f": "\f", '"': '"', "'": "'", "\\": "\\"}


def literal(o):
    """The text of an N-Triples literal, escapes resolved."""
    body = re.match(r'"(.*)"', o).group(1)
    return re.sub(r"\\(u[0-9A-Fa-f]{4}|U[0-9A-Fa-f]{8}|.)",
                  lambda m: chr(int(m.group(1)[1:], 16)) if m.group(1)[0] in "uU" and
                  len(m.group(1)) > 1 else ESCAPES[m.group(1)], body)


def presets_in(path):
    """URI -> {'label', 'comment', 'values': symbol -> float32} from a presets.ttl."""
    triples = ntriples(path)
    by_subject = {}
    for s, p, o in triples:
        by_subject.setdefault(s, []).append((p, o))
    out = {}
    for s, props in by_subject.items():
        if (("http://www.w3.org/1999/02/22-rdf-syntax-ns#type", f"<{PSET}Preset>") not in props):
            continue
        entry = {"values": {}}
        for p, o in props:
            if p.endswith("rdf-schema#label"):
                entry["label"] = literal(o)
            elif p.endswith("rdf-schema#comment"):
                entry["comment"] = literal(o)
            elif p == f"{LV2}port":
                port = dict(by_subject[o])
                sym = literal(port[f"{LV2}symbol"])
                if sym in entry["values"]:
                    fail(f"{s} lists port {sym} twice")
                value = re.match(r'"([^"]*)"', port[f"{PSET}value"]).group(1)
                entry["values"][sym] = np.float32(float(value))
        out[s.strip("<>")] = entry
    return out


def symbols_of(module, bundle):
    from lv2common import bundle_ports
    ports = bundle_ports(bundle)
    return [ports[p[0]] for p in module.params]


def check_complete(presets_ttl, files, module, symbols):
    """Every preset of presets_ttl lists every port: the file's value or the default."""
    found = presets_in(presets_ttl)
    by_label = {e["label"]: e for e in found.values()}
    if len(found) != len(files) or sorted(by_label) != sorted(map(preset_label, files)):
        fail(f"{presets_ttl} holds {sorted(by_label)}, expected {sorted(map(preset_label, files))}")
    for path in files:
        entry = by_label[preset_label(path)]
        values = read_preset(path, module)
        with open(path, encoding="utf-8") as f:
            description = f.readline().lstrip("#").strip()
        if entry.get("comment") != description:
            fail(f"{path}: comment {entry.get('comment')!r}, expected {description!r}")
        if sorted(entry["values"]) != sorted(symbols):
            fail(f"{path}: the preset lists {sorted(entry['values'])}, expected every port")
        for (name, _, _, default), sym in zip(module.params, symbols):
            want = np.float32(values.get(name, default))
            got = entry["values"][sym]
            if got.view(np.uint32) != want.view(np.uint32):
                fail(f"{path}: {sym} is {got!r}, expected {want!r}")
    print(f"ok   {presets_ttl}: {len(files)} preset(s), every port listed, values exact")


def main():
    if len(sys.argv) != 5:
        fail(__doc__)
    gen, lib, presets_dir, bundle = sys.argv[1:]
    module = Module(lib)
    symbols = symbols_of(module, bundle)

    # The bundle the build made from the project's presets.
    check_complete(os.path.join(bundle, "presets.ttl"),
                   sorted(glob.glob(os.path.join(presets_dir, "*.preset"))), module, symbols)

    with tempfile.TemporaryDirectory() as tmp:
        # A file using every freedom of the format.
        good = os.path.join(tmp, "in", "odd-but_fine.preset")
        os.makedirs(os.path.dirname(good))
        with open(good, "w", encoding="utf-8", newline="") as f:
            f.write('#  Quotes " and \\ backslash, kept  \r\n# a comment\r\n\r\n   \n'
                    "Mix=0.25\n  Sample Hold   =  3  \nOutput Gain = 2\nInput Drive = 0\n"
                    "Honk Frequency = 1e3\nBitcrush Bits = 9.5\n")
        out = os.path.join(tmp, "out")
        os.makedirs(out)
        res = run([gen, lib, out, good], check=False)
        if res.returncode != 0:
            fail(f"quindle-lv2-ttl refused a valid preset: {res.stderr.strip()}")
        check_complete(os.path.join(out, "presets.ttl"), [good], module, symbols)

        for name, content, expected in BAD:
            path = os.path.join(tmp, "bad", name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(content)
            res = run([gen, lib, out, good, path], check=False)
            message = res.stderr.strip()
            if res.returncode == 0 or len(message.splitlines()) != 1 or \
                    not re.search(expected, message):
                fail(f"{name}: exit {res.returncode}, message {message!r}, expected /{expected}/")
            os.remove(path)
            print(f"ok   {name}: {message}")

        # Out of range: kept at the limit the module would clamp to, with a warning.
        wide = os.path.join(tmp, "wide", "wide.preset")
        os.makedirs(os.path.dirname(wide))
        with open(wide, "w", encoding="utf-8") as f:
            f.write("# d\nMix = 1.5\nOutput Gain = -3\nInput Drive = +2\n")
        res = run([gen, lib, out, wide], check=False)
        warnings = res.stderr.strip().splitlines()
        if res.returncode != 0 or len(warnings) != 2 or \
                not re.search(r"wide.preset:2: warning: 'Mix' = 1.5 lies outside \[0.0, 1.0\]; "
                              r"using 1.0$", warnings[0]):
            fail(f"out-of-range values: exit {res.returncode}, stderr {res.stderr!r}")
        entry = next(iter(presets_in(os.path.join(out, "presets.ttl")).values()))
        got = {s: float(entry["values"][s]) for s in ("mix", "output_gain", "input_drive")}
        if got != {"mix": 1.0, "output_gain": 0.0, "input_drive": 2.0}:
            fail(f"out-of-range values not clamped: {got}")
        print(f"ok   wide.preset: clamped, {warnings[0]}")

        # Two files that would share a preset URI.
        clash = [os.path.join(tmp, "clash", n) for n in ("a b.preset", "a-b.preset")]
        os.makedirs(os.path.dirname(clash[0]))
        for p in clash:
            with open(p, "w", encoding="utf-8") as f:
                f.write("# d\n")
        res = run([gen, lib, out] + clash, check=False)
        if res.returncode == 0 or "another preset has the URI" not in res.stderr:
            fail(f"clashing preset URIs accepted: {res.stderr.strip()!r}")
        print(f"ok   clash: {res.stderr.strip()}")

        res = run([gen, good, out], check=False)
        if res.returncode == 0 or "cannot load" not in res.stderr:
            fail(f"a non-library accepted: {res.stderr.strip()!r}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
