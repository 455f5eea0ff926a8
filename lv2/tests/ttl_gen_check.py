#!/usr/bin/python3
"""quindle-lv2-ttl on preset files: the bundle the build made lists every preset with every
port (defaults filled in, values exact); every case of the shared table common/preset_cases.tsv
gives in presets.ttl what the CLI's and Python's readers give (values, clamps with a warning,
descriptions, host settings said in the comment as not applied), or stops the build with the case's error.

usage: ttl_gen_check.py GENERATOR LIBRARY PRESETS_DIR BUNDLE
"""
import glob
import os
import re
import sys
import tempfile

import numpy as np

from lv2common import Module, fail, preset_label, read_preset, run

import preset_cases  # common/, on the path lv2common sets

PSET = "http://lv2plug.in/ns/ext/presets#"
LV2 = "http://lv2plug.in/ns/lv2core#"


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
    everything = presets_in(presets_ttl)
    found = {u: e for u, e in everything.items() if not u.startswith(LINE_PREFIX)}
    line = {u: e for u, e in everything.items() if u.startswith(LINE_PREFIX)}
    by_label = {e["label"]: e for e in found.values()}
    if len(found) != len(files) or sorted(by_label) != sorted(map(preset_label, files)):
        fail(f"{presets_ttl} holds {sorted(by_label)}, expected {sorted(map(preset_label, files))}")
    line_by_label = {e["label"]: e for e in line.values()}
    if len(line) != len(files) or sorted(line_by_label) != sorted(by_label):
        fail(f"{presets_ttl} holds line presets {sorted(line_by_label)}, expected "
             f"{sorted(by_label)}")
    for path in files:
        entry = by_label[preset_label(path)]
        preset = read_preset(path, module)
        description = with_host_note(preset.description, list(preset.host.items()))
        if entry.get("comment", "") != description:
            fail(f"{path}: comment {entry.get('comment')!r}, expected {description!r}")
        if sorted(entry["values"]) != sorted(symbols):
            fail(f"{path}: the preset lists {sorted(entry['values'])}, expected every port")
        for (name, _, _, default), sym in zip(module.params, symbols):
            want = np.float32(preset.params.get(name, default))
            got = entry["values"][sym]
            if got.view(np.uint32) != want.view(np.uint32):
                fail(f"{path}: {sym} is {got!r}, expected {want!r}")
        # The line variant's preset: the same values, and the host settings as its medium ports.
        entry = line_by_label[preset_label(path)]
        hosts = list(preset.host.items())
        if entry.get("comment", "") != with_line_note(preset.description, hosts):
            fail(f"{path}: line comment {entry.get('comment')!r}, expected "
                 f"{with_line_note(preset.description, hosts)!r}")
        medium = line_medium(preset.host)
        if sorted(entry["values"]) != sorted(symbols + list(medium)):
            fail(f"{path}: the line preset lists {sorted(entry['values'])}")
        for sym, want in medium.items():
            if entry["values"][sym] != np.float32(want):
                fail(f"{path}: the line preset's {sym} is {entry['values'][sym]}, expected {want}")
    print(f"ok   {presets_ttl}: {len(files)} preset(s) for each variant, every port listed, "
          "values exact")


LINE_PREFIX = "urn:quindle:preset:line:"


def line_medium(host):
    """The line variant's medium ports for a preset's host settings."""
    from lv2common import LINE_BANDS, LINE_CODECS
    codec = host.get("codec", "none")
    name, _, bitrate = codec.partition(":")
    return {"medium_rate": float(host.get("medium-rate", 0)),
            "codec": float(LINE_CODECS.index(name)),
            "opus_bitrate": float(bitrate or 16000),
            "line": float(LINE_BANDS.index(host.get("line", "none")))}


def with_line_note(description, hosts):
    """The comment of the line variant's preset: its description, then what the channel does."""
    if description and description[-1] not in ".!?":
        description += "."
    if hosts:
        note = ("The channel after the effect runs as in quindle render (" +
                ", ".join(f"@{k} {v}" for k, v in hosts) +
                "), with the latency it adds reported to the host.")
    else:
        note = "No channel after the effect: the same as Quindle Mono, with no latency."
    return f"{description} {note}" if description else note


def with_host_note(description, hosts):
    """The comment of a preset with host settings [(key, value)]: its description, then what the
    plugin leaves out."""
    if not hosts:
        return description
    note = ("In quindle render this preset also sets the channel after the effect (" +
            ", ".join(f"@{k} {v}" for k, v in hosts) + "), which the plugin does not apply.")
    if description and description[-1] not in ".!?":
        description += "."
    return f"{description} {note}" if description else note


def check_shared_cases(gen, lib, module, symbols, tmp):
    cases = preset_cases.read()
    if len(cases) < 20:
        fail(f"{preset_cases.TABLE} holds only {len(cases)} cases")
    names = [p[0] for p in module.params]
    problems = []
    for case in cases:
        name, errors = case.name, case.errors
        folder = os.path.join(tmp, "cases", name)
        os.makedirs(os.path.join(folder, "out"))
        path = os.path.join(folder, "case.preset")
        with open(path, "wb") as f:
            f.write(case.text)
        res = run([gen, lib, os.path.join(folder, "out"), path], check=False)
        err = res.stderr
        if errors:
            first = err.strip().splitlines()[0] if err.strip() else ""
            if res.returncode == 0 or len(err.strip().splitlines()) != 1 or \
                    not first.startswith(f"quindle-lv2-ttl: {path}") or \
                    not all(e in first for e in errors):
                problems.append(f"{name}: exit {res.returncode}, {err.strip()!r}; expected an "
                                f"error naming {path} with {errors}")
            continue
        if res.returncode != 0:
            problems.append(f"{name}: refused: {err.strip()!r}")
            continue
        entry = next(iter(presets_in(os.path.join(folder, "out", "presets.ttl")).values()))
        want = {n: np.float32(d) for n, _, _, d in module.params}
        for pname, value, _ in case.values:
            want[pname] = np.float32(float(value))
        warned = [pname for pname, _, clamped in case.values if clamped]
        for pname, sym in zip(names, symbols):
            # Compared as 32-bit floats, as the table says (-0 is 0).
            if entry["values"][sym] != want[pname]:
                problems.append(f"{name}: {pname} is {entry['values'][sym]!r}, expected "
                                f"{want[pname]!r}")
        lines = err.splitlines()
        warnings = [w for w in lines if w.startswith(f"quindle-lv2-ttl: {path}:") and
                    ": note: " not in w]
        if len(warnings) != len(warned) or \
                any(f"{p} = " not in w for w, p in zip(warnings, warned)):
            problems.append(f"{name}: warnings {warnings}, expected one each for {warned}")
        for part in case.warnings:
            if not any(part in w for w in warnings):
                problems.append(f"{name}: no warning contains {part!r}: {warnings}")
        description = with_host_note(case.description, case.host)
        if entry.get("comment", "") != description:
            problems.append(f"{name}: comment {entry.get('comment')!r}, expected {description!r}")
        # Host settings are said in the comment only: a build with them prints nothing.
        if len(lines) != len(warnings):
            problems.append(f"{name}: more on stderr than the warnings: {err!r}")
    if problems:
        fail(f"{len(problems)} of {len(cases)} shared preset cases differ:\n" + "\n".join(problems))
    print(f"ok   {len(cases)} shared preset cases ({preset_cases.TABLE}): the same values, clamps, "
          "warnings and errors as the CLI's reader")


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

        check_shared_cases(gen, lib, module, symbols, tmp)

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
