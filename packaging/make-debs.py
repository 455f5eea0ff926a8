#!/usr/bin/python3
"""make-debs.py BUILD STAGE OUTDIR: the Debian packages of packaging/debian/control from one
build, configured for /usr with -DQUINDLE_DEBIAN_DOCS=ON and staged
(`DESTDIR=STAGE cmake --install BUILD --strip`), made with dpkg-deb. The version, maintainer
and homepage come from BUILD/packaging/deb.env, which the build writes. Adds the Python binding (from python/quindle, its libraries reached through links to
the installed ones), a copyright file and changelog to every package, the symbols, shlibs and
ldconfig trigger to the library package, and the dependencies dpkg-shlibdeps finds. Fails if a
staged file would go to no package or to two. Prints the paths of the .deb files it made."""
import fnmatch
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)


def fail(message):
    print(f"make-debs.py: {message}", file=sys.stderr)
    sys.exit(1)


def run(cmd, **kw):
    res = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if res.returncode != 0:
        fail(f"{' '.join(cmd)} exited with {res.returncode}:\n{res.stdout}{res.stderr}")
    return res.stdout


def stanzas(path, subst):
    """The control file's stanzas as ordered dicts; continuation lines joined with '\n'."""
    with open(path, encoding="utf-8") as f:
        text = "".join(line for line in f if not line.startswith("#"))
    for key, value in subst.items():
        text = text.replace(f"@{key}@", value)
    out = []
    for block in re.split(r"\n\s*\n", text.strip()):
        fields, last = {}, None
        for line in block.splitlines():
            if line[:1] in (" ", "\t"):
                fields[last] += "\n" + line
            else:
                last, _, value = line.partition(":")
                fields[last] = value.strip()
        out.append(fields)
    return out


def staged_files(stage):
    """Every file and link below STAGE/usr, relative to it."""
    out = []
    for root, dirs, files in os.walk(os.path.join(stage, "usr")):
        for name in files + [d for d in dirs if os.path.islink(os.path.join(root, d))]:
            out.append(os.path.relpath(os.path.join(root, name), os.path.join(stage, "usr")))
    return sorted(out)


def stage_python(stage, triplet):
    """The binding's modules and its _data folder: links to the installed libraries (the files of
    libquindle1), the parameter table and the presets."""
    dest = os.path.join(stage, "usr/lib/python3/dist-packages/quindle")
    shutil.rmtree(dest, ignore_errors=True)
    os.makedirs(os.path.join(dest, "_data", "presets"))
    src = os.path.join(SRC, "python", "quindle")
    for name in sorted(os.listdir(src)):
        if name.endswith(".py"):
            shutil.copyfile(os.path.join(src, name), os.path.join(dest, name))
    data = os.path.join(dest, "_data")
    libdir = f"/usr/lib/{triplet}"
    for name in ("libquindle-seeded.so", "libquindle-medium.so", "libquindle-batch.so"):
        target = os.path.join(libdir, name + ".1")
        if not os.path.lexists(os.path.join(stage, target.lstrip("/"))):
            fail(f"the stage lacks {target}, which the binding's {name} would reach")
        os.symlink(os.path.relpath(target, "/usr/lib/python3/dist-packages/quindle/_data"),
                   os.path.join(data, name))
    shutil.copyfile(os.path.join(SRC, "common", "parameters.tsv"),
                    os.path.join(data, "parameters.tsv"))
    for name in sorted(os.listdir(os.path.join(SRC, "presets"))):
        if name.endswith(".preset"):
            shutil.copyfile(os.path.join(SRC, "presets", name),
                            os.path.join(data, "presets", name))


def symbols_file(libs, package):
    """DEBIAN/symbols: each library's defined dynamic symbols with their version node, all from
    the first version (this one)."""
    version = VERSION.split("-")[0]
    lines = []
    for lib in libs:
        soname = re.search(r"SONAME\s+(\S+)", run(["objdump", "-p", lib])).group(1)
        lines.append(f"{soname} {package} #MINVER#")
        lines.append("* Build-Depends-Package: libquindle-dev")
        syms = set()
        for line in run(["objdump", "-T", lib]).splitlines():
            m = re.match(r"^[0-9a-f]+ g\s+\S*\s+(\S+)\s+[0-9a-f]+\s+(\S+)\s+(\S+)$", line)
            if m and m.group(1) != "*UND*":
                syms.add(f"{m.group(3)}@{m.group(2)}")
        lines += [f" {s} {version}" for s in sorted(syms)]
    return "\n".join(lines) + "\n"


