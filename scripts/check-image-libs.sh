#!/usr/bin/env bash
# Checks that a target's image libraries work: builds tests/image-libs with
# the target's toolchain (after scripts/build-image-libs.sh for win32 and
# linux32, which does nothing once built) and runs it (win32 under Wine).
# It writes EXR, PNG, JPEG and TIFF files and reads them back; exrheader, a reader
# built apart, must then read the EXR files too. The Windows program must
# not need any DLL of the libraries or of the compiler's runtime.
#   check-image-libs.sh linux64|linux32|win32
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
target=${1:-}
toolchain=()
case $target in
  linux64) ;;
  linux32) toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/linux-i686.cmake") ;;
  win32) toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-i686.cmake") ;;
  *)
    echo "usage: $0 linux64|linux32|win32" >&2
    exit 2
    ;;
esac

"$root/scripts/install-deps.sh" >/dev/null
if [ "$target" != linux64 ]; then
  "$root/scripts/build-image-libs.sh" "$target" >/dev/null
fi

build=$root/build/image-libs-$target
cmake -S "$root/tests/image-libs" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  "${toolchain[@]}" | grep -E '^-- (OpenEXR|JPEG|spng|TIFF) '
cmake --build "$build" -j "${MIREL_BUILD_JOBS:-$(nproc)}" >/dev/null

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
status=0
if [ "$target" = win32 ]; then
  exe=$build/image_libs_smoke.exe
  dlls=$(i686-w64-mingw32-objdump -p "$exe" | sed -n 's/^\tDLL Name: //p' | tr '\n' ' ')
  echo "imports: $dlls"
  if grep -i -E 'zlib|jpeg|spng|exr|imath|iex|ilm|tiff|libstdc|libgcc|pthread' <<<"$dlls"; then
    echo "FAIL: the program needs DLLs beside it" >&2
    status=1
  fi
  "$root/cmake/toolchains/wine-run.sh" "$build/wineprefix" "$exe" "$(winepath -w "$out" 2>/dev/null)" ||
    status=1
else
  "$build/image_libs_smoke" "$out" || status=1
fi

# The yardstick: exrheader must find the stored types in what was written.
for kind in half:16 float:32; do
  file=$out/smoke-${kind%%:*}.exr
  if exrheader "$file" | grep -q "R, ${kind#*:}-bit floating-point"; then
    echo "ok  : exrheader reads $(basename "$file")"
  else
    echo "FAIL: exrheader on $(basename "$file")"
    status=1
  fi
done
exit $status
