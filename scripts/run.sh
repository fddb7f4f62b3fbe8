#!/usr/bin/env bash
# Installs what is missing, builds the agent (Release) into build/ and runs it.
set -euo pipefail
raiz="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$raiz"

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DORVALIS_TESTS=OFF > /dev/null
cmake --build build -j"$(nproc)" --target orvalis-assinador
exec ./build/orvalis-assinador
