#!/usr/bin/env bash
# Starts the best front end the build holds: the windowed emulator when it exists, otherwise
# the headless probe on the built-in BIOS ROM (FLOPPY=path or HDIMG=path boot an image).
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ -x "$build/bin/quarnix_gui" ]]; then
  args=()
  [[ -n "${FLOPPY:-}" ]] && args+=(--floppy "$FLOPPY")
  [[ -n "${HDIMG:-}" ]] && args+=(--hdimg "$HDIMG")
  exec "$build/bin/quarnix_gui" "${args[@]}"
fi
if [[ -x "$build/bin/quarnix_frontend" ]]; then
  # Without an image the probe runs the ROM's start-up and reports; with one it runs long
  # enough for a DOS to reach its prompt (and writes the image back, as the emulator does).
  args=(--bios "$build/data/bios286.bin")
  [[ -n "${FLOPPY:-}" ]] && args+=(--floppy "$FLOPPY" --ticks 100000000)
  [[ -n "${HDIMG:-}" ]] && echo "The headless probe boots floppy images only; HDIMG is not used." >&2
  exec "$build/bin/quarnix_frontend" "${args[@]}"
fi
echo "No front end is built yet. What the build holds:"
ls "$build/bin" "$build/lib" 2>/dev/null || true
echo "Run the tests with: make test"
