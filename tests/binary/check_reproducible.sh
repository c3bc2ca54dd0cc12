#!/usr/bin/env bash
# Builds the module twice from scratch, in two build directories at
# different paths, and checks the two files are byte for byte the same:
# no link timestamp, no build path, nothing else that varies between builds.
#   check_reproducible.sh SOURCE_DIR TOOLCHAIN_FILE SCRATCH_DIR
set -euo pipefail
src=$1 toolchain=$2 scratch=$3
rm -rf "$scratch"
mkdir -p "$scratch"
for dir in "$scratch/first" "$scratch/second-build-at-another-path"; do
  cmake -S "$src" -B "$dir" -G Ninja --toolchain "$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DMIREL_BUILD_TESTS=OFF >"$dir.log" 2>&1 ||
    { cat "$dir.log"; exit 1; }
  cmake --build "$dir" --target mirel_shader >>"$dir.log" 2>&1 ||
    { cat "$dir.log"; exit 1; }
done
a=$scratch/first/Mirel.shd
b=$scratch/second-build-at-another-path/Mirel.shd
if cmp "$a" "$b"; then
  echo "PASS: two clean builds are identical ($(sha256sum <"$a" | cut -c1-16)...)"
  rm -rf "$scratch"
else
  echo "FAIL: the two builds differ"
  exit 1
fi
