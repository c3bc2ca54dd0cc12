#!/usr/bin/env bash
# Every macro the public header leaves defined is named MIREL_..., or is one
# of the host's name and the three older spellings, and none of its helpers
# (MIREL_DETAIL_...) is left behind. The macros of the system headers it
# includes are taken away first.
#   check_header_macros.sh INCLUDE_DIR c|c++ COMPILER [FLAGS...]
set -euo pipefail
include=$1 lang=$2
shift 2

macros() {
  "$@" -x "$lang" -E -dM - | sed -n 's/^#define \([A-Za-z_][A-Za-z0-9_]*\).*/\1/p' |
    LC_ALL=C sort -u
}
system=$(printf '#include <stddef.h>\n#include <stdint.h>\n' | macros "$@")
all=$(printf '#include "host_records.h"\n' | macros "$@" -I"$include")
own=$(LC_ALL=C comm -13 <(printf '%s\n' "$system") <(printf '%s\n' "$all"))

allowed='^(MIREL_[A-Z0-9_]+|kShaderCapabilityBit0|SHADER_CALL|SHADER_EXPORT|SHADER_HAS_CAPABILITY_BIT0)$'
bad=$(printf '%s\n' "$own" | grep -Ev "$allowed" || true)
helpers=$(printf '%s\n' "$own" | grep -E '^MIREL_DETAIL_' || true)
if [ -z "$own" ]; then
  echo "FAIL: no macros of the header's own found"
  exit 1
fi
fail=0
[ -z "$bad" ] || { echo "FAIL: named outside the scheme: $(echo $bad)"; fail=1; }
[ -z "$helpers" ] || { echo "FAIL: helpers left defined: $(echo $helpers)"; fail=1; }
echo "macros: $(echo $own)"
exit $fail
