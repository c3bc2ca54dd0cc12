#!/usr/bin/env bash
# Reads the shade entry's machine code from the built module and holds it to
# its budget: at most MAX instructions (the work plus three null tests), no
# stack frame, no call, no loop.
#   check_shade_code.sh OBJDUMP MODULE SYMBOL MAX
set -euo pipefail
objdump=$1 module=$2 symbol=$3 max=$4

listing=$("$objdump" -d --no-show-raw-insn --disassemble="$symbol" "$module" |
  awk -v sym="<$symbol>:" '$2 == sym { on = 1; next } on && /^$/ { exit } on')
# Every instruction of the function, code that never returns included, but
# not the alignment padding after its end.
code=$(printf '%s\n' "$listing" | awk '
  { lines[NR] = $0; if ($0 !~ /\t(nop|xchg +%ax,%ax|int3|data16|cs nopw)/) last = NR }
  END { for (i = 1; i <= last; i++) print lines[i] }')
if [ -z "$code" ]; then
  echo "FAIL: no code found for $symbol in $module"
  exit 1
fi
printf '%s\n' "$code"
count=$(printf '%s\n' "$code" | grep -c .)
fail=0
if [ "$count" -gt "$max" ]; then
  echo "FAIL: $count instructions, more than $max"
  fail=1
fi
if printf '%s\n' "$code" | grep -Eq '\s(call|push|enter|leave)'; then
  echo "FAIL: a call or a stack frame"
  fail=1
fi
if printf '%s\n' "$code" | grep -Eq '\s(sub|add)\s+\$0x[0-9a-f]+,%[er]sp'; then
  echo "FAIL: stack space reserved"
  fail=1
fi
# A loop is a jump back to an address at or before the jump itself.
while read -r addr mnemonic target _; do
  case $mnemonic in
  j*)
    here=$((16#${addr%:}))
    there=$((16#${target#0x}))
    if [ "$there" -le "$here" ]; then
      echo "FAIL: a backward jump (a loop) at ${addr%:}"
      fail=1
    fi
    ;;
  esac
done < <(printf '%s\n' "$code")
[ $fail -eq 0 ] && echo "PASS: $count instructions, no frame, no call, no loop"
exit $fail
