#!/usr/bin/env bash
# The release zip works on its own: unpacked into an empty folder, its
# checksums hold and its shader-host.exe passes its own Mirel.shd, with
# nothing from the build tree beside them.
#   check_dist.sh SOURCE_DIR BUILD_DIR SCRATCH_DIR EMULATOR...
set -euo pipefail
src=$1 build=$2 scratch=$3
shift 3
rm -rf "$scratch"
mkdir -p "$scratch/out" "$scratch/unpacked"
zip=$(bash "$src/scripts/make-dist.sh" win32 "$build" "$scratch/out")
(cd "$scratch/unpacked" && unzip -q "$zip")
dir=$(echo "$scratch"/unpacked/Mirel-*-win32)
(cd "$dir" && sha256sum -c --quiet SHA256SUMS)
listing=$(cd "$dir" && find . -type f | LC_ALL=C sort | tr '\n' ' ')
expected="./LICENSE ./Mirel.shd ./README.md ./SHA256SUMS ./THIRD_PARTY_NOTICES.md ./include/host_records.h ./shader-host.exe ./third_party/stb/NOTICE "
if [ "$listing" != "$expected" ]; then
  echo "FAIL: the zip holds: $listing"
  exit 1
fi
cd "$dir"
"$@" shader-host.exe check Mirel.shd
rm -rf "$scratch"
