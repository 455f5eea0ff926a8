#!/usr/bin/env bash
# Reliability checks beyond the test suite: the libFuzzer target for a bounded time, the tests
# under ThreadSanitizer, and Valgrind memcheck over the black-box tests and the fuzz replay.
# Self-contained: builds everything in its own folders (build-fuzz, build-rel-tsan,
# build-rel-vg), runs every check even after a failure, and exits 1 if any failed.
#
#   QUINDLE_FUZZ_SECONDS  fuzzing time per worker, default 120
#   QUINDLE_FUZZ_WORKERS  parallel fuzzing processes, default min(nproc, 8)
#   QUINDLE_TSAN_TESTS    ctest -R pattern for the TSan run, default: the whole suite
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root" || exit 1

cores=$(nproc)
jobs=$((cores < 8 ? cores : 8))
fuzz_seconds=${QUINDLE_FUZZ_SECONDS:-120}
workers=${QUINDLE_FUZZ_WORKERS:-$jobs}
tsan_tests=${QUINDLE_TSAN_TESTS:-}
clangxx=$(command -v clang++-14 || command -v clang++ || true)
symbolizer=$(command -v llvm-symbolizer-14 || command -v llvm-symbolizer || true)
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer"

passed=0
failed=()
section() { printf '\n==== reliability: %s ====\n' "$*"; }
# check NAME COMMAND...: runs one check, records its outcome, never stops the script.
check() {
    local name=$1
    shift
    section "$name"
    if "$@"; then
        echo "---- $name: passed"
        passed=$((passed + 1))
    else
        echo "---- $name: FAILED"
        failed+=("$name")
        return 1
    fi
}

if [ -x tools/install-deps ]; then
    tools/install-deps || { echo "reliability: installing packages failed" >&2; exit 1; }
fi

fuzz_build() {
    [ -n "$clangxx" ] || { echo "clang++ not found (fuzz/packages.txt lists clang-14)"; return 1; }
    CXX=$clangxx cmake -S fuzz -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DQUINDLE_FUZZER=ON >/dev/null &&
        cmake --build build-fuzz -j "$jobs"
}

# The harness over the committed inputs, the extreme rates and ten minutes of audio, all under
# ASan and UBSan with clang.
fuzz_sanitized_tests() {
    ctest --test-dir build-fuzz --output-on-failure -j "$jobs"
}

fuzz_run() {
    local work=build-fuzz/fuzzing
    rm -rf "$work"
    mkdir -p "$work/corpus" "$work/artifacts" "$work/logs"
    cp fuzz/corpus/* "$work/corpus/"
    cp fuzz/regressions/* "$work/corpus/" 2>/dev/null || true
    echo "fuzzing with $workers worker(s) for ${fuzz_seconds} s each"
    local rc=0
    (cd "$work/logs" && "$root/build-fuzz/bin/quindle-fuzz" -jobs="$workers" -workers="$workers" \
        -max_total_time="$fuzz_seconds" -max_len=4096 -timeout=60 -print_final_stats=1 \
        -artifact_prefix="$root/$work/artifacts/" "$root/$work/corpus" >parent.log 2>&1) || rc=$?
    local execs=0 cov=0 n c
    for log in "$work"/logs/fuzz-*.log; do
        n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
        c=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | tr -dc 0-9)
        execs=$((execs + ${n:-0}))
        [ "${c:-0}" -gt "$cov" ] && cov=$c
    done
    echo "executions: $execs, edges covered: $cov, corpus: $(find "$work/corpus" -type f | wc -l) inputs"
    local found
    found=$(find "$work/artifacts" -type f ! -name 'slow-unit-*' -printf '%f\n' 2>/dev/null)
    if [ "$rc" -ne 0 ] || [ -n "$found" ]; then
        grep -h -A30 -E 'broken promise|ERROR: |runtime error|deadly signal' "$work"/logs/fuzz-*.log |
            head -80
        echo "fuzzer findings in $work/artifacts (keep each in fuzz/regressions/): $found"
        return 1
    fi
}

tsan_tests_run() {
    cmake -S . -B build-rel-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUINDLE_SANITIZE=thread \
        -DQUINDLE_TOOL_DIRS="cli;lv2;python" >/dev/null &&
        cmake --build build-rel-tsan -j "$jobs" || return 1
    local filter=()
    [ -n "$tsan_tests" ] && filter=(-R "$tsan_tests")
    # Without address randomisation TSan's fixed shadow layout fits any kernel's mappings.
    local norandom=()
    setarch "$(uname -m)" -R true 2>/dev/null && norandom=(setarch "$(uname -m)" -R)
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
        "${norandom[@]}" ctest --test-dir build-rel-tsan --output-on-failure -j "$jobs" \
        "${filter[@]}"
}

valgrind_build() {
    cmake -S . -B build-rel-vg -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUINDLE_TOOL_DIRS=fuzz \
        >/dev/null &&
        cmake --build build-rel-vg -j "$jobs" --target quindle_blackbox_tests quindle-fuzz-replay
}

# Errors (invalid reads and writes, uses of uninitialised values) and every leak that is not
# still reachable fail the run.
memcheck() {
    valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect,possible \
        --show-leak-kinds=definite,indirect,possible --track-origins=yes --quiet "$@"
}

valgrind_blackbox() {
    [ -x build-rel-vg/bin/quindle_blackbox_tests ] || {
        echo "build-rel-vg/bin/quindle_blackbox_tests was not built"
        return 1
    }
    memcheck build-rel-vg/bin/quindle_blackbox_tests --gtest_brief=1
}

valgrind_replay() {
    memcheck build-rel-vg/bin/quindle-fuzz-replay fuzz/corpus fuzz/regressions
}

if check "fuzzer build (clang, ASan, UBSan)" fuzz_build; then
    check "fuzz replay, extreme rates, long run under ASan/UBSan" fuzz_sanitized_tests
    check "fuzzing" fuzz_run
fi
check "test suite under ThreadSanitizer" tsan_tests_run
if check "build for Valgrind" valgrind_build; then
    check "Valgrind memcheck: black-box tests" valgrind_blackbox
    check "Valgrind memcheck: fuzz replay" valgrind_replay
fi

section "summary"
if [ ${#failed[@]} -ne 0 ]; then
    printf 'failed: %s\n' "${failed[@]}"
fi
echo "reliability: $passed passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
