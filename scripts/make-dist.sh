#!/usr/bin/env bash
# Packs one target's release: the module, the reference host, the public
# header, the README, the licence and the third-party notices (shader-host
# carries stb and the toolchain's runtimes), and SHA256SUMS.
#   make-dist.sh win32|linux64 BUILD_DIR OUT_DIR
# win32 gives OUT_DIR/Mirel-<version>-win32.zip, linux64 a .tar.gz.
# File times are the last commit's, so the archive is repeatable.
set -euo pipefail
target=$1 build=$2 out=$3
root=$(cd "$(dirname "$0")/.." && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "make-dist: no version in $build" >&2; exit 1; }
name=Mirel-$version-$target

case $target in
win32) tool=shader-host.exe ;;
linux64) tool=shader-host ;;
*) echo "make-dist: unknown target $target" >&2; exit 2 ;;
esac
for f in "$build/Mirel.shd" "$build/$tool"; do
  [ -f "$f" ] || { echo "make-dist: $f is not built (run make)" >&2; exit 1; }
done

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
dir=$stage/$name
mkdir -p "$dir/include"
cp "$build/Mirel.shd" "$build/$tool" "$dir/"
cp "$root/include/host_records.h" "$dir/include/"
cp "$root/README.md" "$root/LICENSE" "$root/THIRD_PARTY_NOTICES.md" "$dir/"
mkdir -p "$dir/third_party/stb"
cp "$root/third_party/stb/NOTICE" "$dir/third_party/stb/"
(cd "$dir" && sha256sum Mirel.shd "$tool" include/host_records.h README.md \
  LICENSE THIRD_PARTY_NOTICES.md third_party/stb/NOTICE >SHA256SUMS)

stamp=$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 0)
find "$dir" -exec touch -h -d "@$stamp" {} +
mkdir -p "$out"
case $target in
win32)
  rm -f "$out/$name.zip"
  (cd "$stage" && find "$name" | LC_ALL=C sort | TZ=UTC zip -X -q -D "$out/$name.zip" -@)
  echo "$out/$name.zip"
  ;;
linux64)
  tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$stamp" \
    -C "$stage" -czf "$out/$name.tar.gz" "$name"
  echo "$out/$name.tar.gz"
  ;;
esac
