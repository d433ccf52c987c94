#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, run and test Velmio:
# Debian packages with apt-get, npm packages from the committed lock file.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config clang-format
  libgtk-3-dev libwebkit2gtk-4.1-dev libsqlite3-dev libbrotli-dev nlohmann-json3-dev
  libssl-dev libsecret-1-dev libsimdjson-dev libgtest-dev libgmock-dev libbenchmark-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  nodejs npm
  # run and test
  xvfb xauth dbus dbus-x11 openbox xdotool xclip x11-utils x11-xserver-utils xcompmgr imagemagick
  webkit2gtk-driver gnome-keyring libsecret-tools fonts-noto-cjk fonts-noto-color-emoji sqlite3 desktop-file-utils
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice
  # a browser with its own WebRTC for the interop test, and a loopback-only network for it
  chromium chromium-driver iproute2
)

missing=()
for p in "${PACKAGES[@]}"; do
  # node and npm may come from elsewhere (the machine image); only install when absent.
  if [[ $p == nodejs || $p == npm ]]; then
    command -v "${p/nodejs/node}" >/dev/null 2>&1 || missing+=("$p")
    continue
  fi
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if [[ ! -d node_modules ]] || [[ package-lock.json -nt node_modules/.package-lock.json ]]; then
  npm ci --no-audit --no-fund
fi
