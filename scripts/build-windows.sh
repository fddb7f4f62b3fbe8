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
cmake -S . -B build-windows \
  -DCMAKE_TOOLCHAIN_FILE="$raiz/cmake/mingw-w64.cmake" \
  -DORVALIS_WINDOWS_DEPS="$prefixo" \
  -DCMAKE_BUILD_TYPE=Release -DORVALIS_TESTS="$testes" -DORVALIS_WERROR=ON > /dev/null
if [ "$testes" = ON ]; then
  # Everything: the agent, the Wine suites' programs and the unit tests.
  cmake --build build-windows -j"$(nproc)"
else
  cmake --build build-windows -j"$(nproc)" --target orvalis-assinador
fi
echo "$raiz/build-windows/orvalis-assinador.exe"
