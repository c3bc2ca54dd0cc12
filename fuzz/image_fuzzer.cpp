// Fuzzes shader-host's image reading on arbitrary bytes: a clear error or a
// well-formed image, never a crash, a hang, or an allocation past the bound
// (run with -malloc_limit_mb to hold that; the bound here is one megapixel).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "image_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  constexpr size_t kBound = size_t{1} << 20;
  const mirel::host::ImageResult r =
      mirel::host::DecodeImage(data, size, "fuzz-input", kBound);
  if (r.ok) {
    const auto &img = r.image;
    const size_t pixels = static_cast<size_t>(img.width) * img.height;
    // RGB, or RGBA where the file has alpha (OpenEXR).
    if (img.width <= 0 || img.height <= 0 || pixels > kBound ||
        (img.channels != 3 && img.channels != 4) ||
        img.pixels.size() != pixels * static_cast<size_t>(img.channels)) {
      (void)std::fprintf(stderr, "image_fuzzer: malformed image %d x %d\n",
                         img.width, img.height);
      std::abort();
    }
    for (const std::string &w : r.warnings) {
      if (w.rfind("fuzz-input: ", 0) != 0) {
        (void)std::fprintf(stderr,
                           "image_fuzzer: warning without the file name: %s\n",
                           w.c_str());
        std::abort();
      }
    }
  } else if (r.error.rfind("fuzz-input: ", 0) != 0) {
    (void)std::fprintf(stderr,
                       "image_fuzzer: error without the file name: %s\n",
                       r.error.c_str());
    std::abort();
  }
  return 0;
}
