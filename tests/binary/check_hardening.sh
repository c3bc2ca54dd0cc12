#!/usr/bin/env bash
# Checks the protections a user's system relies on in a built binary.
#   check_hardening.sh pe  OBJDUMP FILE   DYNAMIC_BASE and NX_COMPAT set, no
#                                         section both writable and
#                                         executable, system DLLs only
#   check_hardening.sh elf READELF FILE   non-executable stack, full RELRO,
#                                         no text relocations
set -euo pipefail
kind=$1 tool=$2 file=$3
fail=0
complain() { echo "FAIL: $file: $*"; fail=1; }

case $kind in
pe)
  dump=$("$tool" -p "$file")
  chars=$(printf '%s\n' "$dump" | awk '$1 == "DllCharacteristics" { print $2 }')
  [ -n "$chars" ] || complain "no DllCharacteristics"
  (( 16#${chars:-0} & 0x40 )) || complain "DYNAMIC_BASE (ASLR) is not set"
  (( 16#${chars:-0} & 0x100 )) || complain "NX_COMPAT (DEP) is not set"
  # Section flags: "CONTENTS, ALLOC, LOAD, CODE" with no READONLY is
  # writable code.
  wx=$("$tool" -h "$file" | awk '
    /^ *[0-9]+ / { name = $2; next }
    name != "" { if ($0 ~ /CODE/ && $0 !~ /READONLY/) print name; name = "" }')
  [ -z "$wx" ] || complain "writable and executable sections: $wx"
  system='^(kernel32|msvcrt|ntdll|user32|advapi32|version|shell32|ole32|ws2_32|bcrypt|ucrtbase|api-ms-win-[a-z0-9-]+)\.dll$'
  for dll in $(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p'); do
    printf '%s\n' "$dll" | tr 'A-Z' 'a-z' | grep -Eq "$system" ||
      complain "imports $dll, which is not a system DLL"
  done
  ;;
elf)
  headers=$("$tool" -lW "$file")
  dynamic=$("$tool" -dW "$file")
  printf '%s\n' "$headers" | grep -q GNU_STACK || complain "no GNU_STACK header"
  printf '%s\n' "$headers" | awk '$1 == "GNU_STACK" && $7 ~ /E/ { exit 1 }' ||
    complain "executable stack"
  printf '%s\n' "$headers" | grep -q GNU_RELRO || complain "no RELRO"
  printf '%s\n' "$dynamic" | grep -Eq 'BIND_NOW|FLAGS.*NOW' ||
    complain "RELRO is partial: no BIND_NOW"
  ! printf '%s\n' "$dynamic" | grep -Eq 'TEXTREL' || complain "text relocations"
  ;;
*) echo "unknown kind $kind" >&2; exit 2 ;;
esac
[ $fail -eq 0 ] && echo "PASS: $file"
exit $fail
