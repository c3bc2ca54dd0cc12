#!/usr/bin/env bash
# Builds the image libraries (libspng, libjpeg-turbo, Imath, OpenEXR,
# libtiff) that a target has no Debian package for, as static libraries, into
# a prefix outside the source tree, and prints the prefix:
#   build-image-libs.sh win32|linux32
# win32 gets all five (zlib is libz-mingw-w64-dev's); linux32 gets OpenEXR
# alone, since libopenexr-dev cannot be installed for i386 beside the amd64
# one; it builds against the :i386 Imath and zlib packages.
#
# The sources are Debian's source packages of the very versions installed as
# the amd64 binary packages, fetched by apt with a private source list and
# state (the .dsc is checked against the signed index, the tarballs against
# the .dsc) and unpacked by dpkg-source, which applies Debian's patches.
#
# The prefix is $MIREL_DEPS_DIR/<target> if that is set, else
# /opt/mirel-deps/<target> where it may be written, else
# ${XDG_CACHE_HOME:-~/.cache}/mirel-deps/<target>; cmake/MirelDeps.cmake
# looks in the same places. A stamp there records the versions and a hash of
# this recipe: when it matches, the script does nothing, offline. A build
# goes to a temporary folder beside the prefix and is moved into place whole.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
self="$root/scripts/$(basename "$0")"

target=${1:-}
case $target in
  win32)
    toolchain=$root/cmake/toolchains/mingw-i686.cmake
    compiler=i686-w64-mingw32-g++-posix
    target_flags=
    # The MinGW toolchain looks in its own root only; zlib is there.
    libs=(libspng libjpeg-turbo imath openexr tiff)
    against=(libz-mingw-w64-dev)
    ;;
  linux32)
    toolchain=$root/cmake/toolchains/linux-i686.cmake
    compiler=g++
    # OpenEXR reads files with pread and off_t: 64 bits, or 2 GB is the end.
    target_flags=-D_FILE_OFFSET_BITS=64
    libs=(openexr)
    # Built against these; a new version of either means a rebuild.
    against=(libimath-dev:i386 zlib1g-dev:i386)
    ;;
  *)
    echo "usage: $0 win32|linux32" >&2
    exit 2
    ;;
esac

"$root/scripts/install-deps.sh" >/dev/null

