// Fuzzes shader-host's image reading on arbitrary bytes: a clear error or a
// well-formed image, never a crash, a hang, or an allocation past the bound
// (run with -malloc_limit_mb to hold that; the bound here is one megapixel).
// The same bytes read a few rows at a time, as shading a file reads them,
// must give the same image, or fail as the whole read did; but for
// OpenEXR only the failing: where a chunk's data decompresses short, the
// library copies the rest of its chunk buffer, uninitialised, as pixels.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "exr_image.h"
#include "image_codecs.h"
#include "image_io.h"

namespace {

// Reads the image in bands of `rows`; false if any step fails.
bool ReadInBands(const uint8_t *data, size_t size, size_t bound, int rows,
                 std::vector<float> *pixels) {
  mirel::host::MemorySource source(data, size);
  std::string error;
  const mirel::host::DecoderResult decoder =
      mirel::host::OpenImage(&source, "fuzz-input", {bound, bound}, &error);
  if (!decoder) return false;
  const auto &info = decoder->info();
  const size_t row =
      static_cast<size_t>(info.width) * static_cast<size_t>(info.channels);
  pixels->resize(row * static_cast<size_t>(info.height));
  for (int y = 0; y < info.height; y += rows) {
    const int n = y + rows > info.height ? info.height - y : rows;
    if (!decoder->Read(y, n, pixels->data() + row * static_cast<size_t>(y))
             .empty()) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  constexpr size_t kBound = size_t{1} << 20;
  {
    // Opened as shade opens a file, at any size: what a header makes a
    // codec reserve before a pixel is read is held to the allocation bound
    // even so. (Any part's size may then pass, so the reads below compare
    // under the one bound.)
    mirel::host::MemorySource source(data, size);
    std::string error;
    (void)mirel::host::OpenImage(&source, "fuzz-input", {SIZE_MAX, kBound},
                                 &error);
  }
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
  }
  std::vector<float> banded;
  const int rows = size > 0 ? 1 + data[size - 1] % 5 : 1;
  const bool banded_ok = ReadInBands(data, size, kBound, rows, &banded);
  const bool exr = mirel::host::IsExr(data, size);
  if (banded_ok != r.ok ||
      (r.ok && !exr &&
       (banded.size() != r.image.pixels.size() ||
        std::memcmp(banded.data(), r.image.pixels.data(),
                    banded.size() * sizeof(float)) != 0))) {
    (void)std::fprintf(stderr, "image_fuzzer: read in bands of %d rows %s\n",
                       rows,
                       banded_ok != r.ok ? (r.ok ? "failed" : "succeeded")
                                         : "gave other pixels");
    std::abort();
  }
  if (!r.ok && r.error.rfind("fuzz-input: ", 0) != 0) {
    (void)std::fprintf(stderr,
                       "image_fuzzer: error without the file name: %s\n",
                       r.error.c_str());
    std::abort();
  }
  return 0;
}
