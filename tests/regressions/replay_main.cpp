// Runs a fuzzer's LLVMFuzzerTestOneInput once on each file named on the
// command line, as a libFuzzer binary does when given files, so that the
// committed inputs replay on every target with that target's own compiler
// and runtime. Arguments starting with '-' are libFuzzer options: all are
// accepted, and -malloc_limit_mb=N is held where a sanitizer reports each
// allocation to us (ASan, TSan); the plain builds cannot see them. A fuzzer
// built with MIREL_FUZZ_SKIPS that cannot run all of itself here exits 77
// once its inputs held, which the suite reports as skipped.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MIREL_REPLAY_SEES_ALLOCATIONS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MIREL_REPLAY_SEES_ALLOCATIONS 1
#endif
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

#ifdef MIREL_REPLAY_SEES_ALLOCATIONS
// The sanitizer runtimes' hook, declared here: GCC ships no header for it.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void *, size_t),
    void (*free_hook)(const volatile void *));
#endif

namespace {

size_t malloc_limit = 0;

#ifdef MIREL_REPLAY_SEES_ALLOCATIONS
void MallocHook(const volatile void * /*ptr*/, size_t size) {
  if (malloc_limit != 0 && size > malloc_limit) {
    (void)std::fprintf(stderr,
                       "replay: an allocation of %zu bytes, past "
                       "-malloc_limit_mb\n",
                       size);
    std::abort();
  }
}

void FreeHook(const volatile void * /*ptr*/) {}
#endif

// Options as libFuzzer spells them; only the allocation bound matters here.
void TakeOption(const char *arg) {
  static const char kMallocLimit[] = "-malloc_limit_mb=";
  if (std::strncmp(arg, kMallocLimit, sizeof kMallocLimit - 1) == 0) {
    const unsigned long mb =
        std::strtoul(arg + sizeof kMallocLimit - 1, nullptr, 10);
    malloc_limit = static_cast<size_t>(mb) << 20;
#ifdef MIREL_REPLAY_SEES_ALLOCATIONS
    (void)__sanitizer_install_malloc_and_free_hooks(MallocHook, FreeHook);
#endif
  }
}

bool ReadWholeFile(const char *path, std::vector<uint8_t> *out) {
  FILE *f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  uint8_t chunk[4096];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
    out->insert(out->end(), chunk, chunk + got);
  }
  const bool ok = std::ferror(f) == 0;
  (void)std::fclose(f);
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  int ran = 0;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-') {
      TakeOption(argv[i]);
      continue;
    }
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(argv[i], &bytes)) {
      (void)std::fprintf(stderr, "replay: cannot read %s\n", argv[i]);
      return 2;
    }
    // A copy of exactly the input's size, so that the sanitizers see a read
    // one byte past its end (a vector may hold spare capacity there).
    const size_t size = bytes.size();
    const std::unique_ptr<uint8_t[]> input(new uint8_t[size]);
    if (size != 0) std::memcpy(input.get(), bytes.data(), size);
    std::printf("replay: %s (%zu bytes)\n", argv[i], size);
    (void)std::fflush(stdout);
    (void)LLVMFuzzerTestOneInput(input.get(), size);
    ++ran;
  }
  if (ran == 0) {
    (void)std::fprintf(stderr, "usage: %s [-option=value ...] FILE...\n",
                       argv[0]);
    return 2;
  }
  std::printf("replay: %d input%s ran\n", ran, ran == 1 ? "" : "s");
#ifdef MIREL_FUZZ_SKIPS
  // The exit status the suite reads as a skip (SKIP_RETURN_CODE).
  constexpr int kSkipped = 77;
  // Part of the fuzzer cannot run on this target: the rest held, and the
  // test shows as skipped rather than passed.
  std::printf("replay: skipped: %s\n", MIREL_FUZZ_SKIPS);
  return kSkipped;
#else
  return 0;
#endif
}
