#!/usr/bin/env bash
# Builds the demo, runs one upgrade of the simulated device under Xvfb with the demo's
# autopilot and saves the window after the success to docs/screenshot.png.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${PELL_BUILD_DIR:-build}
scripts/deps.sh --gui-run
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELL_BUILD_GUI=ON
cmake --build "$build" --target pell-x2-upgrader-demo

mkdir -p docs
# A history of its own, new each time: the user's would add its last upgrade to the picture.
history="$PWD/$build/screenshot-history.sqlite"
rm -f "$history" "$history-wal" "$history-shm"
PELL_X2_HISTORY="$history" \
PELL_DEMO_AUTOPILOT="$PWD/$build/app/pell-x2-demo-firmware-2.0.0.bin" \
PELL_DEMO_SCREENSHOT="$PWD/docs/screenshot.png" \
  xvfb-run -a -s "-screen 0 1024x768x24" "$build/app/pell-x2-upgrader-demo"
echo "Wrote $PWD/docs/screenshot.png"
