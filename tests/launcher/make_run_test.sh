#!/usr/bin/env bash
# `make run` builds what running needs (the window program, the probe, the ROM, its data) and
# none of the tests or benchmarks; what the program writes into the checkout while it runs
# there stays out of `git status`.
# Arguments: the source folder and a configured build folder. Exit 77: not a git checkout.
set -euo pipefail
src=$1
build=$2
faults=0
fault() { echo "FAULT: $*" >&2; faults=$((faults + 1)); }

# The build step of `make run`, as make would run it (-n: printed, not run).
build_line=$(make -s -n -C "$src" run BUILD="$build" JOBS=1 | grep -m1 -- 'cmake --build' || true)
if [[ "$build_line" != *"--target "* ]]; then
  fault "make run builds every target: '$build_line'"
else
  read -r -a targets <<<"${build_line#*--target }"
  for needed in quarnix_gui quarnix_bios quarnix_data; do
    [[ " ${targets[*]} " == *" $needed "* ]] || fault "make run does not build $needed"
  done
  # Everything the targets are made from, with the folders' own prefixes taken off.
  inputs=$(ninja -C "$build" -t inputs "${targets[@]}" | sed -e "s|^$src/||" -e "s|^$build/||")
  [[ -n "$inputs" ]] || fault "ninja lists no inputs of ${targets[*]}"
  if extra=$(grep -E '^(\.\./)*(tests|bench)/|gtest|benchmark' <<<"$inputs"); then
    fault "make run builds tests or benchmarks: $(head -5 <<<"$extra" | tr '\n' ' ')"
  fi
fi

if ! git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "not a git checkout: the ignore rules are not checked"
  [[ $faults -eq 0 ]] && exit 77
  exit 1
fi
# The program's files in its working folder under the names it gives them, and the disk images
# the README's drive-D command leaves there.
for name in quarnix_gui.log gui_unknown.log quarnix_cmos.json \
            quarnix_capture_2025_01_05_07_08_09.png quarnix_capture_2025_01_05_07_08_09.jpg \
            quarnix_capture_2025_01_05_07_08_09.bmp c.img drive_d.img; do
  git -C "$src" check-ignore -q --no-index "$name" || fault "git status shows $name"
done
[[ $faults -eq 0 ]] && echo "make run: ${targets[*]}; the program's files are ignored"
exit $((faults > 0))
