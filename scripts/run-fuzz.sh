#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset: clang, ASan + UBSan) and
# runs each for FUZZ_SECONDS (default 30), starting from its committed seed
# corpus under fuzz/corpus/. New inputs go to build/fuzz/work/, so the
# committed corpus changes only by hand: a crash found is fixed and its input
# added there as regression-<what-it-was>, which every suite then replays as
# a test of its own (tests/regressions/).
#
# FUZZ_SEED fixes libFuzzer's seed, so that a run replays exactly (CI does
# this, so that a failure there can be reproduced): the run then starts from
# the committed corpus alone. Unset, each run picks a new seed and goes on
# from what earlier runs found.
set -u
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-30}
seed_option=()
if [ -n "${FUZZ_SEED:-}" ]; then
  seed_option=(-seed="$FUZZ_SEED")
fi
cmake --preset fuzz >/dev/null && cmake --build --preset fuzz >/dev/null || {
  echo "fuzz: build failed"
  exit 1
}
status=0
for name in shade image args report contents hdr pfm tiff sequence bench record; do
  work=build/fuzz/work/$name
  artifacts=build/fuzz/artifacts
  if [ -n "${FUZZ_SEED:-}" ]; then rm -rf "$work"; fi
  mkdir -p "$work" "$artifacts"
  echo "== fuzz: ${name}_fuzzer for ${seconds}s"
  if build/fuzz/${name}_fuzzer "$work" "fuzz/corpus/$name" \
    -max_total_time="$seconds" -timeout=10 -malloc_limit_mb=512 \
    -rss_limit_mb=2048 -artifact_prefix="$artifacts/$name-" \
    -print_final_stats=1 "${seed_option[@]}" >"build/fuzz/$name.log" 2>&1; then
    grep -E '^stat::number_of_executed_units' "build/fuzz/$name.log" || true
  else
    tail -40 "build/fuzz/$name.log"
    echo "fuzz: ${name}_fuzzer found a problem; the input is in $artifacts/"
    status=1
  fi
done
exit $status
