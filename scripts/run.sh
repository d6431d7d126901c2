#!/usr/bin/env bash
# Starts the best front end the build holds: the windowed emulator when it exists (FLOPPY=path
# or HDIMG=path boot an image), otherwise the headless probe on the built-in BIOS ROM.
set -euo pipefail
build=${1:-build}
probe_hint() {
  echo "Without a window, the headless probe runs the machine and prints a report:" >&2
  echo "  $build/bin/quarnix_frontend --bios $build/data/bios286.bin [--floppy disk.img --ticks 100000000]" >&2
}
if [[ -x "$build/bin/quarnix_gui" ]]; then
  if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
    echo "No display: quarnix_gui opens a window, and neither DISPLAY nor WAYLAND_DISPLAY is set." >&2
    probe_hint
    exit 1
  fi
  args=()
  [[ -n "${FLOPPY:-}" ]] && args+=(--floppy "$FLOPPY")
  [[ -n "${HDIMG:-}" ]] && args+=(--hdimg "$HDIMG")
  status=0
  "$build/bin/quarnix_gui" "${args[@]}" || status=$?
  # 1: SDL could not start its video; 2: no window could be opened.
  if [[ $status -eq 1 || $status -eq 2 ]]; then
    echo "quarnix_gui could not open its window (exit status $status)." >&2
    probe_hint
  fi
  exit "$status"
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
