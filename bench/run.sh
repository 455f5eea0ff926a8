#!/usr/bin/env bash
# run.sh BUILDDIR [--no-files] [--probe] [--quick] [-- FLAGS...]
#
# The benchmark suite: quindle-bench (cost per frame of the module against the floor of
# unavoidable work), the multi-clip engine (quindle-bench-batch, python/bench/batch_engine.py),
# then the file benchmarks of the CLI (bench/file-bench.sh, bench/clips-bench.sh; the slow part,
# about 5 minutes, skipped with --no-files), then a summary of every target.
#   --probe   also run quindle-subnormal-probe (where subnormal numbers cost, about 30 s)
#   --quick   a smoke run: one chunk per case, a 1-minute file, one round, 4 batch files
#   FLAGS     passed on to quindle-bench (Google Benchmark flags, e.g.
#             --benchmark_repetitions=15 or --benchmark_filter=default)
# The raw results stay in BUILDDIR/bench-files: bench.json (Google Benchmark JSON), bench.txt,
# probe.txt, batch.txt, python-batch.txt, files.txt and clips.txt.
set -euo pipefail

die() { echo "run.sh: $*" >&2; exit 1; }
[ $# -ge 1 ] || die "usage: bench/run.sh BUILDDIR [--no-files] [--probe] [--quick] [-- FLAGS...]"
build=$(cd "$1" 2>/dev/null && pwd) || die "$1: no such build directory"
shift
here=$(cd "$(dirname "$0")" && pwd)
files=1 probe=0 quick=0
extra=()
while [ $# -gt 0 ]; do
    case "$1" in
        --no-files) files=0 ;;
        --probe) probe=1 ;;
        --quick) quick=1 ;;
        --) shift; extra=("$@"); break ;;
        *) die "unknown option $1 (see the top of bench/run.sh)" ;;
    esac
    shift
done

bench=$build/bin/quindle-bench
[ -x "$bench" ] || die "$bench not built (needs Debian's libbenchmark-dev); build the project first"
out=$build/bench-files
mkdir -p "$out"

echo "== quindle-bench: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"
args=(--benchmark_out="$out/bench.json" --benchmark_out_format=json)
[ "$quick" -eq 1 ] && args+=(--quick)
"$bench" "${args[@]}" "${extra[@]}" | tee "$out/bench.txt"

if [ "$probe" -eq 1 ]; then
    echo
    echo "== quindle-subnormal-probe"
    probe_args=()
    [ "$quick" -eq 1 ] && probe_args+=(--quick)
    "$build/bin/quindle-subnormal-probe" "${probe_args[@]}" | tee "$out/probe.txt"
fi

if [ -x "$build/bin/quindle-bench-batch" ]; then
    echo
    echo "== quindle-bench-batch: the multi-clip engine at each width against one instance"
    batch_args=()
    [ "$quick" -eq 1 ] && batch_args+=(--quick)
    "$build/bin/quindle-bench-batch" "$build/lib/libquindle-seeded.so" "${batch_args[@]}" |
        tee "$out/batch.txt"
fi

py=/usr/bin/python3 # Debian's, with numpy
pybench=$here/../python/bench/batch_engine.py
rm -f "$out/python-batch.txt"
if [ -f "$build/lib/libquindle-batch.so" ] && "$py" -c 'import numpy' 2>/dev/null; then
    echo
    echo "== python/bench/batch_engine.py: process_batch on the engine against clip by clip"
    py_args=()
    [ "$quick" -eq 1 ] && py_args+=(--clips 32 --repeat 1)
    QUINDLE_LIBRARY=$build/lib/libquindle-seeded.so \
        QUINDLE_MEDIUM_LIBRARY=$build/lib/libquindle-medium.so \
        QUINDLE_BATCH_LIBRARY=$build/lib/libquindle-batch.so \
        PYTHONPATH=$here/../python PYTHONDONTWRITEBYTECODE=1 \
        "$py" "$pybench" "${py_args[@]}" | tee "$out/python-batch.txt"
fi

if [ "$files" -eq 1 ]; then
    echo
    echo "== file benchmark (bench/file-bench.sh)"
    file_args=()
    [ "$quick" -eq 1 ] && file_args+=(--minutes 1 --runs 1 --files 4)
    "$here/file-bench.sh" "$build" "${file_args[@]}" | tee "$out/files.txt"
    echo
    echo "== the CLI batch over short clips (bench/clips-bench.sh)"
    clips_args=()
    [ "$quick" -eq 1 ] && clips_args+=(--clips 32 --runs 1)
    "$here/clips-bench.sh" "$build" "${clips_args[@]}" | tee "$out/clips.txt"
fi

echo
echo "== Summary of the targets"
sed -n '/^Targets/,$p' "$out/bench.txt" | tail -n +2
if [ "$probe" -eq 1 ]; then
    grep -E 'subnormal arithmetic|pause / default' "$out/probe.txt" | sed 's/^ */  probe: /'
fi
if [ -f "$out/batch.txt" ]; then
    awk '/settings:/ {s = $1} /lanes:/ {w = $2}
        /lanes:/ && s == "per-clip" {printf "  batch engine, per-clip settings, %2d lanes: %s\n", w, $(NF-2)}
        /lanes:/ && s == "shared" {printf "  batch engine, shared settings,   %2d lanes: %s\n", w, $(NF-2)}' \
        "$out/batch.txt"
fi
if [ -f "$out/python-batch.txt" ]; then
    sed -n '/^Summary/,$p' "$out/python-batch.txt" | tail -n +2
fi
if [ "$files" -eq 1 ]; then
    grep -E 'render / sox copy' "$out/files.txt" | sed 's/^ */  /'
    awk '/^Batch/ {b = 1} b && $1 ~ /^[0-9]+$/ && $1 > 1 {
        printf "  batch --jobs %-3s %.2f per job (at least 0.80; whole files allow %.2f)  %s\n", $1, $5, $6,
            ($5 >= 0.8 ? "MET" : "NOT MET") }' \
        "$out/files.txt"
    grep -E 'engine / before|engine at --jobs' "$out/clips.txt" | sed 's/^ */  clips batch: /'
fi
[ "$quick" -eq 1 ] && echo "  (--quick: a smoke run; these figures mean nothing)"
exit 0
