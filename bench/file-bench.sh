#!/usr/bin/env bash
# file-bench.sh BUILDDIR [--minutes M] [--runs N] [--files F] [--no-batch]
#
# The CLI on real files. A synthetic voice of M minutes (default 10) at 48000 Hz, stereo float
# WAV, is rendered with `quindle render` and, alternating with it in every round, copied with
# `sox IN OUT` (reading and writing the file alone), put through a comparable sox chain, and
# rendered by the CLI with libquindle-null.so (a module that does nothing: the CLI's own share).
# Then batch mode renders F copies (default 16) with --jobs 1, 2, 4 and the number of cores.
# Wall-clock medians of N rounds (default 5; batch rounds default to 3). Files go to
# BUILDDIR/bench-files, which is reused between runs (the input is generated once).
set -euo pipefail

die() { echo "file-bench: $*" >&2; exit 1; }

[ $# -ge 1 ] || die "usage: file-bench.sh BUILDDIR [--minutes M] [--runs N] [--files F] [--no-batch]"
build=$(cd "$1" 2>/dev/null && pwd) || die "$1: no such build directory"
shift
minutes=10 runs=5 files=16 batch=1 batch_runs=3
while [ $# -gt 0 ]; do
    case "$1" in
        --minutes) minutes=${2:?}; shift 2 ;;
        --runs) runs=${2:?}; batch_runs=$2; shift 2 ;;
        --files) files=${2:?}; shift 2 ;;
        --no-batch) batch=0; shift ;;
        *) die "unknown option $1" ;;
    esac
done
[[ $minutes =~ ^[0-9]+$ && $minutes -ge 1 ]] || die "--minutes wants a whole number >= 1"
[[ $runs =~ ^[0-9]+$ && $runs -ge 1 ]] || die "--runs wants a whole number >= 1"
[[ $files =~ ^[0-9]+$ && $files -ge 1 ]] || die "--files wants a whole number >= 1"

quindle=$build/bin/quindle
voice=$build/bin/quindle-bench-voice
null=$build/lib/libquindle-null.so
[ -x "$quindle" ] || die "$quindle not built (the CLI); build the project first"
[ -f "$null" ] || die "$null not built; build the project first"
[ -x "$voice" ] || die "$voice not built; build the project first"
command -v sox >/dev/null || die "sox not found (Debian: sox)"

dir=$build/bench-files
mkdir -p "$dir"
seconds=$((minutes * 60))
input=$dir/voice-${minutes}min.wav
if [ ! -s "$input" ]; then
    echo "file-bench: writing $input ($minutes min of synthetic voice)" >&2
    "$voice" "$seconds" | sox -t raw -r 48000 -e floating-point -b 32 -c 2 - -t wav "$input.part"
    mv "$input.part" "$input"
fi

# shellcheck source=bench/timing.sh
. "$(dirname "$0")/timing.sh"

out=$dir/out.wav
render_t="" copy_t="" chain_t="" null_t=""
# Warm the page cache and every binary once before timing.
cat "$input" >/dev/null
"$quindle" render "$input" "$out" -f -q || die "quindle render failed on $input"
for ((i = 0; i < runs; i++)); do
    render_t+=" $(wall "$quindle" render "$input" "$out" -f -q)"
    copy_t+=" $(wall sox "$input" "$out")"
    null_t+=" $(wall "$quindle" --module "$null" render "$input" "$out" -f -q)"
    chain_t+=" $(wall sox "$input" "$out" overdrive 10 equalizer 1300 1q 8 lowpass 5500 \
        highpass 180 compand 0.1,1.2 -60,-60,-30,-15,0,-5 -3 gain -3)"
done
rm -f "$out"
r=$(median <<<"$render_t") c=$(median <<<"$copy_t") s=$(median <<<"$chain_t")
n=$(median <<<"$null_t")

echo "File benchmark: $minutes min of 48000 Hz stereo float WAV, median of $runs alternating rounds"
printf "  %-34s %9s s  %7s x realtime\n" "quindle render" "$(secs "$r")" "$(ratio "$((seconds * 1000000))" "$r")"
printf "  %-34s %9s s  %7s x realtime\n" "sox copy (read + write only)" "$(secs "$c")" "$(ratio "$((seconds * 1000000))" "$c")"
printf "  %-34s %9s s  %7s x realtime\n" "sox chain (overdrive ... gain)" "$(secs "$s")" "$(ratio "$((seconds * 1000000))" "$s")"
printf "  %-34s %9s s  %7s x realtime\n" "quindle render, null module" "$(secs "$n")" "$(ratio "$((seconds * 1000000))" "$n")"
verdict=$(awk -v r="$r" -v c="$c" 'BEGIN {print (r <= 2.5 * c) ? "MET" : "NOT MET"}')
echo "  render / sox copy  = $(ratio "$r" "$c")x  (target at most 2.5x)  $verdict"
echo "  render / sox chain = $(ratio "$r" "$s")x"
echo "  the CLI's own share (null module) = $(ratio "$n" "$c")x the sox copy; the module's share of"
echo "  the render = $(awk -v r="$r" -v n="$n" 'BEGIN {printf "%.0f", 100 * (r - n) / r}')%"

[ "$batch" -eq 1 ] || exit 0

cores=$(nproc)
jobs_list="1 2 4"
[ "$cores" -gt 4 ] && jobs_list+=" $cores"
[ "$cores" -eq 3 ] && jobs_list="1 2 3"
ins=()
mkdir -p "$dir/batch-in"
for ((i = 1; i <= files; i++)); do
    f=$dir/batch-in/voice-$i.wav
    # Hard links: distinct names for the CLI, one copy on disk and in the page cache.
    ln -f "$input" "$f"
    ins+=("$f")
done
declare -A bt
for n in $jobs_list; do bt[$n]=""; done
for ((i = 0; i < batch_runs; i++)); do
    for n in $jobs_list; do
        rm -rf "$dir/batch-out"
        bt[$n]+=" $(wall "$quindle" render "${ins[@]}" -o "$dir/batch-out" --jobs "$n" -f -q)"
    done
done
rm -rf "$dir/batch-out"

audio=$((files * seconds))
t1=$(median <<<"${bt[1]}")
echo
echo "Batch: $files files of $minutes min, $cores cores, median of $batch_runs rounds"
printf "  %6s %9s %11s %9s %8s %10s\n" "--jobs" "wall s" "x realtime" "speed-up" "per job" "best/job"
for n in $jobs_list; do
    t=$(median <<<"${bt[$n]}")
    eff=$(awk -v a="$t1" -v b="$t" -v n="$n" 'BEGIN {printf "%.2f", a / b / n}')
    # Whole files per worker: with F files on N workers the last round may run part-empty.
    best=$(awk -v f="$files" -v n="$n" 'BEGIN {r = int((f + n - 1) / n); printf "%.2f", f / r / n}')
    verdict=$(awk -v e="$eff" 'BEGIN {print (e >= 0.8) ? "MET" : "NOT MET"}')
    [ "$n" -eq 1 ] && verdict=""
    printf "  %6s %9s %11s %9s %8s %10s  %s\n" "$n" "$(secs "$t")" \
        "$(ratio "$((audio * 1000000))" "$t")" "$(ratio "$t1" "$t")" "$eff" "$best" "$verdict"
done
echo "  target: per job (speed-up / jobs) at least 0.80; best/job is the most that whole files"
echo "  allow ($files files over N workers: below 1 where N does not divide $files)"
