#!/usr/bin/env bash
# Builds the module twice from scratch and checks the two files are byte for
# byte the same: the second build is of a copy of the sources at another
# path, into a build directory at another path, so no link timestamp, no
# source or build path, nothing else that varies between machines can show.
# The second build directory is where the first is relative to its sources,
# as the presets place it in every checkout.
#   check_reproducible.sh SOURCE_DIR TOOLCHAIN_FILE SCRATCH_DIR
set -euo pipefail
src=$(cd "$1" && pwd) toolchain=$2 scratch=$3
rm -rf "$scratch"
mkdir -p "$scratch"
scratch=$(cd "$scratch" && pwd)
copy=$scratch/another-checkout
mkdir -p "$copy"
tar -C "$src" --exclude=./build --exclude=./.git -cf - . | tar -C "$copy" -xf -
first=$scratch/first
second=$copy/$(realpath -m --relative-to="$src" "$first")
for pair in "$src:$first" "$copy:$second"; do
  tree=${pair%%:*} dir=${pair#*:}
  mkdir -p "$(dirname "$dir")"
  cmake -S "$tree" -B "$dir" -G Ninja --toolchain "$tree/${toolchain#"$src"/}" \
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
  a=$first/$f
  b=$second/$f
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
