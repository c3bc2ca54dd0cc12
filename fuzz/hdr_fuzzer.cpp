// Fuzzes the Radiance HDR reader: a clear error naming the input, or a
// whole image that, written and read again, writes the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "radiance_hdr.h"

// Decodes the input, then encodes, decodes and encodes again, and compares the two encodings. The
// input's own bytes are not compared, as one picture can be stored in several ways.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  constexpr size_t kBound = size_t{1} << 20;
  using mirel::host::DecodeRadianceHdr;
  const mirel::host::ImageResult r =
      DecodeRadianceHdr(data, size, "fuzz-input", kBound);
  if (!r.ok) {
    // With position 0, rfind can match only at the start, so this is a prefix test.
    if (r.error.rfind("fuzz-input: ", 0) != 0) {
      (void)std::fprintf(stderr, "hdr_fuzzer: error without the name: %s\n",
                         r.error.c_str());
      std::abort();
    }
    return 0;
  }
  const auto &img = r.image;
  // The sign tests come first, so no negative side reaches the cast to size_t. A 2 x 3 image must
  // hold 18 values.
  if (img.width <= 0 || img.height <= 0 || img.channels != 3 ||
      img.pixels.size() != static_cast<size_t>(img.width) * img.height * 3) {
    (void)std::fprintf(stderr, "hdr_fuzzer: malformed image\n");
    std::abort();
  }
  std::vector<unsigned char> once, twice;
  mirel::host::EncodeRadianceHdr(img, &once);
  const mirel::host::ImageResult again =
      DecodeRadianceHdr(once.data(), once.size(), "written", kBound);
  if (!again.ok) {
    (void)std::fprintf(stderr, "hdr_fuzzer: own output refused: %s\n",
                       again.error.c_str());
    std::abort();
  }
  mirel::host::EncodeRadianceHdr(again.image, &twice);
  if (once != twice) {
    (void)std::fprintf(stderr, "hdr_fuzzer: written again, not the same\n");
    std::abort();
  }
  return 0;
}
