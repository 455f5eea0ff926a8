#!/bin/sh
# Instructions per frame in the settled state, under callgrind: quindle-bench-count warms an
# instance up uncounted (30 s of voice) and counts N blocks of the module (count.cpp).
#   bench/count.sh BUILD [CASE[/BLOCK] ...] [-- quindle-bench-count options]
# Cases default to: floor default/512 busy/512 silence/512 pause/512 default/32 default/1.
# Extra callgrind options can come in CALLGRIND_OPTS (e.g. --dump-instr=yes); the output files
# stay in BUILD/bench-files/count/.
set -eu
build=${1:?usage: bench/count.sh BUILD [CASE[/BLOCK] ...]}
shift
cases=""
while [ $# -gt 0 ] && [ "$1" != "--" ]; do cases="$cases $1"; shift; done
[ $# -gt 0 ] && shift
[ -n "$cases" ] || cases="floor default/512 busy/512 silence/512 pause/512 default/32 default/1"
command -v valgrind >/dev/null || { echo "count.sh: valgrind is not installed" >&2; exit 1; }
bin=$build/bin/quindle-bench-count
[ -x "$bin" ] || { echo "count.sh: $bin not built" >&2; exit 1; }
out=$build/bench-files/count
mkdir -p "$out"
printf '  %-14s %12s\n' case instr/frame
for c in $cases; do
    name=${c%%/*}
    block=512
    [ "$name" = "$c" ] || block=${c#*/}
    blocks=$((102400 / block))
    [ "$blocks" -le 2000 ] || blocks=2000
    file=$out/callgrind.$name.$block.out
    # shellcheck disable=SC2086
    valgrind --tool=callgrind --instr-atstart=no --collect-atstart=no \
        --toggle-collect='*count_module*' --toggle-collect='*count_floor*' \
        ${CALLGRIND_OPTS:-} --callgrind-out-file="$file" \
        "$bin" "$name" --block "$block" --blocks "$blocks" "$@" >"$out/$name.$block.txt" 2>&1 ||
        { cat "$out/$name.$block.txt" >&2; exit 1; }
    frames=$(sed -n 's/^frames \([0-9]*\).*/\1/p' "$out/$name.$block.txt")
    ir=$(sed -n 's/^totals: *\([0-9]*\).*/\1/p' "$file")
    awk -v c="$c" -v ir="$ir" -v f="$frames" 'BEGIN { printf "  %-14s %12.1f\n", c, ir / f }'
done
