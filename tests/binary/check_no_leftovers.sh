#!/usr/bin/env bash
# No module makes `shader-host check` leave a process behind: not one that
# hangs at load or in shade, run to the end, and not when check itself is
# killed while a check's process is still running.
#   check_no_leftovers.sh TOOL FIXTURES_DIR SCRATCH [EMULATOR...]
set -uo pipefail
tool=$1 fixtures=$2 scratch=$3
shift 3
rm -rf "$scratch"
mkdir -p "$scratch"
fail=0

# A copy of each module under a name of this run's own, so that only our
# own processes can match it.
tag=leftover-$$-$RANDOM
for name in LoadHangs HangsInShade; do
  cp "$fixtures/$name.shd" "$scratch/$name-$tag.shd"
done
left() { pgrep -f -- "$tag" || true; }

# Each run must have seen its module hang in a check's process, and failed
# it (exit 1): a check that never started one leaves none behind either.
for run in "LoadHangs:^FAILED +entries-load \(timed out\)" \
  "HangsInShade:VelkShaderShade did not return within"; do
  name=${run%%:*} hung=${run#*:}
  "$@" "$tool" check "$scratch/$name-$tag.shd" --timeout 2 >"$scratch/$name.out" 2>&1
  rc=$?
  [ $rc -eq 1 ] || { echo "FAIL: check of $name exited $rc, not 1:"; cat "$scratch/$name.out"; fail=1; }
  grep -Eq "$hung" "$scratch/$name.out" ||
    { echo "FAIL: check of $name did not report the hang ($hung):"; cat "$scratch/$name.out"; fail=1; }
  sleep 1
  [ -z "$(left)" ] || { echo "FAIL: processes left after checking $name:"; ps -o pid,args -p "$(left | tr '\n' ',' | sed 's/,$//')"; fail=1; }
done

# Killed mid-run, with a check's process spinning in the module.
"$@" "$tool" check "$scratch/LoadHangs-$tag.shd" --timeout 60 >/dev/null 2>&1 &
for _ in $(seq 50); do
  pgrep -f -- "__check-child.*$tag" >/dev/null && break
  sleep 0.2
done
pgrep -f -- "__check-child.*$tag" >/dev/null || { echo "FAIL: no check's process started"; fail=1; }
pkill -KILL -f -- "check $scratch/LoadHangs-$tag.shd --timeout 60"
wait 2>/dev/null
for _ in $(seq 25); do
  [ -z "$(left)" ] && break
  sleep 0.2
done
[ -z "$(left)" ] || { echo "FAIL: a check's process outlived check:"; ps -o pid,args -p "$(left | tr '\n' ',' | sed 's/,$//')"; fail=1; }

[ $fail -eq 0 ] && echo "PASS: no process left behind" && rm -rf "$scratch"
exit $fail
