#!/usr/bin/env bash
# Static analysis of every folder of C and C++: clang-tidy (the checks in
# .clang-tidy) and cppcheck, both clean, pyflakes on the Python, and the
# public header compiled as strict C99 to C++20 (the suite's header tests).
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/linux64
db=$build/compile_commands.json
[ -f "$db" ] || { echo "lint: configure linux64 first (make linux64)" >&2; exit 1; }

# linux64 compiles everything but bench/ (below), the Windows-only files,
# which the MinGW build compiles with warnings as errors (clang-tidy here has
# no Windows headers), and the file that shows a lower room cannot include
# a higher one, which must not compile, and tests/image-libs/ (below), and
# what clang-cl alone reads (tests/unit/clang_cl/). Each file must be in the
# compile database, so that none is left out unseen.
mapfile -t sources < <(find src host tool python tests fuzz -name '*.cpp' \
  -not -path '*/win32/*' -not -path 'tests/fixtures/planted/*' \
  -not -path 'tests/image-libs/*' -not -path 'tests/unit/clang_cl/*' \
  -not -name 'house_rule_violation.cpp' | sort)
for f in "${sources[@]}"; do
  grep -q "\"file\": \"$PWD/$f\"" "$db" ||
    { echo "lint: $f is not in $db (reconfigure linux64)" >&2; exit 1; }
done

echo "lint: clang-tidy on ${#sources[@]} files"
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
log=build/clang-tidy.log
printf '%s\n' "${sources[@]}" |
  xargs -P "$jobs" -n 4 clang-tidy -p "$build" --quiet >"$log" 2>&1 || true

# bench/ builds only under make bench, against Google Benchmark sources it
# fetches, so it has no compile database here: it is read with the flags its
# targets use and Debian's Google Benchmark headers (libbenchmark-dev).
mapfile -t bench < <(find bench -name '*.cpp' | sort)
echo "lint: clang-tidy on ${#bench[@]} files of bench/"
clang-tidy --quiet "${bench[@]}" -- -std=c++17 -Iinclude -Ihost/platform \
  -isystem /usr/include/OpenEXR -isystem /usr/include/Imath \
  -Ihost/loader -Ihost/image -Ihost/timing >>"$log" 2>&1 || true

# tests/image-libs/ is a project of its own (scripts/check-image-libs.sh):
# read against Debian's headers.
mapfile -t image_libs < <(find tests/image-libs -name '*.cpp' | sort)
echo "lint: clang-tidy on ${#image_libs[@]} files of tests/image-libs/"
clang-tidy --quiet "${image_libs[@]}" -- -std=c++17 -isystem /usr/include/OpenEXR \
  -isystem /usr/include/Imath >>"$log" 2>&1 || true

if grep -qE 'warning:|error:' "$log"; then
  grep -v -E '^[0-9]+ warnings? generated\.$|^Suppressed [0-9]+ warnings' "$log"
  echo "lint: clang-tidy found problems"
  exit 1
fi

# --force: every configuration, the fixture module's one per fault among them.
echo "lint: cppcheck"
cppcheck --quiet --force --error-exitcode=1 --std=c++17 --language=c++ \
  --enable=warning,performance,portability --inline-suppr \
  --suppress=missingIncludeSystem --library=googletest \
  -I include -I host/platform -I host/loader -I host/records -I host/checks \
  -I host/golden -I host/image -I host/timing -I tool -I python -I "$build/tool/generated" -I tests/unit \
  -I tests/fixtures/planted \
  src host tool python include tests fuzz bench

# The Python package, its tests, its bench and its build script.
echo "lint: pyflakes"
git ls-files -z '*.py' '*.pyi' | xargs -0 /usr/bin/python3 -m pyflakes

echo "lint: the public header's matrix (C99 to C++20, gcc and clang)"
ctest --test-dir "$build" -L header --output-on-failure -j "$jobs" >build/header-matrix.log 2>&1 ||
  { cat build/header-matrix.log; echo "lint: the header matrix failed"; exit 1; }
echo "lint: clean"
