#!/bin/sh
# check-deb.sh BUILD_DIR: the Debian package from start to end, as CI runs it (as root, on a
# machine it may install to). Configures and builds the tree in BUILD_DIR for /usr, makes the
# .deb with cpack (dependencies by dpkg-shlibdeps), installs it with dpkg -i, runs the
# installed `quindle render`, `lv2info urn:quindle:quindle`, man and pkg-config from the
# installed paths, removes the package and checks that none of its files is left, and lints
# it (errors fail, warnings are listed).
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
if dpkg-query -W -f='${Status}' quindle 2>/dev/null | grep -q 'install ok installed'; then
    fail "a quindle package is installed already; remove it first (dpkg -r quindle)"
fi
jobs=$(nproc 2>/dev/null || echo 4)

# The package's own tree: /usr, so GNUInstallDirs picks /usr/lib/<triplet>; the Debian docs on;
# only what the package ships (the module, the CLI, the plugin).
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DQUINDLE_DEBIAN_DOCS=ON -DQUINDLE_TESTS=OFF -DQUINDLE_TOOL_DIRS="cli;lv2" \
    >"$build.configure.log" 2>&1 || fail "configure (see $build.configure.log)"
cmake --build "$build" -j "$jobs" >"$build.build.log" 2>&1 || fail "build (see $build.build.log)"
rm -f "$build"/quindle_*.deb
(cd "$build" && cpack -G DEB) >"$build.cpack.log" 2>&1 || fail "cpack (see $build.cpack.log)"
deb=$(ls "$build"/quindle_*.deb)
echo "ok   built $(basename "$deb")"
depends=$(dpkg-deb -f "$deb" Depends)
case $depends in *libc6*) ;; *) fail "Depends lacks what dpkg-shlibdeps computes: '$depends'" ;; esac
echo "ok   Depends: $depends"

# Installed: every file where Debian keeps it. A failed check removes the package again.
dpkg -i "$deb" >"$build.dpkg.log" 2>&1 || fail "dpkg -i (see $build.dpkg.log)"
work=$(mktemp -d)
installed=1
trap 'rm -rf "$work"; [ "$installed" = 0 ] || dpkg --purge quindle >/dev/null 2>&1 || true' EXIT
files=$(dpkg -L quindle)
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
# What every installed tree holds, then what only the package's (the CLI, the plugin, the docs).
for f in $(installed_files | sed "s|^libdir |/usr/lib/$triplet/|; s|^prefix |/usr/|") \
    /usr/bin/quindle /usr/lib/lv2/quindle.lv2/manifest.ttl /usr/share/man/man1/quindle-render.1.gz \
    /usr/share/quindle/presets/telephone.preset /usr/share/doc/quindle/copyright; do
    printf '%s\n' "$files" | grep -qx "$f" || fail "the package lacks $f"
done
# /lib is /usr/lib on a merged-/usr system: ldconfig may name either.
ldconfig -p | grep -Eq "libquindle.so.1 .*=> (/usr)?/lib/$triplet/libquindle.so.1$" ||
    fail "ldconfig does not know libquindle.so.1 after installing"

python3 - "$work/in.wav" <<'PY'
import math, struct, sys, wave
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(2); w.setsampwidth(2); w.setframerate(48000)
    w.writeframes(b"".join(struct.pack("<hh", int(8000 * math.sin(i / 7)), int(6000 * math.sin(i / 5)))
                           for i in range(48000)))
PY
(cd "$work" && /usr/bin/quindle render in.wav out.wav -p "High Cutoff=3400" --quiet) ||
    fail "the installed quindle render failed"
[ -s "$work/out.wav" ] || fail "the installed quindle render wrote nothing"
# A preset by name comes from /usr/share/quindle/presets.
(cd "$work" && /usr/bin/quindle render in.wav phone.wav --preset telephone --quiet) ||
    fail "the installed quindle render --preset telephone failed"
check_cli_info /usr/bin/quindle "/usr/lib/$triplet/libquindle-seeded.so"
echo "ok   /usr/bin/quindle render"
check_lv2 "" "file:///usr/lib/lv2/quindle.lv2/"
echo "ok   lv2info urn:quindle:quindle (and -mono) from /usr/lib/lv2"
[ "$(man -w quindle-render)" = /usr/share/man/man1/quindle-render.1.gz ] ||
    fail "man does not find quindle-render"
man -l /usr/share/man/man1/quindle.1.gz >/dev/null 2>&1 || fail "man -l quindle.1.gz"
[ "$(env -u PKG_CONFIG_PATH pkg-config --variable=module quindle)" = "/usr/lib/$triplet/libquindle.so.1" ] ||
    fail "pkg-config does not describe the installed library"
echo "ok   man quindle-render, pkg-config quindle"

# Removed: nothing of it is left.
dpkg --purge quindle >>"$build.dpkg.log" 2>&1 || fail "dpkg --purge (see $build.dpkg.log)"
installed=0
left=""
for f in $files; do
    [ -d "$f" ] && continue
    [ -e "$f" ] || [ -L "$f" ] && left="$left $f"
done
[ -z "$left" ] || fail "left after removal:$left"
[ ! -d /usr/lib/lv2/quindle.lv2 ] || fail "/usr/lib/lv2/quindle.lv2 is left after removal"
! ldconfig -p | grep -q libquindle || fail "ldconfig still lists libquindle after removal"
echo "ok   removed without leftovers"

# lintian: errors fail; warnings and the rest are listed for the record.
lintian --tag-display-limit 0 "$deb" >"$build.lintian.log" 2>&1 || true
cat "$build.lintian.log"
! grep -q '^E:' "$build.lintian.log" || fail "lintian reports errors (above)"
echo "ok   lintian: $(grep -c '^W:' "$build.lintian.log" || true) warning(s), no error"
