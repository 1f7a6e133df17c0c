#!/usr/bin/env bash
# Installs what is missing and builds everything into build/.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$top/scripts/deps.sh"
qb_install_deps
# The page build (Vite 8) needs Node.js 20.19 or newer; Debian 12's own nodejs is 18.
if ! node -e 'const [a,b]=process.versions.node.split(".").map(Number); process.exit(a>20||(a==20&&b>=19)?0:1)'; then
  echo "Node.js 20.19 or newer is needed to build the page; found $(node --version)." >&2
  exit 1
fi
if [[ -f "$top/package-lock.json" ]]; then
  (cd "$top" && npm ci --no-audit --no-fund --loglevel=error)
fi
cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${QB_CMAKE_ARGS:-}
cmake --build "$top/build" -j"$(nproc)"
