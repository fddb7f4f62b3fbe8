#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (AddressSanitizer and
# UndefinedBehaviorSanitizer) through the CMake build (-DORVALIS_FUZZ=ON, in a
# build folder of its own), and makes each one's seed corpus with openssl and
# small scripts (fuzz/sementes.sh). With a number of seconds, also runs every
# target (or those named after it) that long, one after the other, and prints
# for each its executions per second, total executions, coverage and whether
# it found anything.
#
#   fuzz/build.sh [segundos [alvo...]]   (output in build-fuzz/, or $ORVALIS_FUZZ_DIR)
#
# Targets: json_fuzz (JSON rules, request bodies, settings), certutil_fuzz
# (certificate descriptions), manifesto_fuzz (update manifest), assuan_fuzz
# (pinentry answers), pkcs11_fuzz (token module answers), pkcs12_fuzz (PFX).
# Per target: seeds in sementes/<alvo>, the growing corpus in corpus/<alvo>,
# crashing inputs in achados/<alvo>, the last run's output in logs/<alvo>.log.
# Replay one input: build-fuzz/<alvo> achados/<alvo>/crash-…
# The CMake build tree is build-fuzz/cmake/; fuzz/CMakeLists.txt says what each
# target links.
#
# Needs clang-16 and libclang-rt-16-dev: clang 14's <expected> support is too
# old for libstdc++ 12 (CMakeLists.txt has the flags clang 16 needs for it).
set -euo pipefail
raiz="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
saida="${ORVALIS_FUZZ_DIR:-$raiz/build-fuzz}"
cxx="${CXX_FUZZ:-clang++-16}"
if ! command -v "$cxx" > /dev/null || ! dpkg-query -W -f='${Status}' libclang-rt-16-dev 2>/dev/null | grep -q 'install ok installed'; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends clang-16 libclang-rt-16-dev
fi
alvos=(json_fuzz certutil_fuzz manifesto_fuzz assuan_fuzz pkcs11_fuzz pkcs12_fuzz)
mkdir -p "$saida/logs"
for a in "${alvos[@]}"; do mkdir -p "$saida/sementes/$a" "$saida/corpus/$a" "$saida/achados/$a"; done

# -O1 with debug information, libFuzzer's usual flags; the targets land in
# $saida itself. Two compilations at a time: the machine is shared.
cmake -S "$raiz" -B "$saida/cmake" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DORVALIS_SANITIZE=ON -DORVALIS_FUZZ=ON -DORVALIS_TESTS=OFF \
  -DORVALIS_FUZZ_SAIDA="$saida" > /dev/null
cmake --build "$saida/cmake" -j2 --target "${alvos[@]}" > "$saida/logs/build.log" 2>&1 ||
  { grep -E -B2 -A8 'error|Error' "$saida/logs/build.log" | head -200; exit 1; }

bash "$raiz/fuzz/sementes.sh" "$saida"
for a in "${alvos[@]}"; do
  echo "alvo: $saida/$a; sementes: $(ls "$saida/sementes/$a" | wc -l) em $saida/sementes/$a"
done

# ---------------------------------------------------------------------------
# Runs.
[ "${1:-}" = "" ] && exit 0
segundos="$1"
shift
[ "$#" -gt 0 ] && alvos=("$@")
declare -A tamanhoMaximo=([json_fuzz]=16384 [certutil_fuzz]=8192 [manifesto_fuzz]=4096
                          [assuan_fuzz]=8192 [pkcs11_fuzz]=8192 [pkcs12_fuzz]=16384)
cd "$saida"
export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)}"
resumo=()
for a in "${alvos[@]}"; do
  log="logs/$a.log"
  status=0
  "./$a" -max_total_time="$segundos" -max_len="${tamanhoMaximo[$a]}" -timeout=10 \
    -artifact_prefix="achados/$a/" -print_final_stats=1 "corpus/$a" "sementes/$a" \
    > "$log" 2>&1 || status=$?
  estat() { sed -n "s/^stat::$1: *//p" "$log" | tail -1 || true; }
  cobertura="$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2 || true)"
  inicial="$(grep -m1 -E 'INITED|DONE' "$log" | grep -o 'cov: [0-9]*' | cut -d' ' -f2 || true)"
  achados="$(ls "achados/$a" | wc -l)"
  veredito="nada encontrado"
  [ "$status" -ne 0 ] && veredito="FALHA (saída $status; veja $log)"
  [ "$achados" -gt 0 ] && veredito="$veredito; $achados entrada(s) em achados/$a"
  resumo+=("$(printf '%-15s %8s exec/s %12s execuções  cobertura %s (início %s)  novas %s  rss %s MB  %s' \
    "$a" "$(estat average_exec_per_sec)" "$(estat number_of_executed_units)" "${cobertura:-?}" \
    "${inicial:-?}" "$(estat new_units_added)" "$(estat peak_rss_mb)" "$veredito")")
  echo "${resumo[-1]}"
done
echo
printf '%s\n' "${resumo[@]}"
