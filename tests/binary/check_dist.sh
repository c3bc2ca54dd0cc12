#!/usr/bin/env bash
# The release zip works on its own: unpacked into an empty folder, its
# checksums hold and its stripped shader-host.exe passes its own stripped
# Mirel.shd, with nothing from the build tree beside them. The debug zip
# holds what the two name in their .gnu_debuglink, the checksums of the
# archives hold, and packing the same build again gives the same bytes.
#   check_dist.sh SOURCE_DIR BUILD_DIR SCRATCH_DIR OBJDUMP OBJCOPY EMULATOR...
set -euo pipefail
src=$1 build=$2 scratch=$3 objdump=$4 objcopy=$5
shift 5
rm -rf "$scratch"
mkdir -p "$scratch/out" "$scratch/again" "$scratch/unpacked"
zip=$(bash "$src/scripts/make-dist.sh" win32 "$build" "$scratch/out")
bash "$src/scripts/make-dist.sh" win32 "$build" "$scratch/again" >/dev/null
name=$(basename "$zip" .zip)
for f in "$name.zip" "$name-debug.zip" "$name.SHA256SUMS"; do
  cmp "$scratch/out/$f" "$scratch/again/$f" ||
    { echo "FAIL: $f differs when packed again"; exit 1; }
done
(cd "$scratch/out" && sha256sum -c --quiet "$name.SHA256SUMS")
(cd "$scratch/unpacked" && unzip -q "$zip" && unzip -q "$scratch/out/$name-debug.zip")
dir=$scratch/unpacked/$name debug=$scratch/unpacked/$name-debug
(cd "$dir" && sha256sum -c --quiet SHA256SUMS)
(cd "$debug" && sha256sum -c --quiet SHA256SUMS)
listing() { (cd "$1" && find . -type f | LC_ALL=C sort | tr '\n' ' '); }
expected="./LICENSE ./Mirel.shd ./README.md ./SHA256SUMS ./THIRD_PARTY_NOTICES.md ./include/host_records.h ./shader-host.exe ./third_party/image-libs/NOTICE "
[ "$(listing "$dir")" = "$expected" ] ||
  { echo "FAIL: the zip holds: $(listing "$dir")"; exit 1; }
expected="./Mirel.shd.debug ./SHA256SUMS ./shader-host.exe.debug "
[ "$(listing "$debug")" = "$expected" ] ||
  { echo "FAIL: the debug zip holds: $(listing "$debug")"; exit 1; }
for f in Mirel.shd shader-host.exe; do
  # Stripped, and naming its debug file.
  [ "$("$objdump" -t "$dir/$f" | grep -c '^\[' || true)" -eq 0 ] ||
    { echo "FAIL: $f carries symbols"; exit 1; }
  "$objcopy" --dump-section .gnu_debuglink="$scratch/link" "$dir/$f" "$scratch/copy"
  [ "$(tr '\0' '\n' <"$scratch/link" | head -1)" = "$f.debug" ] ||
    { echo "FAIL: $f does not name $f.debug"; exit 1; }
done
cd "$dir"
"$@" shader-host.exe check Mirel.shd
rm -rf "$scratch"
