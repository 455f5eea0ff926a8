#!/bin/sh
# check-deb.sh BUILD_DIR: the Debian packages from start to end, as CI runs it (as root, on a
# machine it may install to). Configures and builds the tree in BUILD_DIR for /usr, stages the
# install, splits it into libquindle1, libquindle-dev, quindle, quindle-lv2 and python3-quindle
# (make-debs.py: dpkg-deb, dependencies by dpkg-shlibdeps, a symbols file), installs them all,
# runs each installed program (the CLI, the plugin in lv2file and in a headless PipeWire through
# the shipped configuration, the Python binding, man, pkg-config), checks the CLI and the plugin still work without the -dev package, purges them all
# and checks nothing is left, and lints them (errors and the library-packaging warnings fail;
# other warnings are listed).
set -eu
[ $# -eq 1 ] || {
    echo "usage: check-deb.sh BUILD_DIR" >&2
    exit 2
}
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)
build=$1
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
. "$here/installed-checks.sh"
[ "$(id -u)" -eq 0 ] || fail "dpkg -i needs root"
packages="libquindle1 libquindle-dev quindle quindle-lv2 python3-quindle"
for p in $packages; do
    if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        fail "the package $p is installed already; remove it first (dpkg --purge $p)"
    fi
done
jobs=$(nproc 2>/dev/null || echo 4)
py=/usr/bin/python3 # Debian's, with numpy and soundfile

# The packages' own tree: /usr, so GNUInstallDirs picks /usr/lib/<triplet>; the Debian docs on;
# only what the packages ship (the module, the medium, the CLI, the plugin).
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DQUINDLE_DEBIAN_DOCS=ON -DQUINDLE_TESTS=OFF -DQUINDLE_TOOL_DIRS="cli;lv2" \
    >"$build.configure.log" 2>&1 || fail "configure (see $build.configure.log)"
cmake --build "$build" -j "$jobs" >"$build.build.log" 2>&1 || fail "build (see $build.build.log)"
rm -rf "$build.stage" "$build.debs"
DESTDIR=$build.stage cmake --install "$build" --strip >"$build.install.log" 2>&1 ||
    fail "install (see $build.install.log)"
debs=$("$py" "$here/make-debs.py" "$build" "$build.stage" "$build.debs") || fail "make-debs.py"
for p in $packages; do
    printf '%s\n' "$debs" | grep -q "/${p}_" || fail "make-debs.py made no $p package"
done
echo "ok   built $(for d in $debs; do basename "$d"; done | tr '\n' ' ')"
deb_of() { printf '%s\n' "$debs" | grep "/${1}_"; }
depends=$(dpkg-deb -f "$(deb_of quindle)" Depends)
case $depends in *libc6*) ;; *) fail "quindle's Depends lacks what dpkg-shlibdeps computes: '$depends'" ;; esac
echo "ok   quindle Depends: $depends"
dpkg-deb -I "$(deb_of libquindle1)" symbols >/dev/null 2>&1 || fail "libquindle1 has no symbols file"
[ "$(dpkg-deb -f "$(deb_of libquindle1)" Multi-Arch)" = same ] || fail "libquindle1 is not Multi-Arch: same"

# Installed: every file where Debian keeps it. A failed check purges the packages again.
# shellcheck disable=SC2086 # one argument per package
dpkg -i $debs >"$build.dpkg.log" 2>&1 || fail "dpkg -i (see $build.dpkg.log)"
work=$(mktemp -d)
installed=1
trap 'rm -rf "$work"; [ "$installed" = 0 ] || dpkg --purge $packages >/dev/null 2>&1 || true' EXIT
# shellcheck disable=SC2086
files=$(dpkg -L $packages)
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
lib=/usr/lib/$triplet
in_package() { # in_package PACKAGE FILE...
    p=$1
    shift
    list=$(dpkg -L "$p")
    for f in "$@"; do
        printf '%s\n' "$list" | grep -qx "$f" || fail "$p lacks $f"
    done
}
in_package libquindle1 "$lib/libquindle.so.1" "$lib/libquindle-seeded.so.1" "$lib/libquindle-medium.so.1" \
    /usr/share/doc/libquindle1/copyright
