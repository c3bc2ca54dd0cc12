#!/usr/bin/env bash
# Installs what building and testing Mirel needs on Debian 12, and nothing
# when it is all there already: each package is checked with dpkg-query
# first, so a second run makes no network call and changes nothing.
set -euo pipefail

packages=(
  build-essential
  cmake
  ninja-build
  googletest
  g++-multilib
  g++-mingw-w64-i686-posix
  binutils-mingw-w64-i686
  wine
  wine32:i386
  file
  valgrind
  clang
  libclang-rt-14-dev
  # The win32-msvc build: clang-cl, lld-link, and llvm-rc, llvm-lib and
  # llvm-pdbutil, of the one LLVM its toolchain file names.
  clang-tools-14
  lld-14
  llvm-14
  clang-tidy
  clang-format
  cppcheck
  zip
  nlohmann-json3-dev
  libcli11-dev
  jq
  libxml2-utils
  libxml2-dev
  # The 32-bit suite replays the report fuzzer, which reads its XML back.
  libxml2-dev:i386
  # Headers only, for clang-tidy on bench/ (make bench builds its own).
  libbenchmark-dev
  unzip
  patch
  # Image formats for shader-host. Linux builds use Debian's libraries;
  # scripts/build-image-libs.sh builds what a target has no package for,
  # from Debian's source packages (dpkg-dev unpacks them and applies their
  # patches; nasm assembles libjpeg-turbo's SIMD code for MinGW).
  libspng-dev
  libjpeg62-turbo-dev
  libopenexr-dev
  libimath-dev
  libtiff-dev
  zlib1g-dev
  # libopenexr-dev is not Multi-Arch: same, so the -m32 build makes its own.
  libspng-dev:i386
  libjpeg62-turbo-dev:i386
  libimath-dev:i386
  libtiff-dev:i386
  zlib1g-dev:i386
  libz-mingw-w64-dev
  dpkg-dev
  nasm
  # exrheader, an independent reader to hold written EXR files against.
  openexr
  # djpeg and pngtopam, the libraries' own readers, which the suite holds
  # shader-host's decodes to.
  libjpeg-turbo-progs
  netpbm
  # tiffinfo, libtiff's own account of a written TIFF's layout.
  libtiff-tools
  # oiiotool, which makes the suite's round-trip fixtures and the values
  # shade must give (and which make bench times shade against).
  openimageio-tools
  # The Python package: its extension (pybind11, against Debian's Python),
  # the build backend pip runs with no network (setuptools and wheel, which
  # bdist_wheel needs before setuptools 70), a venv to install into, and
  # NumPy and pytest for its tests.
  python3-dev
  python3-venv
  python3-setuptools
  python3-wheel
  pybind11-dev
  python3-numpy
  python3-pytest
  # make lint reads the Python with it.
  python3-pyflakes
)

# A name without :ARCH means the machine's own architecture (or "all"):
# once a foreign one is installed too, dpkg-query lists both.
native=$(dpkg --print-architecture)
is_installed() {
  local arch=$native
  case $1 in *:*) arch=${1##*:} ;; esac
  dpkg-query -W -f='${db:Status-Status} ${Architecture}\n' "$1" 2>/dev/null |
    grep -E "^installed ($arch|all)\$" >/dev/null
}

sudo_if_needed() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

need_update=0
# Wine's 32-bit loader comes from the i386 architecture.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "install-deps: adding the i386 architecture"
  sudo_if_needed dpkg --add-architecture i386
  need_update=1
fi

missing=()
for p in "${packages[@]}"; do
  is_installed "$p" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
else
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo_if_needed apt-get update -q
  sudo_if_needed apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Then the image libraries win32 and linux32 have no package for. The
# script checks its stamp first, so this costs a second when they are
# built. It calls this script first for the packages: that call, from it
# or from within this loop, stops here.
called_by=$(tr '\0' ' ' <"/proc/$PPID/cmdline" 2>/dev/null || true)
case $called_by in
  *build-image-libs.sh*) MIREL_INSTALL_DEPS_PACKAGES_ONLY=1 ;;
esac
if [ -z "${MIREL_INSTALL_DEPS_PACKAGES_ONLY:-}" ]; then
  export MIREL_INSTALL_DEPS_PACKAGES_ONLY=1
  for target in win32 linux32; do
    prefix=$(bash "$(dirname "$0")/build-image-libs.sh" "$target")
    echo "install-deps: $target image libraries in $prefix"
  done
fi
