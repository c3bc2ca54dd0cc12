#!/usr/bin/env bash
# Builds and runs the benchmark suite of each named target (win32 under
# Wine, which runs the DLL's own x86 code, so its timings are real) and
# then times the whole shade command there (scripts/bench-shade.sh); on
# linux64, the Python package's Module.shade beside NumPy too
# (bench/python_bench.py). It repeats each target's summaries together at
# the end.
set -u
cd "$(dirname "$0")/.."
status=0
summaries=()
for target in "$@"; do
  echo "== bench: $target"
  # linux64 builds the Python package (its preset's MIREL_BUILD_PYTHON).
  targets=(shade_bench)
  [ "$target" = linux64 ] && targets+=(mirel_python)
  cmake --preset "$target" -DMIREL_BUILD_BENCH=ON >/dev/null &&
    cmake --build --preset "$target" --target "${targets[@]}" >/dev/null || {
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
  if [ "$target" = linux64 ]; then
    python_summary=build/$target/bench-python-summary.txt
    PYTHONPATH=build/$target/python /usr/bin/python3 bench/python_bench.py \
      --host-report "$log" --summary "$python_summary" || status=1
    [ -f "$python_summary" ] && entry+=$'\n'"$(cat "$python_summary")"
  fi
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
