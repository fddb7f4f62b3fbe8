#!/usr/bin/env bash
# Builds Release in build-bench/ (as scripts/bench.sh does) and runs the agent under mixed load
# for MINUTES: every minute its resident memory, descriptors, threads, the p99 of GET /status
# and the failures so far; at the end a verdict on whether memory and descriptors stayed flat.
# Exit code 1 when they did not, when any well-formed request failed, or when the agent did not
# stop cleanly. bench/soak_carga.py says what the load is and which variables tune it.
#   bench/soak.sh MINUTES
set -euo pipefail
if [ $# -ne 1 ] || ! [[ "$1" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 MINUTES" >&2
  exit 2
fi
raiz="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$raiz/build-bench"

"$raiz/scripts/install-deps.sh" --tests
cmake -S "$raiz" -B "$build" -DCMAKE_BUILD_TYPE=Release -DORVALIS_BENCH=ON -DORVALIS_TESTS=OFF \
  >/dev/null
cmake --build "$build" -j"$(nproc)" --target orvalis-assinador
# Its helpers are the tests' (tests/comum/agente.py).
export PYTHONPATH="$raiz/tests${PYTHONPATH:+:$PYTHONPATH}"
exec python3 "$raiz/bench/soak_carga.py" "$build/orvalis-assinador" "$1"
