#!/bin/sh
# The example hosts as CI runs them.
#   check.sh run BINDIR              two instances in one process equal one instance per process,
#                                    and the host linked against libquindle.so agrees
#   check.sh installed BUILD WORK    installs BUILD into WORK/prefix, builds the examples against
#                                    it with pkg-config and with find_package, and runs both
# EXAMPLE_FLAGS: extra compiler and linker flags for the consumers (a sanitizer build's).
set -eu
here=$(cd "$(dirname "$0")" && pwd)

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# check_run BINDIR [MODULE]
check_run() {
    bin=$1
    shift
    both=$("$bin/quindle-example" "$@") || fail "quindle-example $*"
    a=$("$bin/quindle-example" --only A "$@") || fail "quindle-example --only A"
    b=$("$bin/quindle-example" --only B "$@") || fail "quindle-example --only B"
    [ "$both" = "$(printf '%s\n%s' "$a" "$b")" ] ||
        fail "two instances in one process differ from one per process:
$both
against
$a
$b"
    [ "${a#A }" != "${b#B }" ] || fail "instances A and B give the same output: no test at all"
    linked=$("$bin/quindle-example-linked") || fail "quindle-example-linked"
    echo "$linked" | grep -qx "$a" || fail "the linked host gives '$linked', expected '$a'"
    echo "ok   $bin: $(echo "$both" | tr '\n' ' ')equal to separate processes and the linked host"
}

case ${1:-} in
run)
    [ $# -eq 2 ] || fail "usage: check.sh run BINDIR"
    check_run "$2"
    ;;
installed)
    [ $# -eq 3 ] || fail "usage: check.sh installed BUILD WORK"
    build=$2
    work=$3
    # WORK is emptied first, but only when check.sh made it (its mark) or it is empty: a WORK
    # given by mistake must never lose someone's files.
    mark=.made-by-examples-check
    if [ -e "$work" ] || [ -L "$work" ]; then
        [ -d "$work" ] || fail "$work exists and is not a directory: give a new or empty WORK"
        [ -e "$work/$mark" ] || [ -z "$(ls -A "$work")" ] ||
            fail "$work is not empty and was not made by check.sh: give a new or empty WORK"
        rm -rf "$work"
    fi
    mkdir -p "$work"
    : >"$work/$mark"
    prefix=$work/prefix
    cmake --install "$build" --prefix "$prefix" >"$work/install.log" ||
        fail "cmake --install (see $work/install.log)"
    flags=${EXAMPLE_FLAGS:-}

    # pkg-config: the .pc files name the real prefix, not the build tree.
    pcdir=$(dirname "$(find "$prefix" -name quindle.pc | head -n 1)")
    [ -f "$pcdir/quindle.pc" ] || fail "no quindle.pc under $prefix"
    module=$(PKG_CONFIG_PATH=$pcdir pkg-config --variable=module quindle)
    case $module in "$prefix"/*) ;; *) fail "quindle.pc names the module $module" ;; esac
    [ -f "$module" ] || fail "quindle.pc names $module, which is not installed"
    PKG_CONFIG_PATH=$pcdir make -s -C "$here" O="$work/pkg-config" EXTRA="$flags" \
        >"$work/pkg-config.log" 2>&1 || fail "pkg-config build (see $work/pkg-config.log)"
    check_run "$work/pkg-config"

    # find_package(quindle CONFIG): quindle::quindle and quindle::loader.
    cmake -S "$here" -B "$work/find-package" -DCMAKE_PREFIX_PATH="$prefix" \
        -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >"$work/find-package.log" 2>&1 &&
        cmake --build "$work/find-package" >>"$work/find-package.log" 2>&1 ||
        fail "find_package build (see $work/find-package.log)"
    check_run "$work/find-package"
    # Both consumers load the installed library, not the build tree's.
    for bin in "$work/pkg-config" "$work/find-package"; do
        ldd "$bin/quindle-example-linked" | grep -q "$prefix/.*libquindle.so.1" ||
            fail "$bin/quindle-example-linked does not use the installed libquindle.so.1"
        strings "$bin/quindle-example" | grep -q "^$prefix/.*libquindle.so" ||
            fail "$bin/quindle-example does not default to the installed module"
    done
    ;;
*)
    fail "usage: check.sh run BINDIR | installed BUILD WORK"
    ;;
esac
