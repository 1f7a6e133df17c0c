#!/usr/bin/env bash
# Cross-builds the Windows back ends with mingw-w64 and runs their tests under wine.
#   scripts/build_windows.sh [build|test|all] [BUILD_DIR]
# build: configure and build into BUILD_DIR (default build/windows). test: run every test program
# of BUILD_DIR under wine, in a throw-away prefix and home, on a private Xvfb display
# (QB_WINDOWS_ONLY="name ..." runs only those).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-all}
build_dir=${2:-$root/build/windows}

build() {
  local launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$root/cmake/windows" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" "${launcher[@]}" >/dev/null
  cmake --build "$build_dir" -j"${QB_WINDOWS_JOBS:-4}"
}

wine_bin() {
  if command -v wine64 >/dev/null; then echo wine64
  elif [[ -x /usr/lib/wine/wine64 ]]; then echo /usr/lib/wine/wine64
  else echo "wine64 is missing (apt-get install wine64)" >&2; return 1
  fi
}

# Set by run_tests, read by its clean-up at exit.
scratch=""
xvfb_pid=""
test_pid=""

cleanup() {
  [[ -n $scratch ]] || return 0
  if [[ -n $test_pid ]]; then kill "$test_pid" 2>/dev/null || true; fi
  WINEPREFIX="$scratch/prefix" wineserver_stop
  if [[ -n $xvfb_pid ]]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  # rm does not follow links, so a prefix link to outside the scratch folder is harmless here.
  rm -rf "$scratch"
  scratch=""
}

run_tests() {
  local wine display rc=0
  wine=$(wine_bin)
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/qb-wine.XXXXXX")
  trap cleanup EXIT
  # A time-out of ctest ends the script with TERM: take the display and wine with it.
  trap 'cleanup; exit 143' TERM INT

  # wine links the user's shell folders (Downloads, Documents...) to the home folder: give it one
  # of its own, so nothing a test does can reach the real one.
  mkdir -p "$scratch/home"
  export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" XDG_DATA_HOME="$scratch/home/.local/share"
  unset XDG_DOWNLOAD_DIR
  export WINEPREFIX="$scratch/prefix" WINEARCH=win64 WINEDEBUG=-all
  export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"

  # A private display: the first free number from 120 on.
  display=120
  while [[ -e /tmp/.X11-unix/X$display || -e /tmp/.X$display-lock ]]; do display=$((display + 1)); done
  Xvfb ":$display" -screen 0 1920x1080x24 -nolisten tcp >"$scratch/xvfb.log" 2>&1 &
  xvfb_pid=$!
  local waited=0
  until [[ -e /tmp/.X11-unix/X$display ]]; do
    sleep 0.1; waited=$((waited + 1))
    ((waited < 300)) || { echo "Xvfb did not start" >&2; return 1; }
  done
  export DISPLAY=":$display"

  "$wine" wineboot -i >"$scratch/wineboot.log" 2>&1 || { cat "$scratch/wineboot.log" >&2; return 1; }
  "$wine" wineboot -s >/dev/null 2>&1 || true

  # Refuse to go on when a shell folder leads out of the scratch folder.
  local link target
  while IFS= read -r link; do
    target=$(readlink -f "$link")
    if [[ $target != "$scratch"/* ]]; then
      echo "wine prefix folder $link leads to $target, outside $scratch" >&2
      return 1
    fi
  done < <(find "$WINEPREFIX/drive_c/users" -maxdepth 2 -type l)

  local name
  while IFS= read -r name; do
    [[ -n $name ]] || continue
    echo "== $name"
    # In the background, so a TERM is handled at once rather than after the program.
    (cd "$build_dir" && exec timeout "${QB_WINE_TEST_TIMEOUT:-300}" "$wine" "./$name.exe") &
    test_pid=$!
    if ! wait "$test_pid"; then
      echo "FAILED: $name" >&2
      rc=1
    fi
  done < <(if [[ -n ${QB_WINDOWS_ONLY:-} ]]; then tr ' ' '\n' <<<"$QB_WINDOWS_ONLY"
            else cat "$build_dir/windows_tests.txt"; fi)
  return $rc
}

wineserver_stop() {
  local server
  server=$(command -v wineserver64 || command -v wineserver || echo /usr/lib/wine/wineserver64)
  if [[ -d ${WINEPREFIX:-} ]]; then "$server" -k 2>/dev/null || true; fi
}

case $mode in
  build) build ;;
  test) run_tests ;;
  all) build && run_tests ;;
  *) echo "usage: $0 [build|test|all] [BUILD_DIR]" >&2; exit 2 ;;
esac
