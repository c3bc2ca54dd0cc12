#!/usr/bin/env bash
# Checks the built module file itself, as a user's host will see it:
#   check_module_binary.sh pe  OBJDUMP FILE DEF   (a Windows DLL)
#   check_module_binary.sh elf READELF FILE DEF   (an ELF shared object)
# It must be named Mirel.shd, export exactly the entries DEF lists (the
# export list the build made from the header) under their undecorated names,
# and (for Windows) import nothing but system DLLs.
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
  exports=$(printf '%s\n' "$dump" |
    sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    sed -n 's/^[[:space:]]*\[ *[0-9]*\] \(.*\)$/\1/p' | sort)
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
  exports=$("$tool" --dyn-syms -W "$file" |
    awk '$5 ~ /GLOBAL|WEAK/ && $7 != "UND" && $8 != "" { sub(/@.*/, "", $8); print $8 }' |
    sort -u)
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
echo "exports: $(echo $exports)"
[ $fail -eq 0 ] && echo "PASS: $file"
exit $fail
