#!/usr/bin/env bash
# A module a host loads without taking anything on, as the built file shows:
#   check_freestanding.sh pe  OBJDUMP FILE MAX_BYTES [DEBUG]  (a Windows DLL)
#   check_freestanding.sh elf READELF FILE                    (an ELF shared object)
# No code that runs at load or unload (entry point, TLS callbacks,
# constructors), no imports or needed libraries, no writable section, no
# relocation for the dynamic linker to make; stripped, with its debug
# information beside it; on Windows at most MAX_BYTES, DYNAMIC_BASE,
# NX_COMPAT and NO_SEH, no link time, and a version resource.
# The debug information is FILE.debug named by .gnu_debuglink (DEBUG
# debuglink, the default) or, from an MSVC-style link (DEBUG pdb), FILE.pdb
# named by the CodeView record without its folder.
set -euo pipefail
kind=$1 tool=$2 file=$3 max=${4:-} debug=${5:-debuglink}
fail=0
complain() { echo "FAIL: $file: $*"; fail=1; }

case $debug in
debuglink) [ -s "$file.debug" ] || complain "no debug information beside it ($file.debug)" ;;
pdb) [ -s "$file.pdb" ] || complain "no debug information beside it ($file.pdb)" ;;
*) echo "unknown debug information kind $debug" >&2; exit 2 ;;
esac

case $kind in
pe)
  dump=$(TZ=UTC "$tool" -p "$file")
  headers=$("$tool" -h "$file")
  size=$(stat -c %s "$file")
  [ "$size" -le "$max" ] || complain "$size bytes, more than $max"
  field() { printf '%s\n' "$dump" | awk -v k="$1" '$1 == k { print $2; exit }'; }
  directory() { printf '%s\n' "$dump" | awk -v n="$1" '$1 == "Entry" && $2 == n { print $4; exit }'; }
  [ "$(field AddressOfEntryPoint)" = 00000000 ] ||
    complain "an entry point at $(field AddressOfEntryPoint): the loader runs it"
  [ "$(directory 1)" = 00000000 ] || complain "an import directory"
  ! printf '%s\n' "$dump" | grep -q 'DLL Name:' || complain "imports a DLL"
  [ "$(directory 9)" = 00000000 ] || complain "a TLS directory (callbacks run at load)"
  [ "$(directory 2)" != 00000000 ] || complain "no version resource"
  # The header's link time: none, or in its place a hash of the contents
  # (the reproducible build's debug record says which).
  stamp=$(printf '%s\n' "$dump" | sed -n 's/^Time\/Date[[:space:]]*//p' | head -n 1)
  case $stamp in
  *"Jan  1 00:00:00 1970"* | *"reproducible build file hash"*) ;;
  *) complain "a link time: $stamp" ;;
  esac
  chars=$(field DllCharacteristics)
  (( (16#${chars:-0} & 0x540) == 0x540 )) ||
    complain "DllCharacteristics $chars lacks DYNAMIC_BASE, NX_COMPAT or NO_SEH"
  # A loaded section without READONLY is writable.
  writable=$(printf '%s\n' "$headers" | awk '
    /^ *[0-9]+ / { name = $2; next }
    name != "" { if ($0 ~ /ALLOC/ && $0 !~ /READONLY/) print name; name = "" }')
  [ -z "$writable" ] || complain "writable sections: $writable"
  if [ "$debug" = pdb ]; then
    pdb=$(printf '%s\n' "$dump" | sed -n 's/^(format RSDS .* pdb \(.*\))$/\1/p')
    [ "$pdb" = "$(basename "$file").pdb" ] ||
      complain "the debug record names ${pdb:-no PDB}, not $(basename "$file").pdb alone"
  else
    printf '%s\n' "$headers" | grep -q ' \.gnu_debuglink ' || complain "no .gnu_debuglink"
  fi
  symbols=$("$tool" -t "$file" | grep -c '^\[' || true)
  [ "$symbols" -eq 0 ] || complain "not stripped: $symbols symbols"
  echo "$size bytes, sections: $(printf '%s\n' "$headers" | awk '/^ *[0-9]+ / { printf "%s ", $2 }')"
  ;;
elf)
  dynamic=$("$tool" -dW "$file")
  for tag in NEEDED INIT FINI INIT_ARRAY FINI_ARRAY PREINIT_ARRAY TEXTREL; do
    ! printf '%s\n' "$dynamic" | grep -q "($tag)" || complain "a $tag entry"
  done
  "$tool" -rW "$file" | grep -q 'There are no relocations' ||
    complain "relocations for the dynamic linker: $("$tool" -rW "$file" | grep -c '^[0-9a-f]')"
  sections=$("$tool" -SW "$file")
  ! printf '%s\n' "$sections" | grep -q ' \.symtab ' || complain "not stripped: a .symtab"
  printf '%s\n' "$sections" | grep -q ' \.gnu_debuglink ' || complain "no .gnu_debuglink"
  # Writable data beyond what the loader needs (.dynamic, in RELRO).
  writable=$(printf '%s\n' "$sections" |
    awk '/^ *\[ *[0-9]+\]/ && / WA/ { sub(/^ *\[ *[0-9]+\] */, ""); print $1 }' |
    grep -v '^\.dynamic$' || true)
  [ -z "$writable" ] || complain "writable sections: $(echo $writable)"
  echo "$(stat -c %s "$file") bytes, $(stat -c %s "$file.debug") of debug information beside it"
  ;;
*) echo "unknown kind $kind" >&2; exit 2 ;;
esac
[ $fail -eq 0 ] && echo "PASS: $file takes nothing on"
exit $fail
