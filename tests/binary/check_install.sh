#!/usr/bin/env bash
# cmake --install lays the release out where a host and its users look:
# the module in lib/mirel/, the tool in bin/, the header in include/.
#   check_install.sh BUILD_DIR SCRATCH_DIR TOOL_NAME
set -euo pipefail
build=$1 prefix=$2 tool=$3
rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
got=$(cd "$prefix" && find . -type f | LC_ALL=C sort | tr '\n' ' ')
want="./bin/$tool ./include/host_records.h ./lib/mirel/Mirel.shd "
rm -rf "$prefix"
if [ "$got" != "$want" ]; then
  echo "FAIL: installed $got; expected $want"
  exit 1
fi
echo "PASS: $want"
