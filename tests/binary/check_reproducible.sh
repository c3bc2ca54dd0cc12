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
# The module, and its debug information: split off by objcopy (that file's
# checksum is in the module's .gnu_debuglink) or a PDB (whose identity is in
# the module's CodeView record).
same=1
for f in Mirel.shd Mirel.shd.debug Mirel.shd.pdb; do
  a=$scratch/first/$f
  b=$scratch/second-build-at-another-path/$f
  [ -e "$a" ] || [ -e "$b" ] || continue
  if cmp "$a" "$b"; then
    echo "PASS: $f is the same from both builds ($(sha256sum <"$a" | cut -c1-16)...)"
  else
    echo "FAIL: the two builds of $f differ"
    same=0
  fi
done
[ $same -eq 1 ] || exit 1
rm -rf "$scratch"
