#!/usr/bin/env bash
# Runs every CTest test of a build tree. Tests that need a display get a private Xvfb server
# for the whole run; extra arguments go to ctest (for example -L core).
set -euo pipefail
build=${1:-build}
shift || true
jobs=${JOBS:-$(nproc)}

xvfb_pid=""
cleanup() {
  [[ -n "$xvfb_pid" ]] || return 0
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true  # reaped here, not left to whoever adopts it
}
trap cleanup EXIT

if command -v Xvfb >/dev/null; then
  for n in $(seq 90 140); do
    [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] && continue
    # -noreset: the server keeps running as it is when its last client leaves, instead of starting
    # afresh and refusing connections meanwhile (a test connecting at that moment failed).
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp -noreset >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 50); do [[ -e /tmp/.X11-unix/X$n ]] && break; sleep 0.1; done
    if kill -0 "$xvfb_pid" 2>/dev/null; then export DISPLAY=":$n"; break; fi
    xvfb_pid=""
  done
fi

cd "$build"
ctest --output-on-failure --no-tests=error -j "$jobs" "$@"
