#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; non-zero on any failure.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
"$top/scripts/build.sh"
# Qt's and Debian's Chromium refuse their sandbox as root; tests set it here, never the program.
if [[ $(id -u) -eq 0 ]]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi

cd "$top/build"
ctest --output-on-failure --timeout 600 -j"${QB_TEST_JOBS:-4}" "$@"
# The same tests again, built with sanitizers into build-address/ and build-thread/ (which tests run
# under which: scripts/sanitize.sh). QB_SANITIZERS="" skips them, e.g. for a quick local run. They
# come after the tests, not beside them: several tests wait on browsers and timers, and builds at
# their side made them miss their deadlines on a loaded machine.
for kind in ${QB_SANITIZERS-address thread}; do
  "$top/scripts/sanitize.sh" "$kind"
done
