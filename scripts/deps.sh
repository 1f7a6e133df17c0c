#!/usr/bin/env bash
# One list of every Debian package the build, the program and the tests need.
# Sourced by run.sh and test.sh; installs only what is missing.
set -euo pipefail

QB_DEB_PACKAGES=(
  # toolchain
  build-essential cmake pkg-config git ca-certificates python3 clang-format
  # core libraries
  libboost1.81-dev nlohmann-json3-dev libgtest-dev libgmock-dev
  libbrotli-dev libssl-dev libyuv-dev
  # capture, input, encoding
  libx11-dev libxext-dev libxdamage-dev libxfixes-dev libxtst-dev libxrandr-dev
  libx264-dev
  # WebRTC
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-nice gstreamer1.0-libav gstreamer1.0-tools
  # window shell
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev libgl-dev
  # page build and browser tests
  nodejs npm chromium
  # test displays, X clients and network namespaces
  xvfb x11-utils x11-xserver-utils xdotool iproute2 util-linux procps
  # packet loss on the private links of the loss tests (nftables numgen)
  nftables
  # the anchor of the CPU benchmark
  ffmpeg
  # a second WebRTC stack as a viewer
  python3-aiortc python3-websockets
  # a private Xorg whose RandR monitors can be laid out (two monitors, primary off the corner)
  xserver-xorg-core xserver-xorg-video-dummy
  # the Windows back ends: cross compiler and wine for their tests
  g++-mingw-w64-x86-64-posix wine64
  # artwork
  librsvg2-bin
)

qb_install_deps() {
  local missing=()
  for p in "${QB_DEB_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  # node and npm may come from outside Debian on some machines; only need the commands
  if command -v node >/dev/null && command -v npm >/dev/null; then
    local kept=()
    for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || kept+=("$p"); done
    missing=("${kept[@]}")
  fi
  if ((${#missing[@]})); then
    echo "Installing missing packages: ${missing[*]}"
    local sudo=""
    [[ $(id -u) -ne 0 ]] && sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}
