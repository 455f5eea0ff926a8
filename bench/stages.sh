#!/bin/sh
# Instructions per frame by source file, from a file that count.sh wrote. The stages are inlined
# into tesk_mod_process, so with line information (a build with -g, which leaves the code as it
# is) callgrind files each instruction under the header it came from: that is, by stage.
# Intrinsics and <cmath> stand apart, under the header that defines them.
#   bench/stages.sh CALLGRIND_FILE FRAMES
# For example:
#   cmake -S . -B build-g -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g \
#       -DQUINDLE_TOOL_DIRS=bench -DQUINDLE_TESTS=OFF
#   cmake --build build-g -j 4 --target quindle-bench-count
#   bench/count.sh build-g default/512
#   bench/stages.sh build-g/bench-files/count/callgrind.default.512.out 102400
set -eu
[ $# -eq 2 ] || { echo "usage: bench/stages.sh CALLGRIND_FILE FRAMES" >&2; exit 2; }
command -v callgrind_annotate >/dev/null || { echo "stages.sh: no callgrind_annotate" >&2; exit 1; }
callgrind_annotate --inclusive=no --threshold=100 "$1" |
    awk -v f="$2" '
        /file:function$/ { on = 1; next }
        on && /^-+$/ { if (seen) exit; next }
        on && NF >= 3 {
            seen = 1
            n = $1; gsub(",", "", n)
            file = $0; sub(/^[^)]*\) */, "", file); sub(/ .*$/, "", file)
            sub(/:[^\/]*$/, "", file); sub(/^.*\//, "", file)
            sum[file] += n; total += n
        }
        END {
            for (file in sum) if (sum[file] / f >= 0.05) printf "  %7.1f  %s\n", sum[file] / f, file
            printf "  %7.1f  total\n", total / f
        }' | sort -k1,1nr
