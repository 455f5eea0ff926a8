#!/usr/bin/env bash
# clips-bench.sh BUILDDIR [--clips C] [--runs N]
#
# The CLI's batch over many short clips: C clips of 3 s (default 200; half at 16000 Hz mono,
# half at 48000 Hz stereo, cut from the synthetic voice) rendered with `quindle render ... -o DIR`
# two ways: workers taking shares of the files through the multi-clip engine, and one worker per
# file (QUINDLE_BATCH_LIBRARY=none, the path before the engine), each at --jobs 1 and at the
# number of cores. Wall-clock medians of N alternating rounds (default 3). The clips stay in
# BUILDDIR/bench-files/clips between runs.
set -euo pipefail

die() { echo "clips-bench: $*" >&2; exit 1; }

[ $# -ge 1 ] || die "usage: clips-bench.sh BUILDDIR [--clips C] [--runs N]"
build=$(cd "$1" 2>/dev/null && pwd) || die "$1: no such build directory"
shift
clips=200 runs=3
while [ $# -gt 0 ]; do
    case "$1" in
        --clips) clips=${2:?}; shift 2 ;;
        --runs) runs=${2:?}; shift 2 ;;
        *) die "unknown option $1" ;;
    esac
done
[[ $clips =~ ^[0-9]+$ && $clips -ge 2 ]] || die "--clips wants a whole number >= 2"
[[ $runs =~ ^[0-9]+$ && $runs -ge 1 ]] || die "--runs wants a whole number >= 1"

quindle=$build/bin/quindle
voice=$build/bin/quindle-bench-voice
[ -x "$quindle" ] || die "$quindle not built (the CLI); build the project first"
[ -x "$voice" ] || die "$voice not built; build the project first"
[ -f "$build/lib/libquindle-batch.so" ] || die "$build/lib/libquindle-batch.so not built"
command -v sox >/dev/null || die "sox not found (Debian: sox)"

dir=$build/bench-files/clips
mkdir -p "$dir"
seconds=$((clips * 3))
source=$dir/voice-${seconds}s.wav
if [ ! -s "$source" ]; then
    echo "clips-bench: writing $clips clips of 3 s to $dir" >&2
    "$voice" "$seconds" | sox -t raw -r 48000 -e floating-point -b 32 -c 2 - -t wav "$source.part"
    mv "$source.part" "$source"
fi
ins=()
for ((i = 0; i < clips; i++)); do
    if ((i % 2 == 0)); then
        f=$dir/clip-$i-16k.wav
        [ -s "$f" ] || sox "$source" -b 16 "$f" trim $((i * 3)) 3 remix 1 rate 16000
    else
        f=$dir/clip-$i-48k.wav
        [ -s "$f" ] || sox "$source" -b 16 "$f" trim $((i * 3)) 3
    fi
    ins+=("$f")
done

# shellcheck source=bench/timing.sh
. "$(dirname "$0")/timing.sh"

cores=$(nproc)
out=$dir/out
render() { # ENGINE JOBS
    rm -rf "$out"
    if [ "$1" = on ]; then
        wall "$quindle" render "${ins[@]}" -o "$out" --jobs "$2" -q
    else
        wall env QUINDLE_BATCH_LIBRARY=none "$quindle" render "${ins[@]}" -o "$out" --jobs "$2" -q
    fi
}
# Warm the page cache and the binaries once before timing.
cat "${ins[@]}" >/dev/null
render on 1 >/dev/null
declare -A t
for k in on-1 off-1 on-$cores off-$cores; do t[$k]=""; done
for ((r = 0; r < runs; r++)); do
    for k in on-1 off-1 on-$cores off-$cores; do
        t[$k]+=" $(render "${k%-*}" "${k#*-}")"
    done
done
rm -rf "$out"

echo "CLI batch: $clips clips of 3 s (half 16000 Hz mono, half 48000 Hz stereo, 16-bit WAV),"
echo "$cores cores, median of $runs alternating rounds"
printf "  %-34s %6s %9s %9s\n" "path" "--jobs" "wall s" "clips/s"
for k in off-1 on-1 off-$cores on-$cores; do
    m=$(median <<<"${t[$k]}")
    name="shares through the engine"
    [ "${k%-*}" = off ] && name="one worker per file (before)"
    printf "  %-34s %6s %9s %9s\n" "$name" "${k#*-}" "$(secs "$m")" \
        "$(awk -v c="$clips" -v us="$m" 'BEGIN {printf "%.0f", c * 1e6 / us}')"
done
on1=$(median <<<"${t[on-1]}") off1=$(median <<<"${t[off-1]}")
onn=$(median <<<"${t[on-$cores]}") offn=$(median <<<"${t[off-$cores]}")
echo "  engine / before at --jobs 1:      $(ratio "$off1" "$on1")x faster"
echo "  engine / before at --jobs $cores:     $(ratio "$offn" "$onn")x faster"
echo "  engine at --jobs $cores / before at --jobs 1: $(ratio "$off1" "$onn")x faster"
