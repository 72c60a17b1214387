#!/usr/bin/env bash
# Builds the Debian package in build-pkg/ and checks it:
#   1. what the .deb holds, lintian, the desktop entry and AppStream validators, the maintainer
#      scripts with and without a running udev;
#   2. installs it with apt-get, runs the programs from the PATH and checks that every piece is
#      where udev and the desktop look for it;
#   3. removes it with apt-get and checks that none of its files is left.
# Steps 2 and 3 change the system and need root. Options:
#   --build-only   build and check the package (step 1), install nothing
set -euo pipefail
cd "$(dirname "$0")/.."

build_only=no
for arg in "$@"; do
  case "$arg" in
    --build-only) build_only=yes ;;
    *) echo "unknown option: $arg" >&2; exit 2 ;;
  esac
done

build=build-pkg
name=pell-x2-upgrader
window=/usr/bin/pell-x2-upgrader
cli=/usr/bin/pell-x2-upgrade
rule=/usr/lib/udev/rules.d/70-pell-x2.rules
desktop=/usr/share/applications/pell-x2-upgrader.desktop

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }
section() { echo; echo "== $*"; }

scripts/deps.sh --package

# ---------------------------------------------------------------------------------------------
section "build"
# Debian's compiler and linker flags with every hardening feature, as a Debian build passes them.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cflags="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags="$(dpkg-buildflags --get LDFLAGS)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DPELL_BUILD_GUI=ON -DPELL_BUILD_TESTS=OFF -DPELL_BUILD_BENCHMARKS=OFF -DPELL_WERROR=ON \
  -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags"
rm -f "$build"/"$name"_*.deb
cmake --build "$build" -j 2 --target package

debs=("$build"/"$name"_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "expected one ${name}_*.deb in $build" >&2; exit 1; }
deb=${debs[0]}
echo "package: $deb"

