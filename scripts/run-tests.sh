#!/usr/bin/env bash
# Runs the CTest suite of each named build (linux64, linux32, win32,
# win32-msvc, ...) and fails if any of them fails, after running them all.
# win32-msvc builds the module alone: after its own tests of the file, the
# win32 suite's tests that load the module run again on its DLL (through
# MIREL_MODULE), the MinGW shader-host.exe and tests loading it under Wine,
# and then shader-host check itself.
set -u
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

# The win32 suite's tests that load the module under test.
module_tests='^(LoaderTest|HeapWatchTest|CheckCommandTest|ShaderHostTest|RecordCommandTest|Table/ContractCheckTest)\.'

win32_suite_on() {
  local module=$PWD/$1
  echo "== tests: the win32 suite on $1"
  [ -f build/win32/shader-host.exe ] || { echo "build/win32 is not built"; return 1; }
  MIREL_MODULE=$module ctest --preset win32 -j "$jobs" --timeout 300 \
    --no-tests=error -R "$module_tests" || return 1
  cmake/toolchains/wine-run.sh "$PWD/build/win32/wineprefix" \
    build/win32/shader-host.exe check "$module"
}

failed=()
for target in "$@"; do
  echo "== tests: $target"
  if ! ctest --preset "$target" -j "$jobs" --timeout 300; then
    failed+=("$target")
  elif [ "$target" = win32-msvc ] && ! win32_suite_on build/win32-msvc/Mirel.shd; then
    failed+=("$target (the win32 suite on its DLL)")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "tests failed on: ${failed[*]}"
  exit 1
fi
echo "all suites passed: $*"
