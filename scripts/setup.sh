#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libsoup-3.0-dev
  nlohmann-json3-dev libsodium-dev libcurl4-openssl-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libx11-dev
  xvfb xauth webkit2gtk-driver dbus dbus-x11 minisign xdotool xclip imagemagick libmagickcore-6.q16-6-extra
  bash zsh fish procps psmisc curl ca-certificates
  ccache strace
  clang-19 libclang-rt-19-dev libfuzzer-19-dev
  desktop-file-utils appstream lintian dpkg-dev file fakeroot librsvg2-bin x11-utils
  python3-pyatspi at-spi2-core
  weston xfce4-panel xfce4-sntray-plugin xfwm4 gnome-shell gnome-shell-extension-appindicator
)
# Node.js 20 with its npm is on the machine image; fall back to Debian's packages elsewhere.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Front-end and end-to-end test dependencies, pinned by the lock files.
for dir in frontend e2e; do
  if [ -f "$dir/package.json" ]; then
    if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    fi
  fi
done
