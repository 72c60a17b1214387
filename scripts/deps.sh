#!/usr/bin/env bash
# Installs the Debian packages the build needs. As root it runs apt-get; otherwise it prints
# the exact command and stops.
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config qt6-base-dev libhidapi-dev libudev-dev libgtest-dev
          libbenchmark-dev umockdev libumockdev-dev libsqlite3-dev)
for extra in "$@"; do
  case "$extra" in
    --gui-run) packages+=(xvfb xauth) ;;
    --fuzz) packages+=(clang libclang-rt-14-dev) ;;
    --screenshot) packages+=(xvfb xauth x11-apps imagemagick) ;;
    --package) packages+=(dpkg-dev file lintian desktop-file-utils appstream man-db bash-completion zsh) ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages. Install them with:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
