#!/usr/bin/env bash
# Reads the shade entry's machine code from the built module and holds it to
# its budget: at most MAX instructions (the work plus three null tests), no
# stack frame, no call, no loop. The entry is found as a host finds it,
# through the export table (PE) or the dynamic symbol table (ELF), so the
# module may be stripped.
#   check_shade_code.sh OBJDUMP MODULE ENTRY MAX
set -euo pipefail
objdump=$1 module=$2 entry=$3 max=$4

hex() { printf '0x%x' "$1"; }
if "$objdump" -f "$module" | grep -q 'file format pe'; then
  dump=$("$objdump" -p "$module")
  base=0x$(printf '%s\n' "$dump" | awk '$1 == "ImageBase" { print $2 }')
  # The ordinal the name table gives the entry, then its address.
  ordinal=$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    awk -v e="$entry" '$NF == e && match($0, /[0-9]+\]/) { print substr($0, RSTART, RLENGTH - 1) }')
  [ -n "$ordinal" ] || { echo "FAIL: $module does not export $entry"; exit 1; }
  # The address table lists its slots by index, leaving out empty ones (a
  # linker may start the ordinals at 0 and leave slot 0 unused).
  table=$(printf '%s\n' "$dump" | sed -n '/Export Address Table -- /,/^$/p' |
    awk '/Export RVA/ && match($0, /[0-9]+\]/) { print substr($0, RSTART, RLENGTH - 1), $(NF-2) }')
  rvas=$(printf '%s\n' "$table" | awk '{ print $2 }')
  rva=0x$(printf '%s\n' "$table" | awk -v n="$ordinal" '$1 == n { print $2 }')
  [ "$rva" != 0x ] || { echo "FAIL: no address for $entry (slot $ordinal)"; exit 1; }
  # It ends where the next export, or the code section, does.
  text_end=$("$objdump" -h "$module" | awk '$2 == ".text" { print "0x" $4, "0x" $3 }' |
    { read -r vma size; hex $((vma + size - base)); })
  end=$text_end
  for r in $rvas; do
    if (( 0x$r > rva && 0x$r < end )); then end=0x$r; fi
  done
  start=$(hex $((base + rva))) stop=$(hex $((base + end)))
else
  read -r value size < <("$objdump" -T "$module" |
    awk -v e="$entry" '$NF == e && $4 == ".text" { print "0x" $1, "0x" $5 }')
  [ -n "${value:-}" ] || { echo "FAIL: $module does not export $entry"; exit 1; }
  start=$(hex $((value))) stop=$(hex $((value + size)))
fi
listing=$("$objdump" -d --no-show-raw-insn --start-address="$start" \
  --stop-address="$stop" "$module" | awk '/^ *[0-9a-f]+:\t/')
# A jump's target, when it is an address and not through a register or a
# table (jmp *0x...); empty otherwise.
literal() { if [[ $1 =~ ^(0x)?[0-9a-f]+$ ]]; then echo $((16#${1#0x})); fi; }
# The function's own instructions, read from its start until a ret, jmp or
# ud2 that no jump before it leads past: the range above may run on into
# whatever follows (the entry last in a PE code section runs on to its end).
# Code that never returns ends at the range's end.
function_code=
reach=$((start))
while IFS= read -r line; do
  function_code+=$line$'\n'
  read -r addr mnemonic target rest <<<"$line"
  case $mnemonic in
  rep | repz | bnd | notrack) mnemonic=$target && read -r target _ <<<"$rest" ;;
  esac
  here=$((16#${addr%:}))
  case $mnemonic in
  j*)
    there=$(literal "$target")
    if [ -n "$there" ] && ((there > reach && there < stop)); then reach=$there; fi
    ;;
  esac
  case $mnemonic in
  ret* | jmp* | ud2) ((here < reach)) || break ;;
  esac
done < <(printf '%s\n' "$listing")
# Not the alignment padding after its end: no-ops, traps, or the zero bytes
# that fill the rest of a PE code section (read as add %al,(%eax)).
code=$(printf '%s' "$function_code" | awk '
  { lines[NR] = $0; if ($0 !~ /\t(nop|xchg +%ax,%ax|int3|data16|cs nopw|add +%al,\(%[er]ax\))/) last = NR }
  END { for (i = 1; i <= last; i++) print lines[i] }')
if [ -z "$code" ]; then
  echo "FAIL: no code found for $entry in $module"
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
# A loop is a jump back to an address at or before the jump itself (a jump
# through a register or a table has no address to judge).
while read -r addr mnemonic target _; do
  case $mnemonic in
  j*)
    here=$((16#${addr%:}))
    there=$(literal "$target")
    if [ -n "$there" ] && [ "$there" -le "$here" ]; then
      echo "FAIL: a backward jump (a loop) at ${addr%:}"
      fail=1
    fi
    ;;
  esac
done < <(printf '%s\n' "$code")
[ $fail -eq 0 ] && echo "PASS: $count instructions, no frame, no call, no loop"
exit $fail
