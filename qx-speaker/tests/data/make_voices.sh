#!/bin/sh
# Writes speech of a low male voice (m) and a high female voice (f), four sentences each,
# as mono 16-bit WAV files at 48000 Hz: OUT_DIR/m1.wav ... OUT_DIR/f4.wav.
set -eu
out=$1
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
i=1
for text in \
  "The quick brown fox jumps over the lazy dog near the river bank." \
  "Please remember to bring the quarterly report to the meeting tomorrow." \
  "Seven thousand people watched the final match in the old stadium." \
  "She sells bright yellow flowers at the market every Saturday morning."; do
  for voice in m:en+m3 f:en+f4; do
    name=${voice%%:*}
    espeak-ng -v "${voice#*:}" -s 150 -w "$tmp/raw.wav" "$text"
    sox "$tmp/raw.wav" -r 48000 -c 1 -b 16 "$out/$name$i.wav"
  done
  i=$((i + 1))
done
