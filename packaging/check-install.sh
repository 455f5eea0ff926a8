#!/bin/sh
# check-install.sh BUILD_DIR [WORK_DIR]: installs a configured and built tree into a fresh
# prefix and checks what a host developer gets there: the soname chain, the header, the .pc
# files and the CMake package naming that prefix, the LV2 bundle, the man pages; then builds the
# example hosts against it with pkg-config and with find_package and runs them (two instances
# through the loader, equal to separate processes). CI calls it after building BUILD_DIR.
set -eu
[ $# -ge 1 ] && [ $# -le 2 ] || {
    echo "usage: check-install.sh BUILD_DIR [WORK_DIR]" >&2
    exit 2
}
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
# The prefix must lie outside the build tree, which the check below looks for.
if [ $# -eq 2 ]; then
    work=$2
else
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
. "$here/installed-checks.sh"

# examples/check.sh installs into WORK/prefix and builds and runs both consumers.
"$here/../examples/check.sh" installed "$build" "$work"
prefix=$work/prefix

libdir=$(dirname "$(find "$prefix" -name libquindle.so.1.0.0 | head -n 1)")
[ -f "$libdir/libquindle.so.1.0.0" ] || fail "libquindle.so.1.0.0 is not installed"
for lib in libquindle libquindle-seeded libquindle-medium libquindle-batch; do
    [ "$(readlink "$libdir/$lib.so")" = "$lib.so.1" ] || fail "$lib.so does not point at $lib.so.1"
    [ "$(readlink "$libdir/$lib.so.1")" = "$lib.so.1.0.0" ] ||
        fail "$lib.so.1 does not point at $lib.so.1.0.0"
    readelf -d "$libdir/$lib.so.1.0.0" | grep -q "SONAME.*\[$lib.so.1\]" ||
        fail "$lib.so.1.0.0 lacks the soname $lib.so.1"
    [ ! -x "$libdir/$lib.so.1.0.0" ] || fail "$lib.so.1.0.0 is installed executable"
done
# The bundle reaches the installed module through a relative link, not a copy of its own.
bundle_lib=$(find "$prefix" -path "*/quindle.lv2/libquindle-seeded.so")
[ -L "$bundle_lib" ] && [ "$(readlink -f "$bundle_lib")" = "$(readlink -f "$libdir/libquindle-seeded.so.1")" ] ||
    fail "the installed bundle's libquindle-seeded.so is not a link to $libdir/libquindle-seeded.so.1"
case $(readlink "$bundle_lib") in /*) fail "the bundle's link is absolute: $(readlink "$bundle_lib")" ;; esac
[ -f "$prefix/share/quindle/pipewire/telephone.conf" ] || fail "no PipeWire configuration installed"
# A fail in the loop ends its subshell, and set -e the script with it.
installed_files | while read -r base f; do
    case $base in libdir) dir=$libdir ;; *) dir=$prefix ;; esac
    [ -f "$dir/$f" ] || fail "$f is not installed"
done
# Nothing installed may point back into the build or source tree.
if grep -rl -e "$build" -e "$(cd "$here/.." && pwd)" "$libdir/pkgconfig" "$libdir/cmake" \
    "$prefix/include"; then
    fail "installed files name the build or source tree"
fi
pkg=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --modversion quindle)
[ "$pkg" = "$(sed -n 's/^#define QUINDLE_VERSION_MAJOR \([0-9]*\)$/\1/p' "$prefix/include/quindle.h").$(
    sed -n 's/^#define QUINDLE_VERSION_MINOR \([0-9]*\)$/\1/p' "$prefix/include/quindle.h").$(
    sed -n 's/^#define QUINDLE_VERSION_PATCH \([0-9]*\)$/\1/p' "$prefix/include/quindle.h")" ] ||
    fail "quindle.pc says version $pkg, the header another"

# The LV2 bundle, alone in its folder of bundles, loads from the installed path.
lv2dir=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --variable=lv2dir quindle)
[ -f "$lv2dir/quindle.lv2/manifest.ttl" ] || fail "no LV2 bundle in $lv2dir (quindle.pc's lv2dir)"
if command -v lv2info >/dev/null; then
    check_lv2 "$lv2dir"
fi
# The installed CLI, when built, loads the installed library, not the build tree's.
if [ -x "$prefix/bin/quindle" ]; then
    check_cli_info "$prefix/bin/quindle" "$(cd "$libdir" && pwd)/libquindle-seeded.so" "$build"
fi
# Man pages, when the build made them (the CLI was built).
if [ -d "$build/man" ]; then
    for page in "$build"/man/*.1.gz; do
        [ -f "$prefix/share/man/man1/${page##*/}" ] || fail "${page##*/} is not installed"
    done
fi
echo "ok   installed tree at $prefix: sonames, header, pkg-config, CMake package, LV2 bundle"
