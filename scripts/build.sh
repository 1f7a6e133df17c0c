#!/usr/bin/env bash
# Installs what is missing and builds everything into build/.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$top/scripts/deps.sh"
qb_install_deps
# The page build (Vite 6) and the browser tests need Node.js 18 or newer: Debian 12's own nodejs.
if ! node -e 'process.exit(Number(process.versions.node.split(".")[0]) >= 18 ? 0 : 1)'; then
  echo "Node.js 18 or newer is needed to build the page; found $(node --version)." >&2
  exit 1
fi
if [[ -f "$top/package-lock.json" ]]; then
  (cd "$top" && npm ci --no-audit --no-fund --loglevel=error)
fi
# QB_DEBUG_LEVEL=1 keeps only line tables (backtraces with file and line, no locals): the same
# code, and about a quarter less compile time on the Asio coroutine files. Always passed, so a build
# folder that once had it gets the full -g back without it.
debug="-g${QB_DEBUG_LEVEL:-}"
cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 $debug -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 $debug -DNDEBUG" \
  ${QB_CMAKE_ARGS:-}
cmake --build "$top/build" -j"${QB_BUILD_JOBS:-$(nproc)}"