# The one version of the project, from its project() call.
project_version=$(sed -n 's/^project([^)]*VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
[ -n "$project_version" ] || { echo "no VERSION in CMakeLists.txt's project()" >&2; exit 1; }

# ---------------------------------------------------------------------------------------------
section "package contents and metadata"
dpkg-deb --info "$deb"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/root"
dpkg-deb -e "$deb" "$work/control"
(cd "$work/root" && find . ! -type d | sed 's|^\.||' | sort) >"$work/files"
cat "$work/files"

[ "$(basename "$deb")" = "${name}_${project_version}_${arch}.deb" ] \
  && ok "file name ${name}_${project_version}_${arch}.deb" \
  || fail "file name $(basename "$deb") is not ${name}_${project_version}_${arch}.deb"
[ "$(dpkg-deb -f "$deb" Version)" = "$project_version" ] \
  && ok "Version: $project_version" || fail "Version is not the project's $project_version"
for field in Section Maintainer Depends; do
  [ -n "$(dpkg-deb -f "$deb" "$field")" ] && ok "$field: $(dpkg-deb -f "$deb" "$field")" \
    || fail "no $field field"
done
dpkg-deb -f "$deb" Depends | grep -q 'libqt6widgets6' \
  && dpkg-deb -f "$deb" Depends | grep -q 'libhidapi-hidraw0' \
  && ok "Depends computed from the binaries" || fail "Depends lacks the linked libraries"
description=$(dpkg-deb -f "$deb" Description)
[ "$(printf '%s\n' "$description" | wc -l)" -ge 2 ] \
  && ok "Description has a synopsis and a paragraph" || fail "Description has no extended part"

for f in "$window" "$rule" "$desktop" /usr/share/icons/hicolor/scalable/apps/pell-x2-upgrader.svg \
         /usr/share/man/man1/pell-x2-upgrader.1.gz /usr/share/doc/$name/copyright \
         /usr/share/doc/$name/changelog.gz; do
  grep -qxF "$f" "$work/files" && ok "holds $f" || fail "does not hold $f"
done
grep -q '^/usr/share/metainfo/.*\.metainfo\.xml$' "$work/files" \
  && ok "holds $(grep '^/usr/share/metainfo/' "$work/files")" || fail "no metainfo file"
grep -qxF "$cli" "$work/files" && ok "holds $cli" || fail "does not hold $cli"
grep -qxF /usr/share/man/man1/pell-x2-upgrade.1.gz "$work/files" \
  && ok "holds the command line's man page" || fail "the command line has no man page"
# The demo, its firmware generator and the simulated device are never shipped.
if grep -i -E '/[^/]*(demo|sim|test)[^/]*$|\.(bin|a|so)$' "$work/files"; then
  fail "the package holds files of the demo, the simulator, the tests or libraries (above)"
else
  ok "no demo, simulator, test or library files"
fi
grep -q 'Permission is hereby granted' "$work/root/usr/share/doc/$name/copyright" \
  && ok "copyright carries the MIT licence" || fail "copyright lacks the licence text"

section "lintian"
lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1 || lintian_rc=$?
grep -v '^running with root privileges' "$work/lintian" || true
if [ "${lintian_rc:-0}" -ne 0 ]; then
  fail "lintian reports errors"
elif grep -q '^W: ' "$work/lintian"; then
  ok "lintian: no errors; the warnings above remain"
else
  ok "lintian: no errors, no warnings"
fi

section "desktop entry and AppStream metadata"
for f in "$work"/root/usr/share/applications/*.desktop; do
  out=$(desktop-file-validate "$f" 2>&1) && [ -z "$out" ] \
    && ok "desktop-file-validate $(basename "$f")" \
    || { printf '%s\n' "$out"; fail "desktop-file-validate $(basename "$f")"; }
done
for f in "$work"/root/usr/share/metainfo/*.metainfo.xml; do
  out=$(appstreamcli validate --no-net "$f" 2>&1) && ! grep -q '^[EWI]: ' <<<"$out" \
    && ok "appstreamcli validate --no-net $(basename "$f")" \
    || { printf '%s\n' "$out"; fail "appstreamcli validate --no-net $(basename "$f")"; }
  for id in 0007 0008; do
    grep -q "<modalias>usb:v20A0p${id}d\*</modalias>" "$f" \
      && ok "metainfo provides modalias usb:v20A0p${id}d*" || fail "metainfo lacks the modalias of 20a0:$id"
  done
  launchable=$(sed -n 's|.*<launchable type="desktop-id">\(.*\)</launchable>.*|\1|p' "$f")
  [ -f "$work/root/usr/share/applications/$launchable" ] \
    && ok "metainfo launches $launchable, which is shipped" || fail "metainfo launches '$launchable', not shipped"
done
icon=$(sed -n 's/^Icon=//p' "$work/root$desktop")
[ -f "$work/root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] \
  && ok "desktop entry's icon $icon is shipped" || fail "desktop entry's icon '$icon' is not shipped"

section "maintainer scripts"
for script in postinst postrm; do
  [ -x "$work/control/$script" ] && ok "$script is executable" || fail "$script is missing or not executable"
done
# A stand-in udevadm that records its calls and fails, as udevadm does when udevd is not there.
mkdir -p "$work/bin"
cat >"$work/bin/udevadm" <<EOF
#!/bin/sh
echo "\$*" >>"$work/udevadm.log"
exit 1
EOF
chmod +x "$work/bin/udevadm"
run_script() { # script argument -> exit status; calls land in $work/udevadm.log
  rm -f "$work/udevadm.log"
  PATH="$work/bin:$PATH" sh "$work/control/$1" "$2" >/dev/null 2>&1
}
if [ -d /run/udev ]; then
  echo "NOTE: udev runs here; the check without udev is skipped."
else
  for pair in "postinst configure" "postrm remove"; do
    set -- $pair
    if run_script "$1" "$2" && [ ! -s "$work/udevadm.log" ]; then
      ok "$1 $2 without udev: succeeds and leaves udev alone"
    else
      fail "$1 $2 without udev: fails or calls udevadm"
    fi
  done
fi
# The same with udev seemingly there (/run/udev) but every udevadm command failing.
made_run_udev=no
if [ ! -d /run/udev ] && [ "$(id -u)" -eq 0 ] && mkdir /run/udev; then
  made_run_udev=yes
fi
if [ -d /run/udev ]; then
  for pair in "postinst configure" "postrm remove"; do
    set -- $pair
    if run_script "$1" "$2" \
        && grep -qx 'control --reload-rules' "$work/udevadm.log" \
        && grep -qx 'trigger --subsystem-match=hidraw --action=change' "$work/udevadm.log"; then
      ok "$1 $2 with udev whose commands fail: reloads, re-triggers hidraw, succeeds"
    else
      fail "$1 $2 with udev: $(tr '\n' ';' <"$work/udevadm.log" 2>/dev/null)"
    fi
  done
else
  echo "NOTE: /run/udev cannot be made without root; the check with udev is skipped."
fi
if [ "$made_run_udev" = yes ]; then rmdir /run/udev; fi
set --

if [ "$build_only" = yes ]; then
  section "result"
  [ "$failures" -eq 0 ] && { echo "package built and checked: $deb"; exit 0; }
  echo "$failures check(s) failed" >&2; exit 1
fi

# ---------------------------------------------------------------------------------------------
if [ "$(id -u)" -ne 0 ]; then
  echo "Installing the package needs root: run as root, or use --build-only." >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive

section "install"
if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q -v 'not-installed'; then
  echo "A previous $name is on this machine; purging it first."
  apt-get purge -y -qq "$name" >/dev/null
fi
# apt-get resolves the dependencies; it needs package lists for that.
compgen -G '/var/lib/apt/lists/*_Packages' >/dev/null || apt-get update -qq
apt-get install -y "./$deb"
dpkg-query -L "$name" | sort >"$work/installed"
hash -r

section "installed programs"
[ "$(command -v pell-x2-upgrader)" = "$window" ] && ok "pell-x2-upgrader on the PATH at $window" \
  || fail "pell-x2-upgrader is not $window on the PATH"
# The window answers --version without any display.
out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM pell-x2-upgrader --version 2>&1) \
  && [ "$out" = "pell-x2-upgrader $project_version" ] \
  && ok "pell-x2-upgrader --version: $out" || fail "pell-x2-upgrader --version printed '$out'"
# The window starts with the libraries that the package pulled in (no device: it keeps waiting).
rc=0; QT_QPA_PLATFORM=offscreen timeout 3 pell-x2-upgrader >"$work/window.log" 2>&1 || rc=$?
[ "$rc" -eq 124 ] && ok "pell-x2-upgrader starts and runs (offscreen)" \
  || { cat "$work/window.log"; fail "pell-x2-upgrader ended with $rc within 3 s"; }

[ "$(command -v pell-x2-upgrade)" = "$cli" ] && ok "pell-x2-upgrade on the PATH at $cli" \
  || fail "pell-x2-upgrade is not $cli on the PATH"
out=$(pell-x2-upgrade --version 2>&1) && grep -qw -- "$project_version" <<<"$out" \
  && ok "pell-x2-upgrade --version: $out" || fail "pell-x2-upgrade --version printed '$out'"
rc=0; out=$(pell-x2-upgrade list 2>&1) || rc=$?
if [ "$rc" -eq 3 ] && [ -n "$out" ]; then
  ok "pell-x2-upgrade list without a device: exit 3, '$out'"
else
  fail "pell-x2-upgrade list without a device: exit $rc (want 3), '$out'"
fi

section "installed files"
[ -f "$rule" ] && grep -q 'ATTRS{idVendor}=="20a0", ATTRS{idProduct}=="0007".*uaccess' "$rule" \
  && grep -q 'ATTRS{idVendor}=="20a0", ATTRS{idProduct}=="0008".*uaccess' "$rule" \
  && ok "udev rule for both identities in $(dirname "$rule")" || fail "udev rule missing or wrong at $rule"
[ -f "$desktop" ] && ok "desktop entry in /usr/share/applications" || fail "no $desktop"
exec_cmd=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
command -v "$exec_cmd" >/dev/null && ok "desktop entry runs $exec_cmd, found on the PATH" \
  || fail "desktop entry's Exec '$exec_cmd' is not on the PATH"
metainfo=$(grep '^/usr/share/metainfo/.*\.metainfo\.xml$' "$work/installed" || true)
[ -n "$metainfo" ] && [ -f "$metainfo" ] && ok "metainfo in /usr/share/metainfo" || fail "no metainfo installed"
zcat /usr/share/man/man1/pell-x2-upgrader.1.gz | grep -q '^\.TH PELL-X2-UPGRADER 1' \
  && ok "man page pell-x2-upgrader(1)" || fail "no readable man page for pell-x2-upgrader"

# ---------------------------------------------------------------------------------------------
section "remove"
apt-get remove -y "$name"
hash -r
left=0
while IFS= read -r path; do
  [ "$path" = "/." ] && continue
  [ -e "$path" ] || [ -L "$path" ] || continue
  if [ -d "$path" ] && [ ! -L "$path" ]; then
    # A folder stays when another package owns it or something else lives in it.
    dpkg-query -S "$path" >/dev/null 2>&1 && continue
    [ -n "$(ls -A "$path")" ] && continue
  fi
  echo "left behind: $path"; left=$((left + 1))
done <"$work/installed"
[ "$left" -eq 0 ] && ok "none of its files and none of its own folders is left" \
  || fail "$left path(s) left after removal"
command -v pell-x2-upgrader >/dev/null && fail "pell-x2-upgrader still on the PATH" \
  || ok "pell-x2-upgrader no longer on the PATH"
command -v pell-x2-upgrade >/dev/null && fail "pell-x2-upgrade still on the PATH" \
  || ok "pell-x2-upgrade not on the PATH"
echo "dpkg state after removal: $(dpkg-query -W -f='${Status}' "$name" 2>/dev/null || echo unknown)"
apt-get purge -y -qq "$name" >/dev/null 2>&1 || true
dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q -v 'not-installed' \
  && fail "dpkg still knows $name after purge" || ok "dpkg no longer knows $name after purge"

section "result"
if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package built, checked, installed and removed: $deb"
