#!/usr/bin/env bash
# Runs the CTest suite of each named build (linux64, linux32, win32) and
# fails if any of them fails, after running them all.
set -u
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
failed=()
for target in "$@"; do
  echo "== tests: $target"
  if ! ctest --preset "$target" -j "$jobs" --timeout 300; then
    failed+=("$target")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "tests failed on: ${failed[*]}"
  exit 1
fi
echo "all suites passed: $*"