# The binary package each source package is matched to.
declare -A binary=(
  [libspng]=libspng-dev
  [libjpeg-turbo]=libjpeg62-turbo-dev
  [imath]=libimath-dev
  [openexr]=libopenexr-dev
  [tiff]=libtiff-dev
)
native=$(dpkg --print-architecture)
versions=()
declare -A upstream
for lib in "${libs[@]}"; do
  read -r src ver < <(dpkg-query -W -f='${source:Package} ${source:Version}\n' \
    "${binary[$lib]}:$native")
  [ "$src" = "$lib" ] || { echo "build-image-libs: ${binary[$lib]} comes from $src" >&2; exit 1; }
  versions+=("$lib=$ver")
  # 1:2.1.5-2 is 2.1.5.
  v=${ver#*:}
  upstream[$lib]=${v%-*}
done
used=()
for pkg in "${against[@]}"; do
  used+=("$pkg=$(dpkg-query -W -f='${Version}' "$pkg")")
done

if [ -n "${MIREL_DEPS_DIR:-}" ]; then
  base=$MIREL_DEPS_DIR
elif mkdir -p /opt/mirel-deps 2>/dev/null && [ -w /opt/mirel-deps ]; then
  base=/opt/mirel-deps
else
  base=${XDG_CACHE_HOME:-$HOME/.cache}/mirel-deps
fi
prefix=$base/$target
mkdir -p "$base"

# The recipe: this script, the toolchain file and the compiler it names.
recipe=$({
  cat "$self" "$toolchain"
  "$compiler" --version | head -n 1
} | sha256sum | cut -d' ' -f1)
stamp_text=$(printf '%s\n' "target=$target" "${versions[@]}" \
  "${used[@]/#/against }" "recipe=$recipe")
stamp=$prefix/.mirel-deps-stamp
is_current() { [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$stamp_text" ]; }
if is_current; then
  echo "$prefix"
  exit 0
fi
# One build of a target at a time; another may just have finished it.
exec 9>"$base/.$target.lock"
flock 9
if is_current; then
  echo "$prefix"
  exit 0
fi

log() { echo "build-image-libs: $*" >&2; }
jobs=${MIREL_BUILD_JOBS:-$(nproc)}
# A fixed place to build (we hold the lock): nasm writes the source path
# into libjpeg-turbo's SIMD objects; so the same recipe gives the same bytes.
work=$base/.build-$target
rm -rf "$work"
mkdir -p "$work"
# What a killed run left (a trap cleans up after any other end).
rm -rf "$base/.$target".??????
stage=$(mktemp -d "$base/.$target.XXXXXX")
trap 'rm -rf "$work" "$stage"' EXIT

log "fetching ${versions[*]} from Debian's source packages"
mkdir -p "$work/apt/lists/partial" "$work/apt/archives/partial" "$work/src"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
cat >"$work/apt/sources.list" <<EOF
deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm main
deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm-updates main
deb-src [signed-by=$keyring] http://security.debian.org/debian-security bookworm-security main
EOF
apt_opts=(-o "Dir::Etc::SourceList=$work/apt/sources.list"
  -o "Dir::Etc::SourceParts=/dev/null"
  -o "Dir::State::Lists=$work/apt/lists"
  -o "Dir::Cache::Archives=$work/apt/archives"
  -o "APT::Sandbox::User=root")
apt-get -q "${apt_opts[@]}" update >/dev/null
# One at a time: the security archive's index may list a source whose files
# it does not serve (tiff's, now). Then the newest earlier revision of the
# same upstream version that is served is built, and said.
for want in "${versions[@]}"; do
  lib=${want%%=*}
  if (cd "$work/src" && apt-get -q "${apt_opts[@]}" source "$want" >/dev/null 2>&1); then
    continue
  fi
  fetched=
  while read -r older; do
    dpkg --compare-versions "$older" lt "${want#*=}" || continue
    v=${older#*:}
    [ "${v%-*}" = "${upstream[$lib]}" ] || continue
    if (cd "$work/src" && apt-get -q "${apt_opts[@]}" source "$lib=$older" >/dev/null 2>&1); then
      fetched=$older
      break
    fi
  done < <(apt-cache "${apt_opts[@]}" showsrc "$lib" | sed -n 's/^Version: //p' | sort -u -r -V)
  [ -n "$fetched" ] || { echo "build-image-libs: cannot fetch the source of $want" >&2; exit 1; }
  log "the source of $want is not served: built $lib $fetched"
done

# The project's flags for 32-bit x86 (SSE2 arithmetic, as the host code is
# built), position-independent code for Linux's PIE programs, and no build
# paths in the objects. CFLAGS add to the toolchain's own (-m32).
flags="-msse2 -mfpmath=sse -ffile-prefix-map=$work=.${target_flags:+ $target_flags}"
export CFLAGS=$flags CXXFLAGS=$flags
staged=$stage$prefix
common=(-G Ninja -Wno-dev --no-warn-unused-cli
  -DCMAKE_TOOLCHAIN_FILE="$toolchain"
  -DMIREL_DEPS_IGNORE=ON
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_PREFIX="$prefix"
  -DCMAKE_INSTALL_LIBDIR=lib
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  -DBUILD_SHARED_LIBS=OFF
  -DBUILD_TESTING=OFF
  -DZLIB_USE_STATIC_LIBS=ON
  -DFETCHCONTENT_FULLY_DISCONNECTED=ON)

# cmake_build NAME [CMAKE ARGS...]: configure and build one library.
cmake_build() {
  local name=$1
  shift
  local dir=("$work/src/$name"-*/)
  log "building $name"
  cmake -S "${dir[0]}" -B "$work/build/$name" "${common[@]}" "$@" \
    >"$work/$name.log" || { cat "$work/$name.log" >&2; return 1; }
  # The libraries' own builds fetch what they do not find: they must not.
  if grep -E -i "not found, (compiling|installing)" "$work/$name.log" >&2; then
    return 1
  fi
}

# write_pc NAME DESCRIPTION LIBS [CFLAGS [LINE]]: a pkg-config file for a
# library installed by hand.
write_pc() {
  local version=${upstream[$lib]}
  mkdir -p "$staged/lib/pkgconfig"
  cat >"$staged/lib/pkgconfig/$1.pc" <<EOF
prefix=$prefix
includedir=\${prefix}/include
libdir=\${prefix}/lib

Name: $1
Description: $2
Version: $version
Libs: -L\${libdir} $3
Cflags: -I\${includedir}${4:+ $4}
${5:-}
EOF
}

for lib in "${libs[@]}"; do
  case $lib in
    libspng)
      # Its CMake file configures only with the shared library on; the
      # static one alone is built and installed.
      cmake_build libspng -DSPNG_SHARED=ON -DSPNG_STATIC=ON -DBUILD_EXAMPLES=OFF
      cmake --build "$work/build/libspng" -j "$jobs" --target spng_static >/dev/null
      src=("$work/src/libspng"-*/)
      bld=$work/build/libspng
      install -D -m 644 -t "$staged/include" "${src[0]}/spng/spng.h"
      # Named as Debian names it; SPNG_STATIC keeps spng.h from declaring
      # the functions DLL imports.
      install -D -m 644 "$bld/libspng_static.a" "$staged/lib/libspng.a"
      write_pc spng "PNG decoding and encoding library" -lspng \
        -DSPNG_STATIC "Requires.private: zlib"
      ;;
    libjpeg-turbo)
      # Only the libjpeg library: its install rule would also want the tools.
      cmake_build libjpeg-turbo -DENABLE_SHARED=OFF -DENABLE_STATIC=ON \
        -DWITH_TURBOJPEG=OFF -DWITH_SIMD=ON -DREQUIRE_SIMD=ON \
        -DCMAKE_ASM_NASM_FLAGS=--reproducible
      cmake --build "$work/build/libjpeg-turbo" -j "$jobs" --target jpeg-static >/dev/null
      src=("$work/src/libjpeg-turbo"-*/)
      bld=$work/build/libjpeg-turbo
      install -D -m 644 -t "$staged/include" "${src[0]}"/{jpeglib.h,jerror.h,jmorecfg.h} \
        "$bld/jconfig.h"
      install -D -m 644 -t "$staged/lib" "$bld/libjpeg.a"
      write_pc libjpeg "The libjpeg API, SIMD-accelerated" -ljpeg
      ;;
    imath)
      cmake_build imath -DPYTHON=OFF -DDOCS=OFF
      cmake --build "$work/build/imath" -j "$jobs" >/dev/null
      DESTDIR=$stage cmake --install "$work/build/imath" >/dev/null
      ;;
    openexr)
      imath_dir=()
      if [ -d "$staged/lib/cmake/Imath" ]; then
        imath_dir=(-DImath_DIR="$staged/lib/cmake/Imath")
      fi
      cmake_build openexr "${imath_dir[@]}" -DOPENEXR_BUILD_TOOLS=OFF \
        -DOPENEXR_INSTALL_TOOLS=OFF -DOPENEXR_INSTALL_EXAMPLES=OFF -DDOCS=OFF \
        -DOPENEXR_ENABLE_THREADING=ON
      cmake --build "$work/build/openexr" -j "$jobs" >/dev/null
      DESTDIR=$stage cmake --install "$work/build/openexr" >/dev/null
      ;;
    tiff)
      # The library alone, with what shader-host reads and writes: LZW and
      # PackBits are its own, Deflate is zlib's; every codec that would need
      # another library is off, so nothing else is looked for.
      cmake_build tiff -Dtiff-tools=OFF -Dtiff-tests=OFF -Dtiff-contrib=OFF \
        -Dtiff-docs=OFF -Dcxx=OFF -Dzlib=ON -Dlibdeflate=OFF -Dpixarlog=OFF \
        -Djpeg=OFF -Dold-jpeg=OFF -Djpeg12=OFF -Djbig=OFF -Dlerc=OFF \
        -Dlzma=OFF -Dzstd=OFF -Dwebp=OFF \
        -DCMAKE_DISABLE_FIND_PACKAGE_Deflate=ON \
        -DCMAKE_DISABLE_FIND_PACKAGE_JPEG=ON \
        -DCMAKE_DISABLE_FIND_PACKAGE_JBIG=ON \
        -DCMAKE_DISABLE_FIND_PACKAGE_LERC=ON \
        -DCMAKE_DISABLE_FIND_PACKAGE_LibLZMA=ON \
        -DCMAKE_DISABLE_FIND_PACKAGE_ZSTD=ON \
        -DCMAKE_DISABLE_FIND_PACKAGE_WebP=ON \
        -DCMAKE_DISABLE_FIND_PACKAGE_OpenGL=ON \
        -DCMAKE_DISABLE_FIND_PACKAGE_GLUT=ON
      cmake --build "$work/build/tiff" -j "$jobs" --target tiff >/dev/null
      DESTDIR=$stage cmake --install "$work/build/tiff" >/dev/null
      ;;
  esac
done
rm -rf "$staged/share/doc"

printf '%s\n' "$stamp_text" >"$staged/.mirel-deps-stamp"
# Into place whole: the old prefix, if any, goes only once the new one is done.
if [ -e "$prefix" ]; then
  mv "$prefix" "$stage/old"
fi
mv "$staged" "$prefix"
log "installed ${versions[*]}"
echo "$prefix"
