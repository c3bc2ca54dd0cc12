#!/usr/bin/env bash
# A release archive works on its own: unpacked into an empty folder it holds
# the install tree and what goes with it, its checksums hold and cover every
# file, its README is its own (this platform's paths, all of them there, and
# none of the source tree's make targets), and its stripped shader-host
# passes its own stripped Mirel.shd, with nothing from the build tree beside
# them. The debug archive holds what the two name in their .gnu_debuglink,
# in the same folders; the checksums of the archives hold, and packing the
# same build again gives the same bytes.
#   check_dist.sh win32|linux64 SOURCE_DIR BUILD_DIR SCRATCH_DIR BUILD_TYPE
#                 OBJDUMP OBJCOPY [EMULATOR...]
set -euo pipefail
target=$1 src=$2 build=$3 scratch=$4 config=$(echo "$5" | tr 'A-Z' 'a-z')
objdump=$6 objcopy=$7
shift 7
case $target in
win32) tool=shader-host.exe ext=zip; unpack() { unzip -q "$1"; } ;;
linux64) tool=shader-host ext=tar.gz; unpack() { tar -xzf "$1"; } ;;
esac
rm -rf "$scratch"
mkdir -p "$scratch/out" "$scratch/again" "$scratch/unpacked"
archive=$(bash "$src/scripts/make-dist.sh" "$target" "$build" "$scratch/out")
bash "$src/scripts/make-dist.sh" "$target" "$build" "$scratch/again" >/dev/null
name=$(basename "$archive" ".$ext")
for f in "$name.$ext" "$name-debug.$ext" "$name.SHA256SUMS"; do
  cmp "$scratch/out/$f" "$scratch/again/$f" ||
    { echo "FAIL: $f differs when packed again"; exit 1; }
done
(cd "$scratch/out" && sha256sum -c --quiet "$name.SHA256SUMS")
(cd "$scratch/unpacked" && unpack "$archive" && unpack "$scratch/out/$name-debug.$ext")
dir=$scratch/unpacked/$name debug=$scratch/unpacked/$name-debug

listing() { (cd "$1" && find . -type f | LC_ALL=C sort | tr '\n' ' '); }
package=./lib/cmake/Mirel
expected="./LICENSE ./README.md ./SHA256SUMS ./THIRD_PARTY_NOTICES.md\
 ./bin/$tool ./example/CMakeLists.txt ./example/Example.rec ./example/example_module.cpp\
 ./include/host_records.h $package/MirelConfig.cmake\
 $package/MirelConfigVersion.cmake $package/MirelModule.cmake\
 $package/MirelTargets-$config.cmake $package/MirelTargets.cmake\
 $package/mirel_fltused.c $package/mirel_pe_readonly_resources.cmake\
 $package/mirel_source_relative.sh ./lib/mirel/Mirel.shd\
 ./third_party/image-libs/NOTICE "
[ "$(listing "$dir")" = "$expected" ] ||
  { echo "FAIL: the archive holds: $(listing "$dir")"; exit 1; }
expected="./SHA256SUMS ./bin/$tool.debug ./lib/mirel/Mirel.shd.debug "
[ "$(listing "$debug")" = "$expected" ] ||
  { echo "FAIL: the debug archive holds: $(listing "$debug")"; exit 1; }
for d in "$dir" "$debug"; do
  (cd "$d" && sha256sum -c --quiet SHA256SUMS)
  summed=$(sed 's/^[0-9a-f]*  /.\//' "$d/SHA256SUMS" | LC_ALL=C sort | tr '\n' ' ')
  [ "$summed" = "$(listing "$d" | sed 's|\./SHA256SUMS ||')" ] ||
    { echo "FAIL: $(basename "$d")/SHA256SUMS covers $summed"; exit 1; }
done

readme=$dir/README.md
if grep -nE '(^|`)make( |`|$)' "$readme"; then
  echo "FAIL: the README tells of the source tree's make targets"; exit 1
fi
if grep -nE '@[A-Z_]+@|^\[[a-z0-9]+\]' "$readme"; then
  echo "FAIL: the README keeps its template's marks"; exit 1
fi
grep -q "^# Mirel .* for " "$readme" ||
  { echo "FAIL: the README is not the archive's own"; exit 1; }
# Every path of the archive's that the README names is in the archive, as
# this platform writes it (a Windows command line takes bin\shader-host.exe).
paths=$(grep -oE '(bin|lib|include|example)[/\\][A-Za-z0-9_.\\/-]*' "$readme" |
  sed 's/[.]$//' | LC_ALL=C sort -u)
for p in $paths; do
  [ -e "$dir/${p//\\//}" ] ||
    { echo "FAIL: the README names $p, which the archive does not hold"; exit 1; }
done
case $target in
win32) grep -q 'bin\\shader-host.exe check lib\\mirel\\Mirel.shd' "$readme" ;;
linux64) grep -q 'bin/shader-host check lib/mirel/Mirel.shd' "$readme" ;;
esac || { echo "FAIL: the README has no check command for $target"; exit 1; }

for f in lib/mirel/Mirel.shd "bin/$tool"; do
  # Stripped, and naming its debug file, which is beside it in the other.
  "$objdump" -t "$dir/$f" | grep -q '^no symbols$' ||
    { echo "FAIL: $f carries symbols"; exit 1; }
  "$objcopy" --dump-section .gnu_debuglink="$scratch/link" "$dir/$f" "$scratch/copy"
  [ "$(tr '\0' '\n' <"$scratch/link" | head -1)" = "$(basename "$f").debug" ] ||
    { echo "FAIL: $f does not name $(basename "$f").debug"; exit 1; }
  [ -f "$debug/$f.debug" ] || { echo "FAIL: no $f.debug in the debug archive"; exit 1; }
done
cd "$dir"
"$@" "bin/$tool" check lib/mirel/Mirel.shd
cd /
rm -rf "$scratch"
