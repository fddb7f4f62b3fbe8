#!/usr/bin/env bash
# Builds Release in build-bench/ and runs every benchmark, printing its figures
# and, at the end, the medians beside their references.
# Usage: scripts/bench.sh [extra Google Benchmark flags, e.g. --benchmark_filter=Info]
set -euo pipefail

raiz="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$raiz/build-bench"
resultados="$build/resultados"

preparar() {
  "$raiz/scripts/install-deps.sh" --tests
  # Load generator and reference server, needed only here.
  local falta=()
  for p in wrk nginx-light curl; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || falta+=("$p")
  done
  if [ ${#falta[@]} -gt 0 ]; then
    local sudo_cmd=()
    [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${falta[@]}"
  fi
  cmake -S "$raiz" -B "$build" -DCMAKE_BUILD_TYPE=Release -DORVALIS_BENCH=ON -DORVALIS_TESTS=OFF \
    >/dev/null
  cmake --build "$build" -j"$(nproc)" --target benchmarks orvalis-assinador
  rm -rf "$resultados"
  mkdir -p "$resultados"
}

# Each Google Benchmark program (bench_* at the top of the build folder): its
# console output as it runs, and a CSV kept for the summary.
micro_benchmarks() {
  local prog
  for prog in "$build"/bench_*; do
    [ -x "$prog" ] || continue
    echo "== $(basename "$prog")"
    "$prog" --benchmark_out="$resultados/$(basename "$prog").csv" --benchmark_out_format=csv "$@"
    echo
  done
}

# One line per median: wall time per call of one thread (the ns_por_chamada
# counter where the program reports it, otherwise the Time column) and, when
# the program has a BM_Referencia* with the same thread count, the ratio to it.
resumo() {
  local csv
  echo "== medianas"
  for csv in "$resultados"/*.csv; do
    [ -e "$csv" ] || continue
    awk -F, '
      /^name,/ { for (i = 1; i <= NF; i++) { h = $i; gsub(/"/, "", h); col[h] = i }; comeco = 1; next }
      !comeco || $1 !~ /_median"$/ { next }
      {
        nome = $1; gsub(/"/, "", nome); sub(/_median$/, "", nome); sub(/\/repeats:[0-9]+/, "", nome)
        v = ("ns_por_chamada" in col && $col["ns_por_chamada"] != "") ? $col["ns_por_chamada"] : $col["real_time"]
        fios = nome; sub(/.*threads:/, "", fios)
        n++; nomes[n] = nome; valor[n] = v; threads[n] = fios
        if (nome ~ /^BM_Referencia/) ref[fios] = v
      }
      END {
        for (i = 1; i <= n; i++) {
          linha = sprintf("%-40s %10.1f ns", nomes[i], valor[i])
          if (nomes[i] !~ /^BM_Referencia/ && (threads[i] in ref) && ref[threads[i]] > 0)
            linha = linha sprintf("   %.2fx a referencia", valor[i] / ref[threads[i]])
          print linha
        }
      }' "$csv"
  done
}

preparar
micro_benchmarks "$@"
resumo
echo
"$raiz/bench/servico.sh" "$build"
echo
# A3 on a SoftHSM2 token (softhsm2 and opensc, from install-deps.sh).
"$raiz/bench/token.sh" "$build"
