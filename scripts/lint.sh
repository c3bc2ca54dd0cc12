#!/usr/bin/env bash
# Static analysis of the module, the host code and the header:
# clang-tidy (the checks in .clang-tidy) and cppcheck, both clean, and the
# public header compiled as strict C99 and C++.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/linux64
[ -f "$build/compile_commands.json" ] || { echo "lint: configure linux64 first (make linux64)" >&2; exit 1; }

# The Windows-only files are compiled, with warnings as errors, by the
# MinGW build; clang-tidy here has no Windows headers.
mapfile -t sources < <(find src host tool -name '*.cpp' -not -path '*/win32/*' | sort)

echo "lint: clang-tidy on ${#sources[@]} files"
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
printf '%s\n' "${sources[@]}" |
  xargs -P "$jobs" -n 4 clang-tidy -p "$build" --quiet >build/clang-tidy.log 2>&1 ||
  true
if grep -qE 'warning:|error:' build/clang-tidy.log; then
  grep -v -E '^[0-9]+ warnings? generated\.$|^Suppressed [0-9]+ warnings' \
    build/clang-tidy.log
  echo "lint: clang-tidy found problems"
  exit 1
fi

echo "lint: cppcheck"
cppcheck --quiet --error-exitcode=1 --std=c++17 --language=c++ \
  --enable=warning,performance,portability --inline-suppr \
  --suppress=missingIncludeSystem \
  -I include -I host/platform -I host/loader -I host/records -I host/checks \
  -I host/image -I tool -I "$build/tool/generated" \
  src host tool include

echo "lint: the public header as strict C99 and as C++"
for std in c99 c11; do
  cc -std=$std -pedantic -Wall -Wextra -Werror -fsyntax-only -x c -Iinclude \
    tests/unit/header_check.c
done
for std in c++11 c++17 c++20; do
  c++ -std=$std -pedantic -Wall -Wextra -Werror -fsyntax-only -x c++ \
    -Iinclude tests/unit/header_check.c
done
echo "lint: clean"
