#!/usr/bin/env bash
# Remakes the GUI example's pictures in docs/images: the screen as drawn, and
# after its scripted presses (two clicks, the slider dragged). Uses the
# vexora-sim given as $1, else builds the dev preset's.
set -euo pipefail
cd "$(dirname "$0")/.."
sim=${1:-}
if [ -z "$sim" ]; then
  cmake --preset dev >/dev/null
  cmake --build --preset dev --target vexora-sim
  sim=build/dev/sim/vexora-sim
fi
out=docs/images
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Board time: the screen is up after one second, the presses end before three.
"$sim" --flash "$tmp/a.bin" --script examples/lvgl_screen --lcd "nv3037:$out/lvgl_screen.png" \
  --max-time 1.2 >/dev/null
"$sim" --flash "$tmp/b.bin" --script examples/lvgl_screen --lcd "nv3037:$out/lvgl_screen_pressed.png" \
  --max-time 4 >/dev/null
echo "$out/lvgl_screen.png $out/lvgl_screen_pressed.png"
