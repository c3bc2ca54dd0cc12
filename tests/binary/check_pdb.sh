#!/usr/bin/env bash
# The debug information of an MSVC-style link, FILE.pdb, says nothing of
# where the build ran and holds nothing but the module's own objects: no
# library's (a C runtime's) among them.
#   check_pdb.sh PDBUTIL FILE BUILD_DIR SOURCE_DIR
# Paths are those the build maps them to: sources under /mirel, objects
# under /build; the compiler's command line, recorded with each object,
# names the sources relative to the build folder.
set -euo pipefail
pdbutil=$1 file=$2 build=$3 src=$4
pdb=$file.pdb
fail=0
complain() { echo "FAIL: $pdb: $*"; fail=1; }

modules=$("$pdbutil" dump -modules "$pdb" | sed -n 's/^ *Mod [0-9]* | `\(.*\)`:.*$/\1/p')
[ -n "$modules" ] || complain "no modules"
others=$(printf '%s\n' "$modules" | grep -v -e '^/build/' -e '^\* Linker \*$' || true)
[ -z "$others" ] || complain "modules not of this build: $others"
files=$("$pdbutil" dump -files "$pdb" | sed -n 's/^- (.*) \(.*\)$/\1/p')
[ -n "$files" ] || complain "no source files"
unmapped=$(printf '%s\n' "$files" | grep -v '^/mirel/' || true)
[ -z "$unmapped" ] || complain "source paths not mapped: $unmapped"
for f in "$file" "$pdb"; do
  ! grep -aqF "$build" "$f" || complain "$f names the build folder $build"
  ! grep -aqF "$src/" "$f" || complain "$f names the source folder $src"
done
echo "modules: $(printf '%s\n' "$modules" | paste -sd ,)"
echo "sources: $(printf '%s\n' "$files" | paste -sd ,)"
[ $fail -eq 0 ] && echo "PASS: $pdb"
exit $fail
