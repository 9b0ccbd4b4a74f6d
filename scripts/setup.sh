#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Safe to run again:
# it only calls apt-get when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  nlohmann-json3-dev libeigen3-dev
  libsqlite3-dev sqlite3
  libzip-dev libmpg123-dev
  clang libclang-rt-14-dev lld
  libcpp-httplib-dev
  juce-modules-source libasound2-dev libcurl4-gnutls-dev libfreetype-dev libgtk-3-dev
  libwebkit2gtk-4.0-dev libx11-dev libxext-dev libxinerama-dev libxrandr-dev libxcursor-dev
  libxcomposite-dev libjack-jackd2-dev libflac-dev libvorbis-dev libogg-dev zlib1g-dev
  xvfb xauth
  chromium
  xdg-utils
  python3 x11-utils x11-apps netpbm
  libgtk2.0-0 ardour xdotool
  wabt
  jackd2
)
# The page's browser test runs on Node.js; Debian's is used only when none is installed.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#PACKAGES[@]} packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}"
# jackd2 asks whether JACK may run with real-time priority; the tests start their own server
# without it, so the question is answered "no" beforehand (the limits file stays as it is).
if printf '%s\n' "${missing[@]}" | grep -qx jackd2; then
  echo "jackd2 jackd/tweak_rt_limits boolean false" | $SUDO debconf-set-selections
fi
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
