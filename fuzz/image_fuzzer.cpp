// Fuzzes shader-host's image reading on arbitrary bytes: a clear error or a
// well-formed image, never a crash, a hang, or an allocation past the bound
// (run with -malloc_limit_mb to hold that; the bound here is one megapixel).
// The same bytes read a few rows at a time, as shading a file reads them,
// must give the same image, or fail as the whole read did; but for
// OpenEXR only the failing: where a chunk's data decompresses short, the
// library copies the rest of its chunk buffer, uninitialised, as pixels.
// What was read is then written as a PNG, which must read back with what
// the input had of it (RewriteAsPng).
#include <algorithm>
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

using mirel::host::RowImageInfo;

void Fail(const char *what) {
  (void)std::fprintf(stderr, "image_fuzzer: %s\n", what);
  std::abort();
}

// Reads the image in bands of `rows`; false if any step fails. `info`: what
// the decoder told, once every row was read.
bool ReadInBands(const uint8_t *data, size_t size, size_t bound, int rows,
                 std::vector<float> *pixels, RowImageInfo *info_out) {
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
  *info_out = info;
  return true;
}

// The image read written as a PNG, keeping what the input had, in bands of
// `rows`, each band prepared before any is written and the last first, as
// the workers may; with `flags` choosing the depth, grey and alpha. It must
// read back with the input's chunks and text, and from a PNG whose values
// were sRGB's, at the same depth and in colour, with its values bit for
// bit.
void RewriteAsPng(const RowImageInfo &info, const std::vector<float> &pixels,
                  int rows, uint8_t flags) {
  namespace host = mirel::host;
  host::EncodeOptions options;
  options.input = &info;
  options.has_data_type = (flags & 1) != 0;
  options.data_type =
      (flags & 2) != 0 ? host::SampleType::kUint16 : host::SampleType::kUint8;
  options.grey = info.grey && (flags & 4) != 0;
  const int channels = (flags & 8) != 0 ? 4 : 3;
  const auto w = static_cast<size_t>(info.width);
  std::vector<float> in(w * static_cast<size_t>(info.height) *
                        static_cast<size_t>(channels));
  for (size_t i = 0; i < w * static_cast<size_t>(info.height); ++i) {
    for (int c = 0; c < 3; ++c) {
      in[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] =
          pixels[i * 3 + static_cast<size_t>(c)];
    }
    if (channels == 4) in[i * 4 + 3] = static_cast<float>(i % 3) * 0.5f;
  }
  std::vector<unsigned char> file;
  {
    host::MemorySink sink(&file);
    const auto encoder =
        host::MakeEncoder(host::ImageFormat::kPng, info.width, info.height,
                          channels, &sink, "fuzz-output", options);
    const size_t row = w * static_cast<size_t>(channels);
    std::vector<std::vector<unsigned char>> prepared(
        static_cast<size_t>((info.height + rows - 1) / rows));
    for (size_t b = prepared.size(); b-- > 0;) {
      const int y = static_cast<int>(b) * rows;
      encoder->Prepare(y, std::min(rows, info.height - y),
                       in.data() + row * static_cast<size_t>(y), &prepared[b]);
    }
    for (size_t b = 0; b < prepared.size(); ++b) {
      const int y = static_cast<int>(b) * rows;
      if (!encoder
               ->Write(y, std::min(rows, info.height - y),
                       in.data() + row * static_cast<size_t>(y), prepared[b])
               .empty()) {
        Fail("the PNG could not be written");
      }
    }
    if (!encoder->Finish().empty()) Fail("the PNG could not be finished");
  }
  std::vector<float> back;
  RowImageInfo got;
  if (!ReadInBands(file.data(), file.size(), SIZE_MAX, rows, &back, &got) ||
      !got.png || got.width != info.width || got.height != info.height) {
    Fail("the PNG written does not read back");
  }
  const bool sixteen = options.has_data_type
                           ? (flags & 2) != 0
                           : (info.png && info.png->bits == 16) ||
                                 (info.tiff && info.tiff->bits == 16);
  if (got.png->bits != (sixteen ? 16 : 8) || got.grey != options.grey ||
      got.had_alpha != (channels == 4)) {
    Fail("the PNG written has another depth or colour type");
  }
  if (got.text != info.text) Fail("the text chunks changed");
  const host::PngTags was = info.png ? *info.png : host::PngTags();
  const host::PngTags &now = *got.png;
  const bool icc = host::PngHoldsIcc(info.icc_profile, options.grey);
  if (now.gamma != was.gamma || now.chromaticities != was.chromaticities ||
      now.phys.has_value() != was.phys.has_value() ||
      (was.phys && (now.phys->x != was.phys->x || now.phys->y != was.phys->y ||
                    now.phys->unit != was.phys->unit))) {
    Fail("the gAMA, cHRM or pHYs changed");
  }
  if (icc ? got.icc_profile != info.icc_profile ||
                now.icc_name != (info.png ? was.icc_name : "ICC profile")
          : !got.icc_profile.empty()) {
    Fail("the ICC profile was not kept as PNG allows");
  }
  const bool srgb =
      !icc && (was.srgb_intent >= 0 || (was.gamma == 0 && !was.chromaticities));
  if (now.srgb_intent != (srgb ? std::max(was.srgb_intent, 0) : -1)) {
    Fail("the sRGB chunk was not written as the input's");
  }
  std::vector<unsigned char> exif = info.exif;
  if (!info.png) host::ClearExifOrientation(&exif);
  if (got.exif !=
      (host::PngHoldsExif(exif) ? exif : std::vector<unsigned char>())) {
    Fail("the Exif was not kept");
  }
  const bool same_values = info.png && sixteen == (info.png->bits == 16) &&
                           !options.grey &&
                           (was.srgb_intent >= 0 || was.gamma == 0);
  if (same_values && back != pixels) Fail("the values changed");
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
  RowImageInfo info;
  const int rows = size > 0 ? 1 + data[size - 1] % 5 : 1;
  const bool banded_ok = ReadInBands(data, size, kBound, rows, &banded, &info);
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
  if (banded_ok)
    RewriteAsPng(info, banded, rows, size > 1 ? data[size - 2] : 0);
  if (!r.ok && r.error.rfind("fuzz-input: ", 0) != 0) {
    (void)std::fprintf(stderr,
                       "image_fuzzer: error without the file name: %s\n",
                       r.error.c_str());
    std::abort();
  }
  return 0;
}
