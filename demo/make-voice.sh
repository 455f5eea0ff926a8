#!/usr/bin/env bash
# Makes demo/voice.flac, the demo's speech clip: espeak-ng speaks the text at its own 22050 Hz,
# sox resamples it to 48 kHz mono 16-bit FLAC and levels it to -3 dBFS peak.
# Needs espeak-ng and sox (Debian packages of the same names). The clip is committed; run this
# only to make it again.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
text="Hello, can you hear me? I am calling from the train. Sorry, you are breaking up. \
Let me call you back in five minutes."
espeak-ng -v en-us -s 155 -w "$tmp/raw.wav" "$text"
sox "$tmp/raw.wav" -r 48000 -c 1 -b 16 "$here/voice.flac" rate -v norm -3
soxi "$here/voice.flac" | grep -E 'Sample Rate|Channels|Duration'
