#!/usr/bin/env bash
# Installs the Debian 12 packages that building and running the agent need; with --tests, also
# everything its tests and benchmarks use. Safe to run again: when everything is present it only
# asks dpkg and returns.
#
#   scripts/install-deps.sh            # the agent: compiler, libraries, the desktop pieces it uses
#   scripts/install-deps.sh --tests    # and the test toolchain (Wine, mingw-w64, Chromium, Xvfb…)
set -euo pipefail

testes=false
case "${1:-}" in
  "") ;;
  --tests) testes=true ;;
  *) echo "uso: $0 [--tests]" >&2; exit 2 ;;
esac

# Building: compiler, CMake, the libraries with their headers, and the icons drawn at build time.
pacotes=(
  build-essential cmake pkg-config python3 librsvg2-bin
  libfmt-dev libssl-dev libsodium-dev libboost1.81-dev nlohmann-json3-dev libcurl4-openssl-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libp11-kit-dev
)
# Running on a desktop: tokens through p11-kit, the PIN prompt, the browser and folder opener,
# the update check's trust roots.
pacotes+=(p11-kit pinentry-gnome3 xdg-utils ca-certificates)

if $testes; then
  pacotes+=(
    git openssl
    libgtest-dev libgmock-dev libbenchmark-dev
    g++-mingw-w64-x86-64-posix wine64
    dpkg-dev autoconf automake libtool
    chromium
    libglib2.0-bin
    xvfb xauth dbus python3-gi gir1.2-gtk-3.0 imagemagick x11-utils openbox xdotool wmctrl
    pinentry-gtk2  # the PIN prompt the desktop tests answer
    wrk
    p11-kit-modules softhsm2 opensc
  )
  # The browser tests run on Node.js 18 or later with its npm: Debian's own (18.20) unless the
  # machine already has both, new enough. An older node first on PATH is not ours to replace.
  if ! command -v node > /dev/null || ! command -v npm > /dev/null; then
    pacotes+=(nodejs npm)
  fi
fi

faltando=()
for p in "${pacotes[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    faltando+=("$p")
  fi
done

if [ ${#faltando[@]} -gt 0 ]; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
  fi
  echo "instalando: ${faltando[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${faltando[@]}"
fi

if $testes; then
  maior="$(node -p 'process.versions.node.split(".")[0]' 2> /dev/null || echo 0)"
  if [ "$maior" -lt 18 ]; then
    echo "install-deps: os testes de navegador precisam do Node.js 18 ou mais novo;" \
      "o primeiro node no PATH ($(command -v node)) é $(node --version 2> /dev/null)" >&2
    exit 1
  fi
fi
