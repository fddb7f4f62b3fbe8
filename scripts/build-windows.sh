#!/usr/bin/env bash
# Cross-builds the Windows executable, build-windows/orvalis-assinador.exe:
# statically linked (nothing to ship beside it), a windowed program with its
# manifest, icons and version resource. The libraries come from
# scripts/windows-deps.sh, cached outside the clone.
#
#   scripts/build-windows.sh [--tests]
#
# With --tests it also builds what the Wine suites run: the agent with test
# knobs, tests/windows/agente/ferramenta_wine.exe and the unit tests.
set -euo pipefail
raiz="$(cd "$(dirname "$0")/.." && pwd)"
cd "$raiz"

testes=OFF
[ "${1:-}" = "--tests" ] && testes=ON

prefixo="$(bash scripts/windows-deps.sh --print-prefix)"
# The "windows" preset of CMakePresets.json: Release, mingw-w64's toolchain file.
cmake --preset windows -DORVALIS_WINDOWS_DEPS="$prefixo" -DORVALIS_TESTS="$testes" > /dev/null
if [ "$testes" = ON ]; then
  # Everything: the agent, the Wine suites' programs and the unit tests.
  cmake --build --preset windows -j"$(nproc)"
else
  cmake --build --preset windows -j"$(nproc)" --target orvalis-assinador
fi
echo "$raiz/build-windows/orvalis-assinador.exe"
