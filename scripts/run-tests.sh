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
  # The server takes the first free display number itself and writes it once it accepts
  # connections: a number chosen here from the sockets present could be taken at the same moment
  # by a run started beside this one, which then used this run's server and lost its display when
  # this run ended. -noreset: the server keeps running as it is when its last client leaves,
  # instead of starting afresh and refusing connections meanwhile (a test connecting at that
  # moment failed).
  number_file=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$number_file" >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 600); do  # a minute at most: a loaded host can hold the server's start long
    [[ $(wc -l <"$number_file") -ge 1 ]] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  number=$(head -n 1 "$number_file")
  rm -f "$number_file"
  if [[ -n "$number" ]] && kill -0 "$xvfb_pid" 2>/dev/null; then
    export DISPLAY=":$number"
  else
    cleanup
    xvfb_pid=""
  fi
fi

cd "$build"
ctest --output-on-failure --no-tests=error -j "$jobs" "$@"
