#!/usr/bin/env bash
# Installs what is missing, builds, starts a local relay and opens the program.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
"$top/scripts/build.sh"
if [[ $(id -u) -eq 0 ]]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
relay_pid=""
if ! (exec 3<>/dev/tcp/127.0.0.1/8765) 2>/dev/null; then
  "$top/build/quillbeam-relay" --listen 127.0.0.1:8765 &
  relay_pid=$!
  trap '[[ -n $relay_pid ]] && kill $relay_pid 2>/dev/null' EXIT
fi
"$top/build/quillbeam"
