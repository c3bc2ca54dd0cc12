#!/usr/bin/env bash
# A module author's build against the release archive, as its README tells
# it: the archive packed from this build, unpacked into a folder of its own
# (with a space in its path, as a Windows user's often has), the example it
# carries configured with a toolchain of the author's and CMAKE_PREFIX_PATH
# naming the unpacked folder, built, and its contract test run by ctest, so
# that the archive's own shader-host checks the module built so. For the
# win32 zip the toolchain is clang-cl and lld-link, the MSVC ABI, and the
# test runs the tool under Wine.
#   check_sdk_example.sh win32|linux64 SOURCE_DIR BUILD_DIR SCRATCH_DIR
#                        TOOLCHAIN [EMULATOR...]
# TOOLCHAIN is - for the native compiler.
set -euo pipefail
target=$1 src=$2 build=$3 scratch=$4 toolchain=$5
shift 5
case $target in
win32) tool=shader-host.exe; unpack() { unzip -q "$1"; } ;;
linux64) tool=shader-host; unpack() { tar -xzf "$1"; } ;;
esac
rm -rf "$scratch"
mkdir -p "$scratch/out" "$scratch/un packed"
archive=$(bash "$src/scripts/make-dist.sh" "$target" "$build" "$scratch/out")
(cd "$scratch/un packed" && unpack "$archive")
sdk=$(cd "$scratch/un packed"/Mirel-* && pwd)
example=$scratch/example-build

# Nothing but the unpacked folder may give the package: not the user's
# package registry, nor a system's.
args=(-S "$sdk/example" -B "$example" -G Ninja -DCMAKE_BUILD_TYPE=Release
  "-DCMAKE_PREFIX_PATH=$sdk" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
  -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF)
[ "$toolchain" = - ] || args+=(--toolchain "$toolchain")
if [ $# -gt 0 ]; then
  args+=("-DCMAKE_CROSSCOMPILING_EMULATOR=$(IFS=';'; echo "$*")")
fi
cmake "${args[@]}" >"$scratch/configure.log" 2>&1 ||
  { cat "$scratch/configure.log"; exit 1; }
found=$(sed -n 's/^Mirel_DIR:PATH=//p' "$example/CMakeCache.txt")
[ "$found" = "$sdk/lib/cmake/Mirel" ] ||
  { echo "FAIL: the package was found in '$found', not the archive"; exit 1; }
cmake --build "$example" >"$scratch/build.log" 2>&1 ||
  { cat "$scratch/build.log"; exit 1; }
# The contract test runs the archive's tool, not one of a build tree.
ctest --test-dir "$example" --show-only=json-v1 >"$scratch/tests.json"
grep -qF "\"$sdk/bin/$tool\"" "$scratch/tests.json" ||
  { echo "FAIL: the contract test does not run $sdk/bin/$tool:"
    cat "$scratch/tests.json"; exit 1; }
ctest --test-dir "$example" --output-on-failure --no-tests=error
rm -rf "$scratch"
