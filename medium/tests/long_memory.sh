#!/usr/bin/env bash
# Ten minutes of stereo 48 kHz through every shipped preset and through --loudness, each under
# a virtual-memory limit of a few times the medium's 64 MB goal: a render that held the file
# (115 MB of samples, several copies of it) fails here. About a minute and a half: label long.
# Usage: long_memory.sh QUINDLE LONG_INPUT PRESETS_DIR
set -eu
quindle=$1 gen=$2 presets=$3
limit_kb=196608 # 192 MB of address space
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$gen" "$work/in.wav" 600

render() {
    if ! (ulimit -v "$limit_kb" && "$quindle" render "$work/in.wav" "$work/out.wav" -f -q "$@") \
        2>"$work/err"; then
        echo "FAIL: quindle render $* under ulimit -v $limit_kb:" >&2
        cat "$work/err" >&2
        exit 1
    fi
    frames=$(soxi_frames "$work/out.wav")
    if [ "$frames" != 28800000 ]; then
        echo "FAIL: quindle render $*: $frames frames written, not 28800000" >&2
        exit 1
    fi
    echo "ok: $*"
}

# The frame count of a 16-bit stereo WAV from its size: the renders keep the input's format.
soxi_frames() {
    echo $((($(stat -c %s "$1") - 44) / 4))
}

for p in "$presets"/*.preset; do
    render --preset "$p"
done
render --loudness -16
render --preset "$presets/telephone.preset" --loudness -23
