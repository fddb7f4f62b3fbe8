#!/usr/bin/env bash
# Installs what is missing, cross-builds the Windows executable into build-windows/, builds
# everything in Debug with AddressSanitizer and UndefinedBehaviorSanitizer into build-asan/ (the
# "asan" preset of CMakePresets.json, with the Windows build's folders added; the fuzz targets
# too), and runs every test through CTest (the Windows ones under Wine).
#
# With --tsan instead: builds with ThreadSanitizer (RelWithDebInfo, the "tsan" preset) into
# build-tsan/ and runs the unit, integration and desktop tests there (not the browser ones).
set -euo pipefail
raiz="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$raiz"

bash scripts/install-deps.sh --tests
if [ "${1:-}" = "--tsan" ]; then
  shift
  cmake --preset tsan > /dev/null
  cmake --build --preset tsan -j"$(nproc)"
  export TSAN_OPTIONS="${TSAN_OPTIONS:-suppressions=$raiz/tests/tsan.supp:second_deadlock_stack=1}"
  exec ctest --test-dir build-tsan --output-on-failure -j"$(nproc)" --timeout 900 \
    -E '^pagina_navegador$' "$@"
fi
# The Windows executable and the programs its Wine suites run, cross-built with mingw-w64 (the
# libraries are built once per machine and cached).
prefixo="$(bash scripts/windows-deps.sh --print-prefix)"
bash scripts/build-windows.sh --tests > /dev/null
cmake --preset asan -DORVALIS_WINDOWS_DEPS="$prefixo" -DORVALIS_WINDOWS_BUILD="$raiz/build-windows" \
  > /dev/null
cmake --build --preset asan -j"$(nproc)"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$raiz/tests/lsan.supp}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir build-asan --output-on-failure -j"$(nproc)" --timeout 600 "$@"
