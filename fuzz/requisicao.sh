#!/usr/bin/env bash
# Builds the HTTP request fuzz target (fuzz/requisicao_fuzz.cpp) with clang and
# libFuzzer (AddressSanitizer and UndefinedBehaviorSanitizer) through the CMake
# build, in the same build folder as fuzz/build.sh; makes the data it loads (a
# certificate for the fake store and an A1 file, with openssl, once), a seed
# corpus of requests for every route and a dictionary (fuzz/sementes_requisicao.sh).
# With a number of seconds, also runs the fuzzer that long.
#
#   fuzz/requisicao.sh [segundos]   (output in build-fuzz/requisicao/, or
#                                    $ORVALIS_FUZZ_DIR/requisicao/)
#
# A finding is kept in achados/; to replay it, from that folder:
#   ./requisicao_fuzz achados/crash-…
#
# Needs clang-16 and libclang-rt-16-dev, as fuzz/build.sh explains.
set -euo pipefail
raiz="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
base="${ORVALIS_FUZZ_DIR:-$raiz/build-fuzz}"
saida="$base/requisicao"
cxx="${CXX_FUZZ:-clang++-16}"
if ! command -v "$cxx" > /dev/null || ! dpkg-query -W -f='${Status}' libclang-rt-16-dev 2>/dev/null | grep -q 'install ok installed'; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends clang-16 libclang-rt-16-dev
fi
mkdir -p "$saida/sementes" "$saida/corpus" "$saida/achados" "$saida/dados" "$base/logs"

# As fuzz/build.sh configures it; the target lands in $saida.
cmake -S "$raiz" -B "$base/cmake" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DORVALIS_SANITIZE=ON -DORVALIS_FUZZ=ON -DORVALIS_TESTS=OFF \
  -DORVALIS_FUZZ_SAIDA="$base" > /dev/null
cmake --build "$base/cmake" -j2 --target requisicao_fuzz > "$base/logs/build_requisicao.log" 2>&1 ||
  { grep -E -B2 -A8 'error|Error' "$base/logs/build_requisicao.log" | head -200; exit 1; }

bash "$raiz/fuzz/sementes_requisicao.sh" "$base"
echo "alvo: $saida/requisicao_fuzz; sementes: $saida/sementes; dicionário: $saida/requisicao.dict"

if [ "${1:-}" != "" ]; then
  cd "$saida"
  if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && command -v llvm-symbolizer > /dev/null; then
    export ASAN_SYMBOLIZER_PATH="$(command -v llvm-symbolizer)"
  fi
  ./requisicao_fuzz -max_total_time="$1" -max_len=16384 -timeout=10 -dict=requisicao.dict \
    -artifact_prefix=achados/ -print_final_stats=1 corpus sementes
fi
