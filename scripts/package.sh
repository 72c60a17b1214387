#!/usr/bin/env bash
# Builds the two Debian packages in build-pkg/ and checks them:
#   1. builds them a second time in build-pkg-again/ from the same commit and compares the .deb
#      files byte for byte;
#   2. what each .deb holds, lintian, the desktop entry and AppStream validators, the manual
#      pages as man renders them, the completion scripts' syntax, the maintainer scripts with
#      and without a running udev;
#   3. installs the command line's package alone with apt-get, checks that it brings no Qt GUI
#      library, runs the program and its completion; then installs the window's package and
#      runs the window;
#   4. removes both with apt-get and checks that none of their files is left.
# Steps 3 and 4 change the system and need root. Options:
#   --build-only   steps 1 and 2, install nothing
# A compiler launcher such as ccache is taken from CMAKE_CXX_COMPILER_LAUNCHER in the
# environment, as CMake does.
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
again=build-pkg-again
cli_name=pell-x2-upgrade
gui_name=pell-x2-upgrader
window=/usr/bin/pell-x2-upgrader
cli=/usr/bin/pell-x2-upgrade
rule=/usr/lib/udev/rules.d/70-pell-x2.rules
desktop=/usr/share/applications/pell-x2-upgrader.desktop
bash_completion=/usr/share/bash-completion/completions/pell-x2-upgrade
zsh_completion=/usr/share/zsh/vendor-completions/_pell-x2-upgrade
gui_libraries="libqt6gui6 libqt6widgets6"

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }
section() { echo; echo "== $*"; }

scripts/deps.sh --package

