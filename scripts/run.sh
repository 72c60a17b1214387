#!/usr/bin/env bash
# Builds the upgrader and starts it: the real tool when a Pell x2 is attached, otherwise the
# demo over the simulated device. On a machine without a display it builds, then prints how
# to run the demo under Xvfb. The command line and its demo are built too, and the script says
# how to try them.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${PELL_BUILD_DIR:-build}
firmware="$build/app/pell-x2-demo-firmware-2.0.0.bin"

have_display() {
  [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]
}

# A Pell x2 on the USB bus, in its application (20a0:0008) or bootloader (20a0:0007) mode.
pell_attached() {
  local dev vid pid
  for dev in /sys/bus/usb/devices/*; do
    [ -r "$dev/idVendor" ] && [ -r "$dev/idProduct" ] || continue
    vid=$(tr 'A-F' 'a-f' <"$dev/idVendor")
    pid=$(tr 'A-F' 'a-f' <"$dev/idProduct")
    if [ "$vid" = "20a0" ] && { [ "$pid" = "0007" ] || [ "$pid" = "0008" ]; }; then
      return 0
    fi
  done
  return 1
}

if have_display; then
  scripts/deps.sh
else
  scripts/deps.sh --gui-run
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELL_BUILD_GUI=ON
cmake --build "$build" --target pell-x2-upgrader pell-x2-upgrader-demo \
  pell-x2-upgrade pell-x2-upgrade-demo

echo
echo "Sample firmware image for the demo: $PWD/$firmware"
echo "The command line over one simulated Pell x2 (no device needed):"
echo "  $PWD/$build/app/cli/pell-x2-upgrade-demo list"
echo "  $PWD/$build/app/cli/pell-x2-upgrade-demo upgrade $PWD/$firmware"
echo "Three simulated devices, the second failing at its verify (see the README for more):"
echo "  PELL_DEMO_DEVICES=3 PELL_DEMO_FAIL=2:verify $PWD/$build/app/cli/pell-x2-upgrade-demo upgrade $PWD/$firmware --all"
echo "and over the real bus: $PWD/$build/app/cli/pell-x2-upgrade --help"

if ! have_display; then
  echo "No display (DISPLAY and WAYLAND_DISPLAY are empty). Run the demo under Xvfb with:"
  echo "  xvfb-run -a $PWD/$build/app/pell-x2-upgrader-demo"
  exit 0
fi

if pell_attached; then
  echo "Pell x2 found on the USB bus: starting the upgrader."
  exec "$build/app/pell-x2-upgrader" "$@"
fi
echo "No Pell x2 attached: starting the demo with a simulated device."
exec "$build/app/pell-x2-upgrader-demo" "$@"
