#!/bin/sh
# make-man.sh QUINDLE OUTDIR VERSION: man pages for `quindle` and each of its subcommands,
# made by help2man from the built program's own --help, so they never drift from it. Writes
# OUTDIR/quindle.1 and OUTDIR/quindle-<subcommand>.1, each also gzipped (what gets installed).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
quindle=$1
out=$2
version=$3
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
    echo "The presets are plain text files in"
    echo ".I share/quindle/presets"
    echo "under the installation prefix"
    echo "(/usr for the Debian package); the LV2 plugin is urn:quindle:quindle."
} >"$work/see-also"

page() { # page NAME DESCRIPTION PROGRAM
    help2man -N -s 1 -m "Quindle manual" -S "Quindle $version" -n "$2" \
        --version-string="$version" -i "$work/see-also" -o "$out/$1.1" "$3"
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
