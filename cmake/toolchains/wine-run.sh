#!/usr/bin/env bash
# Runs a Windows console program under Wine for CTest.
#   wine-run.sh PREFIX PROGRAM.exe [ARGS...]
# The Wine prefix lives in the build directory and is created once, under a
# lock, so parallel tests share it. Wine's output goes to temporary files
# rather than a pipe: Wine's helper processes keep inherited pipes open for
# seconds after the program exits, which would stall every test.
set -u
prefix=$1
shift

export WINEPREFIX=$prefix
export WINEARCH=win32
export WINEDEBUG=-all
# No prompts to install Mono or Gecko in a headless prefix.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY

stamp=$prefix/.mirel-prefix-ready
if [ ! -f "$stamp" ]; then
  mkdir -p "$(dirname "$prefix")"
  (
    flock 9
    if [ ! -f "$stamp" ]; then
      wineboot --init >/dev/null 2>&1
      wineserver -w
      touch "$stamp"
    fi
  ) 9>"$prefix.lock"
fi

out=$(mktemp "${TMPDIR:-/tmp}/wine-run.out.XXXXXX")
err=$(mktemp "${TMPDIR:-/tmp}/wine-run.err.XXXXXX")
trap 'rm -f "$out" "$err"' EXIT
wine "$@" >"$out" 2>"$err" </dev/null
rc=$?
cat "$out"
cat "$err" >&2
exit $rc