in_package libquindle-dev "$lib/libquindle.so" "$lib/libquindle-seeded.so" "$lib/libquindle-medium.so" \
    /usr/include/quindle.h /usr/include/quindle_medium.h "$lib/pkgconfig/quindle.pc" \
    "$lib/cmake/quindle/quindle-config.cmake" "$lib/libquindle-loader.a"
# What every installed tree holds is in one of the two library packages.
for f in $(installed_files | sed "s|^libdir |$lib/|; s|^prefix |/usr/|"); do
    printf '%s\n' "$files" | grep -qx "$f" || fail "no package holds $f"
done
in_package quindle /usr/bin/quindle /usr/share/man/man1/quindle-render.1.gz \
    /usr/share/quindle/presets/telephone.preset /usr/share/quindle/pipewire/telephone.conf
in_package quindle-lv2 /usr/lib/lv2/quindle.lv2/manifest.ttl /usr/lib/lv2/quindle.lv2/quindle_lv2.so
in_package python3-quindle /usr/lib/python3/dist-packages/quindle/__init__.py
# The bundle and the binding use the installed library, not copies of their own.
for link in /usr/lib/lv2/quindle.lv2/libquindle-seeded.so \
    /usr/lib/python3/dist-packages/quindle/_data/libquindle-seeded.so \
    /usr/lib/python3/dist-packages/quindle/_data/libquindle-medium.so \
    /usr/lib/python3/dist-packages/quindle/_data/libquindle-batch.so; do
    [ -L "$link" ] || fail "$link is not a link to the installed library"
    case $(readlink -f "$link") in $lib/libquindle-*.so.1.*) ;; *) fail "$link reaches $(readlink -f "$link")" ;; esac
done
# /lib is /usr/lib on a merged-/usr system: ldconfig may name either.
for so in libquindle.so.1 libquindle-seeded.so.1 libquindle-medium.so.1; do
    ldconfig -p | grep -Eq "$so .*=> (/usr)?/lib/$triplet/$so$" ||
        fail "ldconfig does not know $so after installing"
done

# A float file: lv2file writes the input's sample format.
"$py" - "$work/in.wav" <<'PY'
import sys, numpy as np, soundfile as sf
t = np.arange(48000)
sf.write(sys.argv[1], np.stack([0.25 * np.sin(t / 7), 0.2 * np.sin(t / 5)], 1).astype(np.float32),
         48000, subtype="FLOAT")
PY
(cd "$work" && /usr/bin/quindle render in.wav out.wav -p "High Cutoff=3400" --format float --quiet) ||
    fail "the installed quindle render failed"
[ -s "$work/out.wav" ] || fail "the installed quindle render wrote nothing"
# A preset by name comes from /usr/share/quindle/presets.
(cd "$work" && /usr/bin/quindle render in.wav phone.wav --preset telephone --quiet) ||
    fail "the installed quindle render --preset telephone failed"
check_cli_info /usr/bin/quindle "$lib/libquindle-seeded.so"
echo "ok   /usr/bin/quindle render"
check_lv2 "" "file:///usr/lib/lv2/quindle.lv2/"
# The installed plugin, through the link to the installed library, renders what the CLI does.
(cd "$work" && env -u LV2_PATH lv2file --ignore-clipping -i in.wav -o lv2.wav -p high_cutoff:3400 \
    urn:quindle:quindle >lv2file.log 2>&1) || fail "lv2file with the installed plugin: $(cat "$work/lv2file.log")"
same_audio() { # same_audio A.wav B.wav
    "$py" -c 'import sys, numpy as np, soundfile as sf
a, b = (sf.read(p, dtype="float32")[0] for p in sys.argv[1:3])
sys.exit(0 if a.shape == b.shape and np.array_equal(a.view(np.uint32), b.view(np.uint32)) else 1)' "$1" "$2"
}
same_audio "$work/lv2.wav" "$work/out.wav" || fail "the installed plugin's render differs from quindle render"
echo "ok   the installed plugins load (lv2info) and render as quindle render does (lv2file)"
# The binding from /usr/lib/python3/dist-packages, through the installed libraries and medium.
(cd "$work" && env -u PYTHONPATH -u QUINDLE_LIBRARY -u QUINDLE_MEDIUM_LIBRARY \
    -u QUINDLE_BATCH_LIBRARY "$py" - <<'PY') ||
