#!/usr/bin/env bash
# `shader-host check --json` and `--junit` are well formed whatever a module
# does, prints, and whatever bytes its path holds, judged by independent
# parsers (jq and xmllint): on the module, on every faulty fixture module
# (among them modules that print text and bytes that are not text, crash,
# and hang) and, off Windows, on a copy of the module under a file name
# that is not UTF-8.
#   check_reports_well_formed.sh TOOL BUILD_DIR SCRATCH [EMULATOR...]
set -uo pipefail
tool=$1 build=$2 scratch=$3
shift 3
rm -rf "$scratch"
mkdir -p "$scratch"
modules=("$build/Mirel.shd" "$build"/fixtures/*.shd)
case $tool in
*.exe) ;;
*)
  odd=$scratch/$'odd-\xff\xfe-\x01-name.shd'
  cp "$build/Mirel.shd" "$odd"
  modules+=("$odd")
  ;;
esac
fail=0
n=0
for module in "${modules[@]}"; do
  n=$((n + 1))
  json=$scratch/report-$n.json xml=$scratch/report-$n.xml
  "$@" "$tool" check "$module" --json --junit "$xml" --timeout 3 \
    >"$json" 2>"$scratch/stderr-$n.txt"
  rc=$?
  if [ $rc -gt 1 ]; then
    echo "FAIL: exit $rc for $module"
    cat "$scratch/stderr-$n.txt"
    fail=1
    continue
  fi
  jq -e '.checks | length > 0' "$json" >/dev/null ||
    { echo "FAIL: not JSON for $module:"; cat "$json"; fail=1; }
  xmllint --noout "$xml" || { echo "FAIL: not XML for $module"; fail=1; }
done
[ $fail -eq 0 ] && echo "PASS: $n reports, JSON and JUnit, all well formed" && rm -rf "$scratch"
exit $fail
