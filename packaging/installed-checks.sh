# shellcheck shell=sh
# installed-checks.sh: the checks of an installed tree that check-install.sh (a fresh prefix) and
# check-deb.sh (the package in /usr) share. Sourced (not run) after the caller defines fail().

# installed_files: what every installed tree holds, a line each: "libdir NAME" (below the library
# folder) or "prefix NAME" (below the prefix).
installed_files() {
    cat <<'LIST'
libdir libquindle.so.1.0.0
libdir libquindle.so.1
libdir libquindle-seeded.so.1.0.0
libdir libquindle-seeded.so.1
libdir libquindle-medium.so.1.0.0
libdir libquindle-medium.so.1
libdir libquindle-batch.so.1.0.0
libdir libquindle-batch.so.1
libdir libquindle-loader.a
libdir pkgconfig/quindle.pc
libdir pkgconfig/quindle-loader.pc
libdir pkgconfig/quindle-batch.pc
libdir cmake/quindle/quindle-config.cmake
libdir cmake/quindle/quindle-config-version.cmake
libdir cmake/quindle/quindle-targets.cmake
prefix include/quindle.h
prefix include/quindle_loader.h
prefix include/quindle_medium.h
prefix include/quindle_batch.h
LIST
}

# lv2info_of LV2DIR URI: lv2info's text for URI with LV2_PATH=LV2DIR, or with the hosts' default
# path when LV2DIR is empty.
lv2info_of() {
    if [ -n "$1" ]; then
        LV2_PATH=$1 lv2info "$2" 2>&1
    else
        env -u LV2_PATH lv2info "$2" 2>&1
    fi
}

# check_lv2 LV2DIR [BUNDLE]: both plugins of the bundle load from LV2DIR (see lv2info_of) and
# lv2info reports no error for either; with BUNDLE, the stereo one comes from that bundle URI.
check_lv2() {
    lv2_out=$(lv2info_of "$1" urn:quindle:quindle) || fail "lv2info: $lv2_out"
    if [ $# -ge 2 ]; then
        printf '%s\n' "$lv2_out" | grep -q "Bundle: *$2" ||
            fail "lv2info does not find the installed bundle: $lv2_out"
    fi
    ! printf '%s\n' "$lv2_out" | grep -qi error || fail "lv2info prints errors: $lv2_out"
    lv2_out=$(lv2info_of "$1" urn:quindle:quindle-mono) || fail "no mono plugin"
    ! printf '%s\n' "$lv2_out" | grep -qi error || fail "lv2info prints errors: $lv2_out"
}

# check_cli_info QUINDLE SEEDED [BUILD]: the installed CLI's `info` runs and names the installed
# seeded library SEEDED (an absolute path), and, with BUILD, never the build tree.
check_cli_info() {
    cli_out=$("$1" info 2>&1) || fail "installed quindle info: $cli_out"
    printf '%s\n' "$cli_out" | grep -qF "$2" ||
        fail "the installed quindle does not load the installed library: $("$1" info)"
    if [ $# -ge 3 ]; then
        case $cli_out in *"$3"*) fail "installed quindle uses the build tree: $cli_out" ;; esac
    fi
}
