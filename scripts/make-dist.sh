#!/usr/bin/env bash
# Packs one target's release, in two archives:
#   Mirel-<version>-<target>     the install tree (cmake --install): the
#                                module in lib/mirel/, the reference host in
#                                bin/, both stripped, the public header, and
#                                the CMake package in lib/cmake/Mirel/ whose
#                                Mirel::shader-host is that host; with them a
#                                README of its own for whoever unpacks it,
#                                the example module, the licence and the
#                                third-party notices (shader-host carries the
#                                image libraries on Windows and the
#                                toolchain's runtimes), and SHA256SUMS of all;
#   Mirel-<version>-<target>-debug  the debug information of both, which
#                                their .gnu_debuglink names, in the same
#                                folders, and SHA256SUMS.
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

# The README's words for each platform: its lines tagged [target] are its
# own, those tagged for another are dropped, and @NAME@ is filled in.
case $target in
win32)
  tool=shader-host.exe ext=zip shell=bat
  words=("PLATFORM=32-bit x86 Windows" 'MODULE=lib\mirel\Mirel.shd'
    'TOOL=bin\shader-host.exe' "MODULE_KIND=a 32-bit x86 Windows DLL"
    "HOST_KIND=a 32-bit x86 Windows program" 'OTHER_MODULE=previous\Mirel.shd')
  ;;
linux64)
  tool=shader-host ext=tar.gz shell=sh
  words=("PLATFORM=64-bit x86 Linux" MODULE=lib/mirel/Mirel.shd
    TOOL=bin/shader-host "MODULE_KIND=a 64-bit x86 Linux shared object"
    "HOST_KIND=a 64-bit x86 Linux program" OTHER_MODULE=previous/Mirel.shd)
  ;;
*) echo "make-dist: unknown target $target" >&2; exit 2 ;;
esac
words+=("VERSION=$version" "SHELL=$shell" "TOOL_NAME=$tool")
for f in "$build/Mirel.shd" "$build/Mirel.shd.debug" "$build/$tool"; do
  [ -f "$f" ] || { echo "make-dist: $f is not built (run make)" >&2; exit 1; }
done

umask 022
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
dir=$stage/$name debug=$stage/$name-debug
cmake --install "$build" --prefix "$dir" >/dev/null
mkdir -p "$dir/third_party/image-libs" "$debug/bin" "$debug/lib/mirel"
# The module is stripped by its build; the tool here, its symbols kept
# apart. objcopy stamps a PE file with the time unless told the epoch.
cp "$build/Mirel.shd.debug" "$debug/lib/mirel/"
SOURCE_DATE_EPOCH=0 "$objcopy" --only-keep-debug "$dir/bin/$tool" \
  "$debug/bin/$tool.debug"
(cd "$debug/bin" && SOURCE_DATE_EPOCH=0 "$objcopy" --strip-all \
  --add-gnu-debuglink="$tool.debug" "$dir/bin/$tool")

sed_args=(-e "s/^\[$target\]//;t" -e '/^\[[a-z0-9]*\]/d')
for word in "${words[@]}"; do
  # The value as sed's replacement reads it: \, & and the delimiter escaped.
  value=$(printf '%s' "${word#*=}" | sed 's/[\\&|]/\\&/g')
  sed_args+=(-e "s|@${word%%=*}@|$value|g")
done
sed "${sed_args[@]}" "$root/docs/sdk-readme.md.in" >"$dir/README.md"
if grep -n '@[A-Z_]*@' "$dir/README.md" >&2; then
  echo "make-dist: docs/sdk-readme.md.in has a word not given for $target" >&2
  exit 1
fi
# The example's own files, not a build folder someone made in it.
mkdir -p "$dir/example"
find "$root/docs/example" -maxdepth 1 -type f -exec cp {} "$dir/example/" \;
cp "$root/LICENSE" "$root/THIRD_PARTY_NOTICES.md" "$dir/"
cp "$root/third_party/image-libs/NOTICE" "$dir/third_party/image-libs/"
sums() { (cd "$1" && find . -type f | LC_ALL=C sort | sed 's|^\./||' |
  xargs -d '\n' sha256sum >"$stage/SHA256SUMS" && mv "$stage/SHA256SUMS" .); }
sums "$dir"
sums "$debug"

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
