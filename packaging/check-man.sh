#!/bin/sh
# check-man.sh QUINDLE MANDIR: every subcommand that `quindle --help` lists has a page, and every
# page formats with `man -l` without a warning, has the sections a user looks for (EXIT STATUS,
# ENVIRONMENT, FILES, EXAMPLES among them) and shows its options.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
quindle=$1
dir=$2
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
command -v man >/dev/null || fail "man is not installed (Debian: man-db)"
subs=$("$quindle" --help | "$here/subcommands.sh")
[ -n "$subs" ] || fail "'$quindle --help' lists no subcommands"
for name in quindle $(for s in $subs; do echo "quindle-$s"; done); do
    page=$dir/$name.1.gz
    [ -f "$page" ] || fail "no man page $page"
    # MANWIDTH fixes the layout; groff's warnings (-ww) go to stderr, which must stay empty.
    text=$(MANWIDTH=80 MAN_KEEP_FORMATTING=0 man --warnings=w -l "$page" 2>"$dir/$name.err" | col -b) ||
        fail "man -l $page failed: $(cat "$dir/$name.err")"
    [ ! -s "$dir/$name.err" ] || fail "man -l $page warns: $(cat "$dir/$name.err")"
    for section in NAME SYNOPSIS DESCRIPTION OPTIONS 'EXIT STATUS' ENVIRONMENT FILES EXAMPLES \
        'SEE ALSO'; do
        printf '%s\n' "$text" | grep -qx "$section" || fail "$page has no $section section"
    done
    printf '%s\n' "$text" | grep -q -- '--help' || fail "$page does not show the options"
    rm -f "$dir/$name.err"
done
echo "ok   man pages: quindle $(echo "$subs" | tr '\n' ' ')format cleanly with man -l"