# The one version of the project, from its project() call.
project_version=$(sed -n 's/^project([^)]*VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
[ -n "$project_version" ] || { echo "no VERSION in CMakeLists.txt's project()" >&2; exit 1; }
deb_of() { echo "$1/${2}_${project_version}_${arch}.deb"; }

# Builds the products and both packages in the folder $1: a Release build of only what goes
# into the packages, with Debian's compiler and linker flags and every hardening feature. The
# binaries are shipped stripped, so no debug information is built: its paths would name the
# build folder and change the build id that stripping keeps.
build_packages() {
  local dir=$1
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  local cflags cxxflags ldflags
  cflags="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS) -g0"
  cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS) -g0"
  ldflags="$(dpkg-buildflags --get LDFLAGS)"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DPELL_BUILD_GUI=ON -DPELL_BUILD_TESTS=OFF -DPELL_BUILD_BENCHMARKS=OFF -DPELL_WERROR=ON \
    -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
    >/dev/null
  cmake --build "$dir" -j 2 --target pell-x2-upgrade pell-x2-upgrader pell_package_files
  rm -f "$dir"/*.deb
  (cd "$dir" && cpack -G DEB >/dev/null)
  for name in "$cli_name" "$gui_name"; do
    [ -f "$(deb_of "$dir" "$name")" ] || { echo "cpack made no $(deb_of "$dir" "$name")" >&2; exit 1; }
  done
}

# ---------------------------------------------------------------------------------------------
section "build"
build_packages "$build"
cli_deb=$(deb_of "$build" "$cli_name")
gui_deb=$(deb_of "$build" "$gui_name")
echo "packages: $cli_deb $gui_deb"

section "reproducible: a second build from the same commit"
build_packages "$again"
for name in "$cli_name" "$gui_name"; do
  if cmp "$(deb_of "$build" "$name")" "$(deb_of "$again" "$name")"; then
    ok "$name: both builds give the same bytes ($(sha256sum <"$(deb_of "$build" "$name")" | cut -c1-16)...)"
  else
    fail "$name: the two builds differ"
  fi
done

# ---------------------------------------------------------------------------------------------
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Unpacks $2 into $work/$1: root/, control/ and the list of its files.
unpack() {
  mkdir -p "$work/$1"
  dpkg-deb -x "$2" "$work/$1/root"
  dpkg-deb -e "$2" "$work/$1/control"
  (cd "$work/$1/root" && find . ! -type d | sed 's|^\.||' | sort) >"$work/$1/files"
}
holds() { # package path...
  local package=$1; shift
  for f in "$@"; do
    grep -qxF "$f" "$work/$package/files" && ok "$package holds $f" || fail "$package does not hold $f"
  done
}

for name in "$cli_name" "$gui_name"; do
  deb=$(deb_of "$build" "$name")
  section "$name: contents and metadata"
  dpkg-deb --info "$deb"
  unpack "$name" "$deb"
  cat "$work/$name/files"
  [ "$(dpkg-deb -f "$deb" Version)" = "$project_version" ] \
    && ok "Version: $project_version" || fail "Version is not the project's $project_version"
  for field in Section Maintainer Depends Homepage Installed-Size; do
    [ -n "$(dpkg-deb -f "$deb" "$field")" ] && ok "$field: $(dpkg-deb -f "$deb" "$field")" \
      || fail "no $field field"
  done
  [ "$(printf '%s\n' "$(dpkg-deb -f "$deb" Description)" | wc -l)" -ge 2 ] \
    && ok "Description has a synopsis and a paragraph" || fail "Description has no extended part"
  holds "$name" "/usr/share/doc/$name/copyright" "/usr/share/doc/$name/changelog.gz"
  grep -q 'Permission is hereby granted' "$work/$name/root/usr/share/doc/$name/copyright" \
    && ok "copyright carries the MIT licence" || fail "copyright lacks the licence text"
  # The demo, its firmware generator and the simulated device are never shipped.
  if grep -i -E '/[^/]*(demo|sim|test)[^/]*$|\.(bin|a|so)$' "$work/$name/files"; then
    fail "$name holds files of the demo, the simulator, the tests or libraries (above)"
  else
    ok "no demo, simulator, test or library files"
  fi
done

section "what goes where"
holds "$cli_name" "$cli" "$rule" /usr/share/man/man1/pell-x2-upgrade.1.gz \
  "$bash_completion" "$zsh_completion"
holds "$gui_name" "$window" "$desktop" /usr/share/icons/hicolor/scalable/apps/pell-x2-upgrader.svg \
  /usr/share/man/man1/pell-x2-upgrader.1.gz
grep -q '^/usr/share/metainfo/.*\.metainfo\.xml$' "$work/$gui_name/files" \
  && ok "$gui_name holds $(grep '^/usr/share/metainfo/' "$work/$gui_name/files")" || fail "no metainfo file"
if grep -q -E '/(pell-x2-upgrader|.*\.desktop|.*\.svg|.*metainfo.*)$' "$work/$cli_name/files"; then
  fail "$cli_name holds a file of the window"
else
  ok "$cli_name holds nothing of the window"
fi
if grep -q -E "^($cli|$rule)\$" "$work/$gui_name/files"; then
  fail "$gui_name holds a file of the command line"
else
  ok "$gui_name holds neither the command line nor the rule"
fi

section "dependencies"
cli_depends=$(dpkg-deb -f "$cli_deb" Depends)
gui_depends=$(dpkg-deb -f "$gui_deb" Depends)
for lib in libqt6core6 libhidapi-hidraw0 libudev1; do
  grep -q "\\b$lib\\b" <<<"$cli_depends" && ok "$cli_name depends on $lib" || fail "$cli_name lacks $lib"
done
for lib in $gui_libraries; do
  grep -q "\\b$lib\\b" <<<"$cli_depends" && fail "$cli_name depends on $lib" || ok "$cli_name does not depend on $lib"
done
grep -q "\\b$cli_name (= $project_version)" <<<"$gui_depends" \
  && ok "$gui_name depends on $cli_name (= $project_version)" || fail "$gui_name: Depends $gui_depends"
grep -q '\blibqt6widgets6\b' <<<"$gui_depends" && ok "$gui_name depends on libqt6widgets6" \
  || fail "$gui_name lacks libqt6widgets6"
if objdump -p "$work/$cli_name/root$cli" | grep NEEDED | grep -q -E 'libQt6(Gui|Widgets)'; then
  fail "$cli links a Qt GUI library"
else
  ok "$cli links no Qt GUI library: $(objdump -p "$work/$cli_name/root$cli" | awk '/NEEDED/ { printf "%s ", $2 }')"
fi

section "lintian"
lintian_rc=0
lintian --fail-on error,warning --tag-display-limit 0 "$cli_deb" "$gui_deb" >"$work/lintian" 2>&1 \
  || lintian_rc=$?
grep -v '^running with root privileges' "$work/lintian" || true
[ "$lintian_rc" -eq 0 ] && ok "lintian: no errors, no warnings" || fail "lintian reports errors or warnings"

section "manual pages"
for page in "$work/$cli_name/root/usr/share/man/man1/pell-x2-upgrade.1.gz" \
            "$work/$gui_name/root/usr/share/man/man1/pell-x2-upgrader.1.gz"; do
  title=$(basename "$page" .1.gz)
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l --warnings "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] && ok "$title(1) renders without a warning" || { echo "$warnings"; fail "$title(1) warnings"; }
  zcat "$page" | grep -q "^\\.TH $(tr 'a-z' 'A-Z' <<<"$title") 1 \"[0-9]\\{4\\}-[0-9][0-9]-[0-9][0-9]\" \"$title $project_version\"" \
    && ok "$title(1) has its date and version" || fail "$title(1) lacks a dated .TH line"
done
page="$work/$cli_name/root/usr/share/man/man1/pell-x2-upgrade.1.gz"
for heading in NAME SYNOPSIS DESCRIPTION COMMANDS OPTIONS "JSON OUTPUT" "EXIT STATUS" ENVIRONMENT \
               FILES EXAMPLES "SEE ALSO"; do
  zcat "$page" | grep -q "^\\.SH \"\\?$heading\"\\?\$" && ok "pell-x2-upgrade(1) has $heading" \
    || fail "pell-x2-upgrade(1) has no $heading section"
done

section "completion scripts"
bash -n "$work/$cli_name/root$bash_completion" && ok "bash -n $bash_completion" || fail "bash -n $bash_completion"
zsh -n "$work/$cli_name/root$zsh_completion" && ok "zsh -n $zsh_completion" || fail "zsh -n $zsh_completion"

section "desktop entry and AppStream metadata"
for f in "$work/$gui_name"/root/usr/share/applications/*.desktop; do
  out=$(desktop-file-validate "$f" 2>&1) && [ -z "$out" ] \
    && ok "desktop-file-validate $(basename "$f")" \
    || { printf '%s\n' "$out"; fail "desktop-file-validate $(basename "$f")"; }
done
for f in "$work/$gui_name"/root/usr/share/metainfo/*.metainfo.xml; do
  out=$(appstreamcli validate --no-net "$f" 2>&1) && ! grep -q '^[EWI]: ' <<<"$out" \
    && ok "appstreamcli validate --no-net $(basename "$f")" \
    || { printf '%s\n' "$out"; fail "appstreamcli validate --no-net $(basename "$f")"; }
  for id in 0007 0008; do
    grep -q "<modalias>usb:v20A0p${id}d\*</modalias>" "$f" \
      && ok "metainfo provides modalias usb:v20A0p${id}d*" || fail "metainfo lacks the modalias of 20a0:$id"
  done
  launchable=$(sed -n 's|.*<launchable type="desktop-id">\(.*\)</launchable>.*|\1|p' "$f")
  [ -f "$work/$gui_name/root/usr/share/applications/$launchable" ] \
    && ok "metainfo launches $launchable, which is shipped" || fail "metainfo launches '$launchable', not shipped"
done
icon=$(sed -n 's/^Icon=//p' "$work/$gui_name/root$desktop")
[ -f "$work/$gui_name/root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] \
  && ok "desktop entry's icon $icon is shipped" || fail "desktop entry's icon '$icon' is not shipped"

section "maintainer scripts of $cli_name"
control="$work/$cli_name/control"
for script in postinst postrm; do
  [ -x "$control/$script" ] && ok "$script is executable" || fail "$script is missing or not executable"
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
  PATH="$work/bin:$PATH" sh "$control/$1" "$2" >/dev/null 2>&1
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
  [ "$failures" -eq 0 ] && { echo "packages built and checked: $cli_deb $gui_deb"; exit 0; }
  echo "$failures check(s) failed" >&2; exit 1
fi

# ---------------------------------------------------------------------------------------------
if [ "$(id -u)" -ne 0 ]; then
  echo "Installing the packages needs root: run as root, or use --build-only." >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q '^install ok installed$'; }

section "install $cli_name alone"
for name in "$gui_name" "$cli_name"; do
  if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q -v 'not-installed'; then
    echo "A previous $name is on this machine; purging it first."
    apt-get purge -y -qq "$name" >/dev/null
  fi
done
# apt-get resolves the dependencies; it needs package lists for that.
compgen -G '/var/lib/apt/lists/*_Packages' >/dev/null || apt-get update -qq
dpkg-query -W -f='${Package}\n' | sort >"$work/before"
apt-get install -y "./$cli_deb"
dpkg-query -W -f='${Package}\n' | sort >"$work/after"
brought=$(comm -13 "$work/before" "$work/after" | tr '\n' ' ')
echo "installed with it: $brought"
for lib in $gui_libraries; do
  grep -qw "$lib" <<<"$brought" && fail "installing $cli_name brought $lib" \
    || ok "installing $cli_name brought no $lib"
done
# On a machine that has Qt's GUI libraries already (a build machine does) the above proves
# little: what a bare system would need is the closure of the package's dependencies.
closure() { # package -> every package it needs, itself included, without Recommends
  apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
    --no-replaces --no-enhances "$1" | grep -v -e '^ ' -e '^<' | sort -u
}
show_closure() { # package -> writes $work/closure-<package> and says how much it is
  closure "$1" >"$work/closure-$1"
  local kib
  kib=$(xargs apt-cache show --no-all-versions <"$work/closure-$1" 2>/dev/null \
    | awk '/^Installed-Size:/ { sum += $2 } END { print sum + 0 }')
  echo "$1 needs $(wc -l <"$work/closure-$1") packages, itself included, $((kib / 1024)) MiB" \
    "installed: $(tr '\n' ' ' <"$work/closure-$1")" | tee -a "$work/closures"
}
show_closure "$cli_name"
for lib in $gui_libraries; do
  grep -qx "$lib" "$work/closure-$cli_name" && fail "$cli_name needs $lib through its dependencies" \
    || ok "no $lib among the dependencies of $cli_name, however deep"
done
dpkg-query -L "$cli_name" | sort >"$work/installed-$cli_name"
hash -r

section "$cli_name installed"
[ "$(command -v pell-x2-upgrade)" = "$cli" ] && ok "pell-x2-upgrade on the PATH at $cli" \
  || fail "pell-x2-upgrade is not $cli on the PATH"
for option in --version -V; do
  out=$(pell-x2-upgrade "$option" 2>&1) && [ "$out" = "pell-x2-upgrade $project_version" ] \
    && ok "pell-x2-upgrade $option: $out" || fail "pell-x2-upgrade $option printed '$out'"
done
rc=0; out=$(pell-x2-upgrade list 2>&1) || rc=$?
if [ "$rc" -eq 3 ] && [ -n "$out" ]; then
  ok "pell-x2-upgrade list without a device: exit 3, '$out'"
else
  fail "pell-x2-upgrade list without a device: exit $rc (want 3), '$out'"
fi
[ -f "$rule" ] && grep -q 'ATTRS{idVendor}=="20a0", ATTRS{idProduct}=="0007".*uaccess' "$rule" \
  && grep -q 'ATTRS{idVendor}=="20a0", ATTRS{idProduct}=="0008".*uaccess' "$rule" \
  && ok "udev rule for both identities in $(dirname "$rule")" || fail "udev rule missing or wrong at $rule"
man -w pell-x2-upgrade >/dev/null 2>&1 && ok "man finds pell-x2-upgrade(1)" || fail "man does not find pell-x2-upgrade(1)"

# bash completes from what it finds in its folder, as it does in an interactive shell. A
# stand-in pell-x2-upgrade ahead on the PATH lists two devices for --device.
mkdir -p "$work/fake" "$work/images/folder"
cat >"$work/fake/pell-x2-upgrade" <<'EOF'
#!/bin/sh
echo "LOCATION         MODE        SERIAL               VERSION      ACCESS"
echo "1-1              application PX2-0001             1.0.0        ok"
echo "1-3.4            bootloader  PX2-0003             -            ok"
EOF
chmod +x "$work/fake/pell-x2-upgrade"
touch "$work/images/new.bin" "$work/images/notes.txt"
complete_bash() { # the words of a command line ending in the word to complete -> the candidates
  PATH="$work/fake:$PATH" bash -c '
    source /usr/share/bash-completion/bash_completion
    __load_completion pell-x2-upgrade || exit 1
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _pell_x2_upgrade pell-x2-upgrade "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "' complete "$@"
}
check_completion() { # expected words -- command line words
  local want=$1; shift
  local got; got=$(cd "$work/images" && complete_bash "$@")
  [ "$got" = "$want" ] && ok "bash completes '$*' with: $got" || fail "bash completes '$*' with '$got', not '$want'"
}
check_completion "history list station upgrade " pell-x2-upgrade ""
check_completion "--device " pell-x2-upgrade upgrade new.bin --dev
check_completion "1-1 1-3.4 " pell-x2-upgrade upgrade new.bin --device ""
check_completion "folder new.bin " pell-x2-upgrade upgrade ""
out=$(zsh -fc 'autoload -Uz compinit && compinit -u -d "$1/zcompdump" && print -- $_comps[pell-x2-upgrade]' zsh "$work")
[ "$out" = _pell-x2-upgrade ] && ok "zsh's compinit picks up _pell-x2-upgrade" \
  || fail "zsh's compinit gives '$out' for pell-x2-upgrade"

section "install $gui_name"
apt-get install -y "./$gui_deb"
dpkg-query -L "$gui_name" | sort >"$work/installed-$gui_name"
show_closure "$gui_name"
hash -r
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
[ -f "$desktop" ] && ok "desktop entry in /usr/share/applications" || fail "no $desktop"
exec_cmd=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
command -v "$exec_cmd" >/dev/null && ok "desktop entry runs $exec_cmd, found on the PATH" \
  || fail "desktop entry's Exec '$exec_cmd' is not on the PATH"
metainfo=$(grep '^/usr/share/metainfo/.*\.metainfo\.xml$' "$work/installed-$gui_name" || true)
[ -n "$metainfo" ] && [ -f "$metainfo" ] && ok "metainfo in /usr/share/metainfo" || fail "no metainfo installed"
man -w pell-x2-upgrader >/dev/null 2>&1 && ok "man finds pell-x2-upgrader(1)" || fail "man does not find pell-x2-upgrader(1)"

# ---------------------------------------------------------------------------------------------
section "remove"
# What is left of a package's files after its removal: a folder stays only when another
# package owns it or something else lives in it.
left_behind() {
  local left=0 path
  while IFS= read -r path; do
    [ "$path" = "/." ] && continue
    [ -e "$path" ] || [ -L "$path" ] || continue
    if [ -d "$path" ] && [ ! -L "$path" ]; then
      dpkg-query -S "$path" >/dev/null 2>&1 && continue
      [ -n "$(ls -A "$path")" ] && continue
    fi
    echo "left behind: $path"; left=$((left + 1))
  done <"$1"
  return "$left"
}
for name in "$gui_name" "$cli_name"; do
  apt-get remove -y "$name"
  hash -r
  left_behind "$work/installed-$name" && ok "none of $name's files and none of its own folders is left" \
    || fail "paths of $name left after removal (above)"
  apt-get purge -y -qq "$name" >/dev/null 2>&1 || true
  installed "$name" && fail "dpkg still has $name after purge" || ok "dpkg no longer has $name after purge"
done
for program in pell-x2-upgrader pell-x2-upgrade; do
  command -v "$program" >/dev/null && fail "$program still on the PATH" || ok "$program not on the PATH"
done

section "result"
for name in "$cli_name" "$gui_name"; do
  deb=$(deb_of "$build" "$name")
  echo "$name: Installed-Size $(dpkg-deb -f "$deb" Installed-Size) KiB, $(stat -c %s "$deb") bytes"
  echo "  Depends: $(dpkg-deb -f "$deb" Depends)"
done
cat "$work/closures"
if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "packages built twice alike, checked, installed and removed: $cli_deb $gui_deb"
