#!/usr/bin/env bash
# Planted-DLL test of shader-host.exe under Wine. A decoy Mirel.shd and a
# decoy MirelHelper.dll sit in the current directory, which is also on PATH;
# each leaves "decoy-was-loaded" beside itself if loaded. shader-host.exe is
# asked for the real Mirel.shd, and for a module whose own MirelHelper.dll
# sits beside it, by their paths: neither decoy may load, and the flags show
# the genuine helper answered. A last run loads a decoy on purpose, to show
# the marker works.
#   check_planted_dlls.sh SHADER_HOST MODULE PLANTED_DIR SCRATCH EMULATOR...
set -euo pipefail
tool=$1 module=$2 planted=$3 scratch=$4
shift 4
rm -rf "$scratch"
mkdir -p "$scratch/real" "$scratch/decoys"
cp "$module" "$scratch/real/Mirel.shd"
cp -r "$planted/genuine" "$scratch/with-helper"
cp "$planted/decoy/Mirel.shd" "$planted/decoy/MirelHelper.dll" "$scratch/decoys/"
marker=$scratch/decoys/decoy-was-loaded

cd "$scratch/decoys"
export WINEPATH="Z:${scratch//\//\\}\\decoys"
fail=0
run() { "$@" 2>&1 || true; }

out=$(run "$@" "$tool" info "$scratch/real/Mirel.shd")
printf '%s\n' "$out"
grep -q "flags:   0x00000001" <<<"$out" || { echo "FAIL: the real module did not answer"; fail=1; }
[ ! -e "$marker" ] || { echo "FAIL: a decoy was loaded for Mirel.shd"; fail=1; }

out=$(run "$@" "$tool" info "$scratch/with-helper/NeedsHelper.shd")
printf '%s\n' "$out"
grep -q "flags:   0x00000101" <<<"$out" ||
  { echo "FAIL: the module did not get its own MirelHelper.dll"; fail=1; }
[ ! -e "$marker" ] || { echo "FAIL: the decoy MirelHelper.dll was loaded"; fail=1; }

# The control: loading the decoy by its own path does leave the marker.
run "$@" "$tool" info "$scratch/decoys/Mirel.shd" >/dev/null
[ -e "$marker" ] || { echo "FAIL: the decoy's marker does not work"; fail=1; }

[ $fail -eq 0 ] && { echo "PASS: no planted DLL was loaded"; rm -rf "$scratch"; }
exit $fail
