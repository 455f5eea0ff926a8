#!/usr/bin/env bash
# Renders a long voice through every preset with ten noise seeds and prints the presets' table
# (presets/README.md): the band each description promises ("300-3400 Hz" or "below 6850 Hz" in
# its first line; the whole band when it names none) against where the energy is, one row per
# preset over its ten renders. The voice is the demo voice nine times over (76.5 s): long enough
# for the rare events (pops, bursts, dropouts) to show, which the 8.5 s demo ends before.
#   medium/measure/preset-table.sh BUILD_DIR [PRESET_DIR]
set -euo pipefail
build=${1:?usage: preset-table.sh BUILD_DIR [PRESET_DIR]}
root=$(cd "$(dirname "$0")/../.." && pwd)
presets=${2:-$root/presets}
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
voice=$work/voice.flac
sox "$root/demo/voice.flac" "$voice" repeat 8

echo "| preset | 99% of the energy | promised band | outside it | below 200 Hz vs 300-3400 Hz | above 4 kHz vs 300-3400 Hz | true peak | loudness |"
echo "|---|---|---|---|---|---|---|---|"
"$build/bin/quindle-measure" --row "clean voice" --band 300 3400 "$voice"
for f in "$presets"/*.preset; do
    name=$(basename -- "$f" .preset)
    first=$(head -n 1 -- "$f")
    band=$(grep -oE '[0-9]+-[0-9]+ Hz' <<<"$first" | head -n 1 || true)
    below=$(grep -oE 'below [0-9]+ Hz' <<<"$first" | head -n 1 || true)
    lo=0 hi=24000
    if [ -n "$band" ]; then
        lo=${band%%-*}
        hi=${band#*-}
        hi=${hi% Hz}
    elif [ -n "$below" ]; then
        hi=${below#below }
        hi=${hi% Hz}
    fi
    renders=()
    for seed in 1 2 3 4 5 6 7 8 9 10; do
        out=$work/$name-$seed.wav
        "$build/bin/quindle" render "$voice" "$out" --preset "$f" --seed "$seed" --format float \
            -q -f
        renders+=("$out")
    done
    "$build/bin/quindle-measure" --row "$name" --band "$lo" "$hi" "${renders[@]}"
    rm -f -- "${renders[@]}"
done
