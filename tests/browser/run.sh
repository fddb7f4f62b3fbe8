#!/usr/bin/env bash
# Runs the configuration page's browser tests against a built agent.
# Usage: run.sh <build folder>   (agent: <build>/orvalis-assinador; screenshots: <build>/screenshots)
set -euo pipefail
aqui="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:?usage: run.sh <build folder>}" && pwd)"
cd "$aqui"

# playwright-core drives the system's Chromium; nothing may fetch a browser of its own.
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
# Install again only when the lock file differs from the one last installed.
selo=node_modules/.orvalis-package-lock.json
if ! cmp -s package-lock.json "$selo"; then
  npm ci --no-audit --no-fund
  cp package-lock.json "$selo"
fi

export ORVALIS_BINARIO="$build/orvalis-assinador"
export ORVALIS_CAPTURAS="$build/screenshots"
# One file at a time, each with an agent and a browser of its own (Node 18's runner has no
# --test-concurrency); every file runs, and the run fails if any did.
falhas=0
for arquivo in ./*.test.mjs; do
  node --test --test-reporter=spec "$arquivo" || falhas=$((falhas + 1))
done
exit $((falhas > 0))
