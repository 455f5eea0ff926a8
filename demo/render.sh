#!/usr/bin/env bash
# demo/render.sh BUILDDIR [--update-png]
# Renders demo/voice.flac through every preset into BUILDDIR/demo/, prints each output with
# its peak and RMS level, and draws a before/after spectrogram of the telephone preset
# (BUILDDIR/demo/spectrogram.png). --update-png also copies it to demo/spectrogram.png, the
# picture that the README shows. Needs sox.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: demo/render.sh BUILDDIR [--update-png]}
quindle="$build/bin/quindle"
out="$build/demo"
voice="$here/voice.flac"
shown=telephone

[ -x "$quindle" ] || { echo "demo: $quindle not found; build first (make build)" >&2; exit 1; }
command -v sox >/dev/null || { echo "demo: sox is needed (apt-get install sox)" >&2; exit 1; }
mkdir -p "$out"

level() { # peak and RMS in dBFS, from sox's stats
    sox "$1" -n stats 2>&1 | awk '/^Pk lev dB/ {pk = $4} /^RMS lev dB/ {rms = $4}
        END {printf "peak %6.1f dBFS   RMS %6.1f dBFS", pk, rms}'
}

printf '%-40s %s\n' "$voice" "$(level "$voice")"
for preset in $("$quindle" presets | awk '{print $1}'); do
    file="$out/voice-$preset.wav"
    "$quindle" -q render "$voice" "$file" --preset "$preset" -f
    printf '%-40s %s\n' "$file" "$(level "$file")"
done

# Before on top, after below, up to 12 kHz (the voice has nothing above 11 kHz).
both="$out/before-after.wav"
sox -M "$voice" "$out/voice-$shown.wav" "$both"
sox "$both" -n rate 24k spectrogram -x 900 -y 240 -z 100 \
    -t "demo/voice.flac: clean (top) and through the $shown preset (bottom)" \
    -c "quindle render voice.flac out.wav --preset $shown" -o "$out/spectrogram.png"
rm -f "$both"
echo "spectrogram: $out/spectrogram.png"
if [ "${2:-}" = "--update-png" ]; then
    cp "$out/spectrogram.png" "$here/spectrogram.png"
    echo "copied to $here/spectrogram.png"
fi
