#!/usr/bin/env bash
# Builds and runs the benchmark suite of each named target (win32 under
# Wine, which runs the DLL's own x86 code, so its timings are real) and
# then times the whole shade command there (scripts/bench-shade.sh), and
# repeats each target's summaries together at the end.
set -u
cd "$(dirname "$0")/.."
status=0
summaries=()
for target in "$@"; do
  echo "== bench: $target"
  cmake --preset "$target" -DMIREL_BUILD_BENCH=ON >/dev/null &&
    cmake --build --preset "$target" --target shade_bench >/dev/null || {
    echo "bench: building $target failed"
    status=1
    continue
  }
  log=build/$target/bench.txt
  if [ "$target" = win32 ]; then
    cmake/toolchains/wine-run.sh "$PWD/build/win32/wineprefix" build/win32/shade_bench.exe \
      --benchmark_color=false >"$log" 2>&1
  else
    "build/$target/shade_bench" --benchmark_color=false >"$log" 2>&1
  fi
  rc=$?
  cat "$log"
  [ $rc -eq 0 ] || status=1
  entry="== $target"$'\n'"$(sed -n '/^per shade call/,/^  with the C runtime/p' "$log")"
  # Then the whole shade command, beside cp and oiiotool.
  bash scripts/bench-shade.sh "$target" || status=1
  shade_summary=build/$target/bench-shade-summary.txt
  [ -f "$shade_summary" ] && entry+=$'\n'"$(cat "$shade_summary")"
  summaries+=("$entry")
done
echo
printf '%s\n' "${summaries[@]}"
[ $status -eq 0 ] && echo "bench: every target within the limit" ||
  echo "bench: a target failed or exceeded the limit"
exit $status
