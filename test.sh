#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; non-zero on any failure.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
"$top/scripts/build.sh"
# Qt's and Debian's Chromium refuse their sandbox as root; tests set it here, never the program.
if [[ $(id -u) -eq 0 ]]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi

# The same tests again, built with sanitizers into build-address/ and build-thread/ (which tests run
# under which: scripts/sanitize.sh). QB_SANITIZERS="" skips them, e.g. for a quick local run.
read -r -a kinds <<<"${QB_SANITIZERS-address thread}"
# Much of the run below waits on browsers, X servers and timers: the sanitizer builds take the idle
# cores meanwhile, at the lowest priority, so the tests keep theirs. Their output goes to a log.
builder=""
stop_builder() { if [[ -n $builder ]]; then kill -- "-$builder" 2>/dev/null || true; fi; }
if ((${#kinds[@]})); then
  log="$top/build/sanitizer-builds.log"
  echo "Sanitizer builds (${kinds[*]}) run beside the tests; their output: $log"
  set -m # its own process group, so an early exit can stop all of it
  (for kind in "${kinds[@]}"; do nice -n 19 "$top/scripts/sanitize.sh" "$kind" build || exit 1; done) \
    >"$log" 2>&1 &
  builder=$!
  set +m
  trap stop_builder EXIT
fi

(cd "$top/build" && ctest --output-on-failure --timeout 600 -j"${QB_TEST_JOBS:-4}" "$@")

if [[ -n $builder ]]; then
  if ! wait "$builder"; then
    builder=""
    tail -n 60 "$log" >&2
    echo "The sanitizer build failed; the whole output: $log" >&2
    exit 1
  fi
  builder=""
  for kind in "${kinds[@]}"; do
    "$top/scripts/sanitize.sh" "$kind" test
  done
fi
