#!/bin/sh
# make-man.sh QUINDLE OUTDIR VERSION [PREFIX LIBDIR]: man pages for `quindle` and each of its
# subcommands, made by help2man from the built program's own --help (NAME, SYNOPSIS, OPTIONS),
# so they never drift from it, plus the sections of man/<page>.h2m (more DESCRIPTION, EXAMPLES)
# and man/common.h2m (EXIT STATUS, ENVIRONMENT, FILES, whose paths are PREFIX's: /usr/local
# and lib when not given). Writes OUTDIR/quindle.1 and OUTDIR/quindle-<subcommand>.1, each also
# gzipped (what gets installed).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
quindle=$1
out=$2
version=$3
prefix=${4:-/usr/local}
libdir=${5:-lib}
case $libdir in /*) ;; *) libdir=$prefix/$libdir ;; esac
command -v help2man >/dev/null || {
    echo "make-man.sh: help2man is not installed (Debian: help2man)" >&2
    exit 1
}
mkdir -p "$out"
rm -f "$out"/*.1 "$out"/*.1.gz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

help=$("$quindle" --help)
subs=$(printf '%s\n' "$help" | "$here/subcommands.sh")
[ -n "$subs" ] || {
    echo "make-man.sh: '$quindle --help' lists no subcommands" >&2
    exit 1
}

{
    echo "[SEE ALSO]"
    line=".BR quindle (1)"
    for s in $subs; do line="$line,
.BR quindle-$s (1)"; done
    echo "$line"
    echo ".PP"
    echo "The LV2 plugins are urn:quindle:quindle and urn:quindle:quindle\\-mono."
} >"$work/see-also"
sed -e "s|@PRESETS@|$prefix/share/quindle/presets|g" -e "s|@LIBDIR@|$libdir|g" \
    -e "s|@PIPEWIRE@|$prefix/share/quindle/pipewire|g" \
    "$here/man/common.h2m" >"$work/common"

page() { # page NAME DESCRIPTION PROGRAM
    [ -f "$here/man/$1.h2m" ] || {
        echo "make-man.sh: no $here/man/$1.h2m (the page's description and EXAMPLES)" >&2
        exit 1
    }
    cat "$here/man/$1.h2m" "$work/common" "$work/see-also" >"$work/$1.h2m"
    help2man -N -s 1 -m "Quindle manual" -S "Quindle $version" -n "$2" \
        --version-string="$version" -i "$work/$1.h2m" -o "$out/$1.1" "$3"
    gzip -9nc "$out/$1.1" >"$out/$1.1.gz"
}

summary=$(printf '%s\n' "$help" | sed -n '1s/^quindle: //p')
page quindle "${summary:-voice degradation effect for audio files}" "$quindle"
for s in $subs; do
    # A program of the subcommand's name, so the page is named after it.
    printf '#!/bin/sh\nexec "%s" %s "$@"\n' "$quindle" "$s" >"$work/quindle-$s"
    chmod +x "$work/quindle-$s"
    what=$(printf '%s\n' "$help" | sed -n "/^Subcommands:/,\${s/^  $s  *//p}" | head -n 1)
    # help2man's NAME line reads "quindle-render - render audio files ...".
    page "quindle-$s" "$(printf '%s' "${what:-quindle $s}" | sed 's/^./\L&/')" "$work/quindle-$s"
done
