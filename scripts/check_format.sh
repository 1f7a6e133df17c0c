#!/usr/bin/env bash
# Fails, naming the files, when a tracked C++ file differs from what clang-format (.clang-format) makes of it.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h')
# One clang-format for all files: most of its time per call is its own start.
if report=$(clang-format --dry-run --Werror "${files[@]}" 2>&1); then
  echo "All C++ files are formatted."
  exit 0
fi
bad=$(sed -nE 's/^([^:]+):[0-9]+:[0-9]+: error: .*/\1/p' <<<"$report" | sort -u)
if [[ -z $bad ]]; then
  echo "clang-format failed:" >&2
  echo "$report" >&2
  exit 1
fi
printf 'Not formatted (run clang-format -i on them):\n' >&2
sed 's/^/  /' <<<"$bad" >&2
exit 1