def shlibdeps(elves):
    """What dpkg-shlibdeps computes for the ELF files, as a Depends list (empty without any)."""
    if not elves:
        return ""
    with tempfile.TemporaryDirectory() as tmp:
        os.makedirs(os.path.join(tmp, "debian"))
        with open(os.path.join(tmp, "debian", "control"), "w") as f:
            f.write("Source: quindle\n\nPackage: quindle\nArchitecture: any\n")
        out = run(["dpkg-shlibdeps", "-O", *elves], cwd=tmp)
    m = re.search(r"^shlibs:Depends=(.*)$", out, re.M)
    # The library's own packages satisfy what is ours; Debian's libraries stay.
    deps = [d.strip() for d in (m.group(1).split(",") if m else []) if d.strip()]
    return ", ".join(d for d in deps if not d.startswith("libquindle"))


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def main():
    global VERSION, MAINTAINER, HOMEPAGE
    if len(sys.argv) != 4:
        fail(__doc__)
    build, stage, outdir = (os.path.abspath(a) for a in sys.argv[1:4])
    env_file = os.path.join(build, "packaging", "deb.env")
    if not os.path.isfile(env_file):
        fail(f"no {env_file}: not a configured build of this tree")
    with open(env_file, encoding="utf-8") as f:
        env = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    VERSION, MAINTAINER, HOMEPAGE = env["VERSION"], env["MAINTAINER"], env["HOMEPAGE"]
    arch = run(["dpkg", "--print-architecture"]).strip()
    triplet = run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"]).strip()
    stage_python(stage, triplet)
    doc = os.path.join(stage, "usr/share/doc/quindle")
    docs = {n: os.path.join(doc, n) for n in ("copyright", "changelog.Debian.gz")}
    for path in docs.values():
        if not os.path.isfile(path):
            fail(f"the stage lacks {path} (configure with -DQUINDLE_DEBIAN_DOCS=ON)")
    files = [f for f in staged_files(stage) if not f.startswith("share/doc/quindle/")]
    packages = stanzas(os.path.join(HERE, "debian", "control"),
                       {"VERSION": VERSION, "TRIPLET": triplet})
    owner = {}
    for p in packages:
        patterns = p.pop("Files").split()
        for f in files:
            if any(fnmatch.fnmatchcase(f, pat) for pat in patterns):
                if f in owner:
                    fail(f"{f} matches both {owner[f]} and {p['Package']}")
                owner[f] = p["Package"]
    lost = [f for f in files if f not in owner]
    if lost:
        fail("staged files no package takes: " + ", ".join(lost))

    os.makedirs(outdir, exist_ok=True)
    with open(docs["copyright"], encoding="utf-8") as f:
        copyright_text = f.read()
    for p in packages:
        name = p["Package"]
        root = tempfile.mkdtemp(prefix=f"{name}.", dir=outdir)
        mine = sorted(f for f in files if owner[f] == name)
        for f in mine:
            dst = os.path.join(root, "usr", f)
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            src = os.path.join(stage, "usr", f)
            if os.path.islink(src):
                os.symlink(os.readlink(src), dst)
            else:
                shutil.copy2(src, dst)
        pdoc = os.path.join(root, "usr/share/doc", name)
        os.makedirs(pdoc)
        with open(os.path.join(pdoc, "copyright"), "w", encoding="utf-8") as f:
            f.write(copyright_text)
        # The changelog names the source package and its version; the text is the same.
        shutil.copyfile(docs["changelog.Debian.gz"], os.path.join(pdoc, "changelog.Debian.gz"))

        control = os.path.join(root, "DEBIAN")
        os.makedirs(control)
        elves = [os.path.join(root, "usr", f) for f in mine
                 if not os.path.islink(os.path.join(root, "usr", f)) and
                 is_elf(os.path.join(root, "usr", f)) and not f.endswith(".a")]
        libs = [e for e in elves if re.search(r"/lib[^/]*\.so\.\d+\.\d+\.\d+$", e)]
        if libs:
            with open(os.path.join(control, "symbols"), "w") as f:
                f.write(symbols_file(libs, name))
            with open(os.path.join(control, "shlibs"), "w") as f:
                for lib in libs:
                    soname = re.search(r"SONAME\s+(\S+)", run(["objdump", "-p", lib])).group(1)
                    base, major = re.match(r"(.*)\.so\.(\d+)$", soname).groups()
                    f.write(f"{base} {major} {name} (>= {VERSION.split('-')[0]})\n")
            with open(os.path.join(control, "triggers"), "w") as f:
                f.write("activate-noawait ldconfig\n")
        depends = ", ".join(d for d in (p.get("Depends", ""), shlibdeps(elves)) if d)
        size = sum(os.lstat(os.path.join(dp, n)).st_size
                   for dp, dn, fn in os.walk(root) if "/DEBIAN" not in dp + "/"
                   for n in fn) // 1024 + 1
        fields = {"Package": name, "Source": "quindle", "Version": VERSION,
                  "Architecture": arch if p["Architecture"] == "any" else p["Architecture"],
                  "Maintainer": MAINTAINER, "Installed-Size": str(size)}
        for key in ("Multi-Arch", "Section"):
            if key in p:
                fields[key] = p[key]
        fields["Priority"] = "optional"
        if depends:
            fields["Depends"] = depends
        for key in ("Recommends", "Suggests", "Enhances"):
            if key in p:
                fields[key] = p[key]
        fields["Homepage"] = HOMEPAGE
        fields["Description"] = p["Description"]
        with open(os.path.join(control, "control"), "w", encoding="utf-8") as f:
            f.write("".join(f"{k}: {v}\n" for k, v in fields.items()))
        with open(os.path.join(control, "md5sums"), "w") as f:
            for dp, dn, fn in sorted(os.walk(root)):
                for n in sorted(fn):
                    path = os.path.join(dp, n)
                    if "/DEBIAN/" in path + "/" or os.path.islink(path):
                        continue
                    rel = os.path.relpath(path, root)
                    f.write(run(["md5sum", rel], cwd=root))
        for dp, dn, fn in os.walk(root):
            for n in dn:
                os.chmod(os.path.join(dp, n), 0o755)
        deb = os.path.join(outdir, f"{name}_{VERSION}_{fields['Architecture']}.deb")
        run(["dpkg-deb", "--root-owner-group", "-Zxz", "--build", root, deb])
        shutil.rmtree(root)
        print(deb)


VERSION = MAINTAINER = HOMEPAGE = ""

if __name__ == "__main__":
    main()
