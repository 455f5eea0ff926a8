#!/bin/sh
# check-hardening.sh BUILD_DIR [fortify]: installs BUILD_DIR into a fresh prefix and checks every
# ELF file there (the binaries, the libraries, the LV2 plugin) for what cmake/QuindleHardening.cmake
# gives: full RELRO (GNU_RELRO and BIND_NOW), the stack protector (__stack_chk_fail) and, with
# "fortify" (optimised builds without sanitizers), fortified libc calls: every compile command of
# the build has -D_FORTIFY_SOURCE, and no file calls the printf family unchecked (glibc's headers
# turn every such call into __*_chk under _FORTIFY_SOURCE; other functions only where the
# compiler cannot prove the call safe, so their plain form proves nothing).
set -eu
[ $# -ge 1 ] && [ $# -le 2 ] || {
    echo "usage: check-hardening.sh BUILD_DIR [fortify]" >&2
    exit 2
}
build=$1
fortify=${2:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
failed=0
if [ "$fortify" = fortify ]; then
    /usr/bin/python3 - "$build/compile_commands.json" <<'PY' || failed=1
import json, sys
for e in json.load(open(sys.argv[1])):
    cmd = e.get("command") or " ".join(e.get("arguments", []))
    if "-D_FORTIFY_SOURCE=" not in cmd or "-fstack-protector-strong" not in cmd:
        sys.exit(f"check-hardening: {e['file']} is compiled without the hardening flags: {cmd}")
PY
fi
count=0
find "$work/prefix" -type f >"$work/files"
while IFS= read -r f; do
    # Executables and shared objects; static archives are linked into someone else's.
    readelf -h "$f" 2>/dev/null | grep -Eq 'Type: +(EXEC|DYN)' || continue
    count=$((count + 1))
    name=${f#"$work/prefix/"}
    dyn=$(readelf -dW "$f")
    syms=$(readelf --dyn-syms -W "$f")
    if ! readelf -lW "$f" | grep -q GNU_RELRO; then
        echo "check-hardening: $name has no RELRO segment" >&2
        failed=1
    fi
    if ! printf '%s\n' "$dyn" | grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*\bNOW\b'; then
        echo "check-hardening: $name is not linked with -z now (no BIND_NOW)" >&2
        failed=1
    fi
    if ! printf '%s\n' "$syms" | grep -q ' __stack_chk_fail'; then
        echo "check-hardening: $name has no stack protector (__stack_chk_fail)" >&2
        failed=1
    fi
    if [ "$fortify" = fortify ] &&
        printf '%s\n' "$syms" | grep -Eq ' UND (printf|fprintf|vprintf|vfprintf|dprintf)(@|$)'; then
        echo "check-hardening: $name calls the printf family unfortified" >&2
        failed=1
    fi
done <"$work/files"
[ "$count" -gt 0 ] || {
    echo "check-hardening: no ELF files installed" >&2
    exit 1
}
[ "$failed" -eq 0 ] || exit 1
echo "check-hardening: $count installed ELF files have full RELRO and the stack protector${fortify:+, and fortified calls}"
