#!/usr/bin/env bash
# cmake --install lays the release out where a host and its users look:
# the module in lib/mirel/, the tool in bin/, the header in include/, and
# the CMake package that find_package(Mirel) reads in lib/cmake/Mirel/.
#   check_install.sh BUILD_DIR SCRATCH_DIR TOOL_NAME BUILD_TYPE
set -euo pipefail
build=$1 prefix=$2 tool=$3 config=$(echo "$4" | tr 'A-Z' 'a-z')
rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
got=$(cd "$prefix" && find . -type f | LC_ALL=C sort | tr '\n' ' ')
package=./lib/cmake/Mirel
want="./bin/$tool ./include/host_records.h $package/MirelConfig.cmake\
 $package/MirelConfigVersion.cmake $package/MirelModule.cmake\
 $package/MirelTargets-$config.cmake $package/MirelTargets.cmake\
 $package/mirel_fltused.c $package/mirel_pe_readonly_resources.cmake\
 $package/mirel_source_relative.sh\
 ./lib/mirel/Mirel.shd "
rm -rf "$prefix"
if [ "$got" != "$want" ]; then
  echo "FAIL: installed $got; expected $want"
  exit 1
fi
echo "PASS: $want"
