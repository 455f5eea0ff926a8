#!/usr/bin/env bash
# Renders the demo voice through every preset and prints the presets' table (presets/README.md):
# the band each description promises ("300-3400 Hz" or "below 6850 Hz" in its first line; the
# whole band when it names none) against where the energy is.
#   medium/measure/preset-table.sh BUILD_DIR [PRESET_DIR]
set -euo pipefail
build=${1:?usage: preset-table.sh BUILD_DIR [PRESET_DIR]}
root=$(cd "$(dirname "$0")/../.." && pwd)
presets=${2:-$root/presets}
voice=$root/demo/voice.flac
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT

echo "| preset | 99% of the energy | promised band | outside it | above 4 kHz vs 300-3400 Hz | peak | RMS | loudness |"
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
    "$build/bin/quindle" render "$voice" "$work/$name.wav" --preset "$f" --format float -q -f
    "$build/bin/quindle-measure" --row "$name" --band "$lo" "$hi" "$work/$name.wav"
done
