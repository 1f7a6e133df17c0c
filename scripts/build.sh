#!/usr/bin/env bash
# Installs what is missing and builds everything into build/.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$top/scripts/deps.sh"
qb_install_deps
if [[ -f "$top/package-lock.json" ]]; then
  (cd "$top" && npm ci --no-audit --no-fund --loglevel=error)
fi
cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${QB_CMAKE_ARGS:-}
cmake --build "$top/build" -j"$(nproc)"
