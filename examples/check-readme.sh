#!/bin/sh
# check-readme.sh README SOURCE: the README's loading snippet must be, line for line, the part
# of SOURCE between its README markers, which the build compiles.
set -eu
readme=$1 source=$2
want=$(sed -n '/README: from here/,/README: to here/p' "$source" | sed '1d;$d')
got=$(awk '/^### Loading it from a host/ {f = 1} f && /^```c$/ {g = 1; next} g && /^```$/ {exit} g' "$readme")
[ "$want" = "$got" ] || {
    echo "the README's loading snippet differs from $source:" >&2
    printf '%s\n' "$want" >/tmp/check-readme.want.$$
    printf '%s\n' "$got" | diff /tmp/check-readme.want.$$ - >&2 || true
    rm -f /tmp/check-readme.want.$$
    exit 1
}
echo "ok   the README's loading snippet is $source"
