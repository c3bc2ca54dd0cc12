#!/usr/bin/env bash
# Packs one target's release, in two archives:
#   Mirel-<version>-<target>     the module and the reference host, both
#                                stripped, the public header, the README, the
#                                licence and the third-party notices
#                                (shader-host carries the image libraries
#                                on Windows and the toolchain's runtimes), and SHA256SUMS of them;
#   Mirel-<version>-<target>-debug  the debug information of both, which
#                                their .gnu_debuglink names, and SHA256SUMS.
# A SHA256SUMS of the two archives goes beside them.
#   make-dist.sh win32|linux64 BUILD_DIR OUT_DIR
# win32 gives .zip files, linux64 .tar.gz; prints the main archive's path.
# File times are the last commit's and nothing else varies, so packing the
# same build twice gives the same bytes.
set -euo pipefail
target=$1 build=$(cd "$2" && pwd) out=$3
root=$(cd "$(dirname "$0")/.." && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
objcopy=$(sed -n 's/^CMAKE_OBJCOPY:FILEPATH=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "make-dist: no version in $build" >&2; exit 1; }
[ -n "$objcopy" ] || { echo "make-dist: no objcopy in $build" >&2; exit 1; }
name=Mirel-$version-$target

case $target in
win32) tool=shader-host.exe ext=zip ;;
linux64) tool=shader-host ext=tar.gz ;;
*) echo "make-dist: unknown target $target" >&2; exit 2 ;;
esac
for f in "$build/Mirel.shd" "$build/Mirel.shd.debug" "$build/$tool"; do
  [ -f "$f" ] || { echo "make-dist: $f is not built (run make)" >&2; exit 1; }
done

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
dir=$stage/$name debug=$stage/$name-debug
mkdir -p "$dir/include" "$dir/third_party/image-libs" "$debug"
# The module is stripped by its build; the tool here, its symbols kept
# apart. objcopy stamps a PE file with the time unless told the epoch.
cp "$build/Mirel.shd" "$dir/"
cp "$build/Mirel.shd.debug" "$debug/"
SOURCE_DATE_EPOCH=0 "$objcopy" --only-keep-debug "$build/$tool" "$debug/$tool.debug"
(cd "$debug" && SOURCE_DATE_EPOCH=0 "$objcopy" --strip-all \
  --add-gnu-debuglink="$tool.debug" "$build/$tool" "$dir/$tool")
cp "$root/include/host_records.h" "$dir/include/"
cp "$root/README.md" "$root/LICENSE" "$root/THIRD_PARTY_NOTICES.md" "$dir/"
cp "$root/third_party/image-libs/NOTICE" "$dir/third_party/image-libs/"
(cd "$dir" && sha256sum Mirel.shd "$tool" include/host_records.h README.md \
  LICENSE THIRD_PARTY_NOTICES.md third_party/image-libs/NOTICE >SHA256SUMS)
(cd "$debug" && sha256sum Mirel.shd.debug "$tool.debug" >SHA256SUMS)

stamp=$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 0)
find "$dir" "$debug" -exec touch -h -d "@$stamp" {} +
mkdir -p "$out"
for folder in "$name" "$name-debug"; do
  rm -f "$out/$folder.$ext"
  case $ext in
  zip)
    (cd "$stage" && find "$folder" | LC_ALL=C sort |
      TZ=UTC zip -X -q -D "$out/$folder.$ext" -@)
    ;;
  tar.gz)
    tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$stamp" \
      -C "$stage" -cf - "$folder" | gzip -n >"$out/$folder.$ext"
    ;;
  esac
done
(cd "$out" && sha256sum "$name.$ext" "$name-debug.$ext" >"$name.SHA256SUMS")
echo "$out/$name.$ext"
