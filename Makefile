# Front door for the builds. Each target has its own build directory,
# build/<target>/, configured from CMakePresets.json.
#   make            build linux64, linux32, win32 and win32-msvc
#   make test       install what is missing, build, run every suite (each
#                   target, then linux64 under the sanitizers)
#   make test-native  build and test linux64 only (the quick edit loop)
#   make demo       run the main job
#   make dist       release archives under dist/
#   make bench      benchmarks on every target
#   make fuzz       the fuzzers, FUZZ_SECONDS each (default 30)
#   make lint       static analysis
#   make format     reformat the sources with clang-format
#   make format-check  fail if any source differs from what make format gives

TARGETS := linux64 linux32 win32 win32-msvc
# Those that build the host and its tools (win32-msvc, the module with the
# MSVC ABI, builds the module alone: its DLL runs under the win32 suite).
HOSTED := linux64 linux32 win32
# The linux64 suite again under AddressSanitizer + UndefinedBehaviorSanitizer,
# and its threaded tests under ThreadSanitizer.
SANITIZED := linux64-asan linux64-tsan
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps test test-native demo dist bench fuzz lint format format-check \
	$(TARGETS) $(SANITIZED)

all: $(TARGETS)

$(TARGETS) $(SANITIZED): %: build/%/build.ninja
	cmake --build --preset $@

build/%/build.ninja:
	cmake --preset $*

deps:
	bash scripts/install-deps.sh

test: deps
	$(MAKE) all $(SANITIZED)
	bash scripts/run-tests.sh $(TARGETS) $(SANITIZED)

test-native: linux64
	bash scripts/run-tests.sh linux64

# The main job: the built-in test chart shaded through the native build of
# the module, before and after side by side, into build/preview.png (the
# tool itself writes to the current directory unless told where).
demo: deps
	$(MAKE) linux64
	build/linux64/shader-host demo build/linux64/Mirel.shd build/preview.png
	@echo "The picture is build/preview.png"

# Speed of one shade call against the least possible, and of the whole
# shade command against cp and oiiotool, on every hosted target. oiiotool
# comes with deps, which the suite needs it for too; install-bench-deps.sh
# makes sure of it.
bench: deps
	bash scripts/install-bench-deps.sh
	bash scripts/fetch-benchmark-source.sh
	bash scripts/run-bench.sh $(HOSTED)

# libFuzzer over the shade entry, image reading, the command line and the
# check reports, each for FUZZ_SECONDS (default 30).
fuzz: deps
	bash scripts/run-fuzz.sh

# clang-tidy and cppcheck, clean, and the header as strict C and C++.
lint: deps linux64
	bash scripts/lint.sh

# Release archives: dist/Mirel-<version>-win32.zip and -linux64.tar.gz, with
# the debug information of each in a -debug archive beside it.
dist: deps
	$(MAKE) win32 linux64
	bash scripts/make-dist.sh win32 build/win32 $(CURDIR)/dist
	bash scripts/make-dist.sh linux64 build/linux64 $(CURDIR)/dist

# Every tracked C and C++ file, in every folder.
FORMATTED = git ls-files -z '*.c' '*.cpp' '*.h'

format:
	$(FORMATTED) | xargs -0 clang-format -i

format-check: deps
	$(FORMATTED) | xargs -0 clang-format --dry-run -Werror