import numpy as np, soundfile as sf, quindle
from quindle import _engine
lib = str(quindle.library_path())
assert lib.startswith("/usr/lib/python3/dist-packages/quindle/_data/"), lib
assert str(_engine.library_path()).startswith("/usr/lib/python3/dist-packages/quindle/_data/")
audio, rate = sf.read("in.wav", dtype="float32", always_2d=True)
out = quindle.process(audio.T.copy(), rate, preset="telephone")
assert out.shape[-1] == audio.shape[0] and np.isfinite(out).all(), out.shape
PY
    fail "the installed Python binding failed"
echo "ok   python3 -c 'import quindle' from dist-packages, preset telephone (with the medium)"
# The installed virtual microphone: PipeWire headless, the installed configuration and plugin.
if command -v dbus-run-session >/dev/null && command -v pipewire >/dev/null; then
    dbus-run-session -- "$py" "$src/lv2/tests/pipewire_check.py" /usr/lib/lv2 \
        /usr/share/quindle/pipewire /usr/bin/quindle "$work/pipewire" >"$work/pipewire.log" 2>&1 ||
        fail "the installed PipeWire microphone: $(cat "$work/pipewire.log")"
    echo "ok   pipewire -c /usr/share/quindle/pipewire/telephone.conf: the recording equals quindle render"
fi
[ "$(man -w quindle-render)" = /usr/share/man/man1/quindle-render.1.gz ] ||
    fail "man does not find quindle-render"
man -l /usr/share/man/man1/quindle.1.gz >/dev/null 2>&1 || fail "man -l quindle.1.gz"
[ "$(env -u PKG_CONFIG_PATH pkg-config --variable=module quindle)" = "$lib/libquindle.so.1" ] ||
    fail "pkg-config does not describe the installed library"
echo "ok   man quindle-render, pkg-config quindle"

# Without the -dev package, the programs find the library by its soname.
dpkg --purge libquindle-dev >>"$build.dpkg.log" 2>&1 || fail "dpkg --purge libquindle-dev"
check_cli_info /usr/bin/quindle "$lib/libquindle-seeded.so.1"
(cd "$work" && /usr/bin/quindle render in.wav out2.wav -p "High Cutoff=3400" --format float --quiet) ||
    fail "quindle render without libquindle-dev failed"
same_audio "$work/out2.wav" "$work/out.wav" || fail "quindle render without libquindle-dev differs"
echo "ok   quindle render without libquindle-dev (the library by its soname)"

# Removed: nothing of them is left.
# shellcheck disable=SC2086
dpkg --purge $packages >>"$build.dpkg.log" 2>&1 || fail "dpkg --purge (see $build.dpkg.log)"
installed=0
left=""
for f in $files; do
    [ -d "$f" ] && continue
    [ -e "$f" ] || [ -L "$f" ] && left="$left $f"
done
[ -z "$left" ] || fail "left after removal:$left"
for d in /usr/lib/lv2/quindle.lv2 /usr/share/quindle /usr/lib/python3/dist-packages/quindle \
    $lib/cmake/quindle; do
    [ ! -d "$d" ] || fail "$d is left after removal"
done
! ldconfig -p | grep -q libquindle || fail "ldconfig still lists libquindle after removal"
echo "ok   purged without leftovers"

# lintian: errors fail, and so do the library-packaging warnings this split is for; the rest is
# listed for the record.
# shellcheck disable=SC2086
lintian --tag-display-limit 0 $debs >"$build.lintian.log" 2>&1 || true
cat "$build.lintian.log"
! grep -q '^E:' "$build.lintian.log" || fail "lintian reports errors (above)"
for tag in package-name-doesnt-match-sonames link-to-shared-library-in-wrong-package \
    shared-library-lacks-version no-symbols-control-file lacks-versioned-link-to-shared-library; do
    ! grep -q " $tag" "$build.lintian.log" || fail "lintian: $tag (above)"
done
echo "ok   lintian: $(grep -c '^W:' "$build.lintian.log" || true) warning(s), no error"
