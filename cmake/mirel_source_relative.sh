#!/usr/bin/env bash
# Runs a compiler with the source folder named relative to the build
# folder, where the build runs it. clang-cl records its whole command line
# in each object's debug information, and so in the PDB, whose hash is the
# identity the DLL carries: an absolute source path there would make both
# differ between checkouts.
#   mirel_source_relative.sh SOURCE_DIR RELATIVE COMPILER ARGS...
set -euo pipefail
src=$1 rel=$2
shift 2
args=()
for a in "$@"; do
  if [ "$a" = "$src" ]; then
    args+=("$rel")
  else
    args+=("${a//"$src"\//"$rel"/}")
  fi
done
exec "${args[@]}"
