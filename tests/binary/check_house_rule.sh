#!/usr/bin/env bash
# The rule of the house, enforced by the build: a room includes only the
# headers of the rooms below it. A file built as part of the platform room
# compiles with the platform's own headers, and fails to find the loader's.
#   check_house_rule.sh CMAKE BUILD_DIR
set -uo pipefail
cmake=$1 build=$2
if ! out=$("$cmake" --build "$build" --target house_rule_allowed 2>&1); then
  printf '%s\n' "$out"
  echo "FAIL: a platform file could not include the platform's own header"
  exit 1
fi
if out=$("$cmake" --build "$build" --target house_rule_violation 2>&1); then
  echo "FAIL: the platform room included the loader's header"
  exit 1
fi
if ! grep -Eq 'module_loader\.h.*(No such file|not found)' <<<"$out"; then
  printf '%s\n' "$out"
  echo "FAIL: the violating file failed, but not for want of the header"
  exit 1
fi
echo "PASS: a lower room cannot include a higher room's header"
