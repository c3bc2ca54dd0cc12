// Fuzzes the PFM reader: a clear error naming the input, or a whole image
// that, written and read again, has the same bits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pfm.h"

// Decodes the input and stops there when it is refused with an error that starts with the input's
// name. An accepted image must have three channels and as many floats as its size calls for; it is
// then encoded, decoded again under another name, and the two pixel buffers are compared. A broken
// rule aborts, which the fuzzer reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  constexpr size_t kBound = size_t{1} << 20;
  using mirel::host::DecodePfm;
  const mirel::host::ImageResult r =
      DecodePfm(data, size, "fuzz-input", kBound);
  if (!r.ok) {
    if (r.error.rfind("fuzz-input: ", 0) != 0) {
      (void)std::fprintf(stderr, "pfm_fuzzer: error without the name: %s\n",
                         r.error.c_str());
      std::abort();
    }
    return 0;
  }
  const auto &img = r.image;
  if (img.width <= 0 || img.height <= 0 || img.channels != 3 ||
      img.pixels.size() != static_cast<size_t>(img.width) * img.height * 3) {
    (void)std::fprintf(stderr, "pfm_fuzzer: malformed image\n");
    std::abort();
  }
  std::vector<unsigned char> written;
  mirel::host::EncodePfm(img, &written);
  const mirel::host::ImageResult again =
      DecodePfm(written.data(), written.size(), "written", kBound);
  // Sizes come first so that memcmp stays inside both buffers. Bits are compared because a NaN
  // differs from itself and -0.0 equals 0.0.
  if (!again.ok || again.image.pixels.size() != img.pixels.size() ||
      std::memcmp(again.image.pixels.data(), img.pixels.data(),
                  img.pixels.size() * sizeof(float)) != 0) {
    (void)std::fprintf(stderr, "pfm_fuzzer: not read back bit for bit %s\n",
                       again.error.c_str());
    std::abort();
  }
  return 0;
}
