// Fuzzes the TIFF reader: a clear error naming the input, or a well-formed
// image that reads the same a few rows at a time as whole, and that,
// written in the layout it was read with and read again, gives the same
// values to the bit. Opened first as shade opens a file, at any size: what
// a header makes libtiff reserve is held to the allocation bound even so
// (run with -malloc_limit_mb to hold that; the bound here is one megapixel).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "byte_stream.h"
#include "image_codecs.h"
#include "image_io.h"

namespace {

constexpr size_t kBound = size_t{1} << 20;

[[noreturn]] void Fail(const char *what, const std::string &detail = {}) {
  (void)std::fprintf(stderr, "tiff_fuzzer: %s%s%s\n", what,
                     detail.empty() ? "" : ": ", detail.c_str());
  std::abort();
}

// Reads every row, in bands of `rows`; the error, empty on success.
std::string ReadRows(mirel::host::RowDecoder *decoder, int rows,
                     std::vector<float> *pixels) {
  const auto &info = decoder->info();
  const size_t row =
      static_cast<size_t>(info.width) * static_cast<size_t>(info.channels);
  pixels->resize(row * static_cast<size_t>(info.height));
  for (int y = 0; y < info.height; y += rows) {
    const int n = y + rows > info.height ? info.height - y : rows;
    std::string error =
        decoder->Read(y, n, pixels->data() + row * static_cast<size_t>(y));
    if (!error.empty()) return error;
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace mirel::host;
  {
    MemorySource source(data, size);
    std::string error;
    (void)OpenTiff(&source, "fuzz-input", {SIZE_MAX, kBound}, &error);
  }
  MemorySource source(data, size);
  std::string error;
  const DecoderResult decoder =
      OpenTiff(&source, "fuzz-input", {kBound, kBound}, &error);
  if (!decoder) {
    if (error.rfind("fuzz-input: ", 0) != 0)
      Fail("error without the name", error);
    return 0;
  }
  const RowImageInfo info = decoder->info();
  const size_t pixels =
      static_cast<size_t>(info.width) * static_cast<size_t>(info.height);
  if (info.width <= 0 || info.height <= 0 || pixels > kBound ||
      info.channels != 3 || !info.tiff) {
    Fail("malformed image");
  }
  for (const std::string &w : info.warnings) {
    if (w.rfind("fuzz-input: ", 0) != 0) Fail("warning without the name", w);
  }
  std::vector<float> whole;
  error = ReadRows(decoder.get(), info.height, &whole);
  if (!error.empty()) {
    if (error.rfind("fuzz-input: ", 0) != 0)
      Fail("error without the name", error);
    return 0;
  }
  {
    MemorySource again(data, size);
    const DecoderResult banded =
        OpenTiff(&again, "fuzz-input", {kBound, kBound}, &error);
    std::vector<float> rows;
    const int n = size > 0 ? 1 + data[size - 1] % 5 : 1;
    // Compared as bits: a NaN equals nothing.
    if (!banded || !ReadRows(banded.get(), n, &rows).empty() ||
        rows.size() != whole.size() ||
        std::memcmp(rows.data(), whole.data(), rows.size() * 4) != 0) {
      Fail("read in bands, not as whole");
    }
  }
  // Written in its own layout, with an alpha of 1 where it has one.
  Image image;
  image.width = info.width;
  image.height = info.height;
  image.channels = 4;
  image.pixels.reserve(pixels * 4);
  for (size_t p = 0; p < pixels; ++p) {
    for (size_t c = 0; c < 3; ++c) image.pixels.push_back(whole[p * 3 + c]);
    image.pixels.push_back(1.0f);
  }
  std::vector<unsigned char> written;
  MemorySink sink(&written);
  EncodeOptions options;
  options.input = &info;
  options.grey = info.grey;  // a grey image stays grey
  const auto encoder = MakeEncoder(ImageFormat::kTiff, info.width, info.height,
                                   4, &sink, "written", options);
  error = WriteAllRows(encoder.get(), image);
  if (!error.empty()) Fail("own layout not written", error);
  MemorySource back(written.data(), written.size());
  const DecoderResult reread =
      OpenTiff(&back, "written", {kBound, kBound}, &error);
  if (!reread) Fail("own output refused", error);
  std::vector<float> again;
  error = ReadRows(reread.get(), info.height, &again);
  if (!error.empty()) Fail("own output refused", error);
  if (again.size() != whole.size() ||
      std::memcmp(again.data(), whole.data(), again.size() * 4) != 0) {
    Fail("written and read again, other values");
  }
  return 0;
}
