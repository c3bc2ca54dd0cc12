#!/usr/bin/env bash
# Memcheck over every contract check, run in one process: no invalid read
# or write, no use of uninitialised memory, no leak, in the host or in the
# module.
#   check_valgrind.sh SHADER_HOST MODULE
# Valgrind's CPU emulation rounds SSE arithmetic to nearest whatever MXCSR
# says and keeps neither the x87 control word nor the exception flags, so
# the checks of rounding modes and of the FPU control and flags cannot pass
# under it; they are held to their
# results in the ordinary runs. Here they must only be free of memory errors.
set -uo pipefail
tool=$1 module=$2
emulation_limited="fp-control-preserved fp-exception-flags-kept fp-rounding-modes fp-x87-24-bit-precision"
for f in "$tool" "$module"; do
  [ -f "$f" ] || { echo "FAIL: $f does not exist"; exit 1; }
done

out=$(valgrind -q --error-exitcode=99 --leak-check=full \
  --show-leak-kinds=definite,indirect,possible \
  --errors-for-leak-kinds=definite,indirect,possible \
  "$tool" check --in-process "$module" 2>&1)
rc=$?
printf '%s\n' "$out"
# Only check's own verdicts count: 0, or 1 for failed checks, judged below.
# A tool killed by a signal (an invalid read that ends in SIGSEGV) exits
# 128 + the signal, and valgrind's own exit, on errors it found, is 99.
case $rc in
0 | 1) ;;
99) echo "FAIL: memcheck found errors"; exit 1 ;;
*) echo "FAIL: exit status $rc, not check's 0 or 1"; exit 1 ;;
esac
# Under -q, valgrind prints only what it finds, each line as ==PID==.
if printf '%s\n' "$out" | grep -Eq '^==[0-9]+=='; then
  echo "FAIL: valgrind reported the lines above"
  exit 1
fi
# check ran to its end only if it printed its summary.
if ! printf '%s\n' "$out" |
  grep -Eq '^[0-9]+ passed, [0-9]+ failed(, [0-9]+ warnings?)?(, [0-9]+ skipped)?$'; then
  echo "FAIL: no summary line: check did not run to its end"
  exit 1
fi
failed=$(printf '%s\n' "$out" | awk '$1 == "FAILED" { print $2 }' | sort | tr '\n' ' ')
for name in $failed; do
  case " $emulation_limited " in
  *" $name "*) ;;
  *) echo "FAIL: $name failed under valgrind"; exit 1 ;;
  esac
done
echo "PASS: no memory errors or leaks"
