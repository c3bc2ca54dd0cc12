#!/usr/bin/env bash
# Checks the built module file itself, as a user's host will see it:
#   check_module_binary.sh pe  OBJDUMP FILE DEF   (a Windows DLL)
#   check_module_binary.sh elf READELF FILE DEF   (an ELF shared object)
# It must be named Mirel.shd, export exactly the entries DEF lists (the
# export list the build made from the header) under their undecorated names,
# and (for Windows) import nothing but system DLLs. No two entries share an
# address: a linker that folds identical code would make the three
# notifications one function, which a host may tell apart by address.
set -euo pipefail
kind=$1 tool=$2 file=$3 def=$4

expected=$(sed -n 's/^[[:space:]]\{1,\}\([A-Za-z_][A-Za-z0-9_]*\)[[:space:]]*$/\1/p' "$def" | sort)
[ -n "$expected" ] || { echo "FAIL: no entries in $def"; exit 1; }

fail=0
complain() { echo "FAIL: $*"; fail=1; }

[ "$(basename "$file")" = Mirel.shd ] || complain "file is named $(basename "$file"), not Mirel.shd"

case $kind in
pe)
  dump=$("$tool" -p "$file")
  # The name pointer table: lines such as "	[   0] VelkShaderFinish".
  names=$(printf '%s\n' "$dump" |
    sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    sed -n 's/^[[:space:]]*\[ *\([0-9]*\)\] \(.*\)$/\1 \2/p')
  exports=$(printf '%s\n' "$names" | awk '{ print $2 }' | sort)
  # "slot address" for each filled slot of the address table, then
  # "address name" for each name.
  slots=$(printf '%s\n' "$dump" | sed -n '/Export Address Table -- /,/^$/p' |
    awk '/Export RVA/ && match($0, /[0-9]+\]/) { print substr($0, RSTART, RLENGTH - 1), $(NF-2) }')
  addresses=$(awk 'NR == FNR { at[$1] = $2; next } { print at[$1], $2 }' \
    <(printf '%s\n' "$slots") <(printf '%s\n' "$names"))
  imports=$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p')
  # DLLs every Windows installation has in System32.
  system='^(kernel32|msvcrt|ntdll|user32|advapi32|ucrtbase|api-ms-win-[a-z0-9-]+)\.dll$'
  for dll in $imports; do
    if ! printf '%s\n' "$dll" | tr 'A-Z' 'a-z' | grep -Eq "$system"; then
      complain "imports $dll, which is not a system DLL"
    fi
  done
  echo "imports: $(echo $imports)"
  ;;
elf)
  # Defined symbols in the dynamic symbol table with global or weak binding.
  addresses=$("$tool" --dyn-syms -W "$file" |
    awk '$5 ~ /GLOBAL|WEAK/ && $7 != "UND" && $8 != "" { sub(/@.*/, "", $8); print $2, $8 }' |
    sort -u -k2)
  exports=$(printf '%s\n' "$addresses" | awk '{ print $2 }')
  ;;
*)
  echo "unknown kind $kind" >&2
  exit 2
  ;;
esac

if [ "$exports" != "$expected" ]; then
  complain "exports differ from the entries:"
  diff <(printf '%s\n' "$expected") <(printf '%s\n' "$exports") || true
fi
shared=$(printf '%s\n' "$addresses" | awk '
  { names[$1] = names[$1] " " $2; count[$1]++ }
  END { for (a in count) if (count[a] > 1) print a ":" names[a] }')
[ -z "$shared" ] || complain "entries at one address (folded): $shared"
echo "exports: $(echo $exports)"
[ $fail -eq 0 ] && echo "PASS: $file"
exit $fail
