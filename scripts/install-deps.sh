#!/usr/bin/env bash
# Installs the Debian 12 packages the agent and its tests need. Safe to run again:
# when everything is present it only asks dpkg and returns.
set -euo pipefail

pacotes=(
  build-essential cmake pkg-config git python3
  libfmt-dev
  libssl-dev openssl
  libsodium-dev
  libboost1.81-dev
  nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev
  g++-mingw-w64-x86-64-posix wine64
  dpkg-dev autoconf automake libtool
  chromium
  libglib2.0-bin
  libgtk-3-dev libwebkit2gtk-4.1-dev
  xvfb xauth dbus python3-gi gir1.2-gtk-3.0 imagemagick librsvg2-bin x11-utils openbox xdotool wmctrl
  pinentry-gtk2  # the PIN prompt the desktop tests answer
  wrk
  libp11-kit-dev p11-kit p11-kit-modules softhsm2 opensc
)
# The browser tests drive Chromium from Node.js; Debian's npm only when none is there.
if ! command -v npm > /dev/null; then
  pacotes+=(npm)
fi

faltando=()
for p in "${pacotes[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    faltando+=("$p")
  fi
done

if [ ${#faltando[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

echo "instalando: ${faltando[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${faltando[@]}"
