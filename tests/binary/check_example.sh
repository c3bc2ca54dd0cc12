#!/usr/bin/env bash
# Installs this build into an empty prefix, builds the example module from
# outside the project against it with find_package(Mirel), and runs the
# example's own tests: its contract test, shader-host check on it, and the
# comparison with its record, shader-host compare.
#   check_example.sh EXAMPLE_DIR BUILD_DIR SCRATCH_DIR TOOLCHAIN [EMULATOR...]
# TOOLCHAIN is - for a native build.
set -euo pipefail
example=$1 build=$2 scratch=$3 toolchain=$4
shift 4
rm -rf "$scratch"
mkdir -p "$scratch"
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >"$scratch/install.log"

args=(-S "$example" -B "$scratch/build" -G Ninja -DCMAKE_BUILD_TYPE=Release)
if [ "$toolchain" != - ]; then
  # A cross toolchain searches packages only under its own root; name the
  # package's folder instead.
  args+=(--toolchain "$toolchain" -DMirel_DIR="$prefix/lib/cmake/Mirel")
else
  args+=(-DCMAKE_PREFIX_PATH="$prefix")
fi
if [ $# -gt 0 ]; then
  emulator=$(IFS=';'; echo "$*")
  args+=(-DCMAKE_CROSSCOMPILING_EMULATOR="$emulator")
fi
cmake "${args[@]}" >"$scratch/configure.log" 2>&1 ||
  { cat "$scratch/configure.log"; exit 1; }
cmake --build "$scratch/build" >"$scratch/build.log" 2>&1 ||
  { cat "$scratch/build.log"; exit 1; }
# Its record pins its outputs: that comparison must be among its tests.
# (Listed first: grep -q would leave ctest writing to a closed pipe, which
# pipefail counts as a failure.)
listed=$(ctest --test-dir "$scratch/build" -N)
grep -q ' compare\.example_shader$' <<<"$listed" ||
  { echo "FAIL: the example has no compare test of its record"; exit 1; }
ctest --test-dir "$scratch/build" --output-on-failure --no-tests=error
rm -rf "$scratch"
