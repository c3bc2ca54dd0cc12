#include "image_io.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "exr_image.h"
#include "image_codecs.h"
#include "pfm.h"
#include "platform_files.h"
#include "radiance_hdr.h"

namespace mirel::host {
namespace {

std::string Lower(std::string s) {
  for (char &c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Extension(const std::string &path) {
  const size_t dot = path.find_last_of('.');
  const size_t slash = path.find_last_of("/\\");
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return {};
  }
  return Lower(path.substr(dot));
}

}  // namespace

float SrgbToLinear(float v) {
  return v <= 0.04045f ? v / 12.92f
                       : static_cast<float>(std::pow((v + 0.055) / 1.055, 2.4));
}

float LinearToSrgb(float v) {
  return v <= 0.0031308f
             ? v * 12.92f
             : static_cast<float>(
                   1.055 * std::pow(static_cast<double>(v), 1.0 / 2.4) - 0.055);
}

ImageResult Fail(const std::string &name, const std::string &cause) {
  ImageResult r;
  r.error = name + ": " + cause;
  return r;
}

std::string TooLarge(size_t w, size_t h, size_t max_pixels) {
  return std::to_string(w) + " x " + std::to_string(h) +
         " pixels is more than the " + std::to_string(max_pixels) +
         " pixels accepted";
}

void RowEncoder::Prepare(int, int, const float *,
                         std::vector<unsigned char> *prepared) {
  prepared->clear();
}

WholeImageDecoder::WholeImageDecoder(ImageResult decoded)
    : image_(std::move(decoded.image)) {
  info_.width = image_.width;
  info_.height = image_.height;
  info_.channels = image_.channels;
  info_.had_alpha = image_.had_alpha;
  info_.whole = true;
  info_.warnings = std::move(decoded.warnings);
}

std::string WholeImageDecoder::Read(int y, int rows, float *pixels) {
  const size_t row =
      static_cast<size_t>(image_.width) * static_cast<size_t>(image_.channels);
  std::memcpy(pixels, image_.pixels.data() + static_cast<size_t>(y) * row,
              static_cast<size_t>(rows) * row * sizeof(float));
  return {};
}

ImageResult ReadAllRows(DecoderResult decoder, const std::string &error) {
  ImageResult r;
  if (!decoder) {
    r.error = error;
    return r;
  }
  const RowImageInfo &info = decoder->info();
  r.image.width = info.width;
  r.image.height = info.height;
  r.image.channels = info.channels;
  r.image.had_alpha = info.had_alpha;
  r.warnings = info.warnings;
  r.image.pixels.resize(static_cast<size_t>(info.width) *
                        static_cast<size_t>(info.height) *
                        static_cast<size_t>(info.channels));
  r.error = decoder->Read(0, info.height, r.image.pixels.data());
  r.ok = r.error.empty();
  if (!r.ok) r.image = Image();
  return r;
}

std::string WriteAllRows(RowEncoder *encoder, const Image &image) {
  std::vector<unsigned char> prepared;
  encoder->Prepare(0, image.height, image.pixels.data(), &prepared);
  std::string error =
      encoder->Write(0, image.height, image.pixels.data(), prepared);
  return error.empty() ? encoder->Finish() : error;
}

ImageResult DecodeImage(const unsigned char *data, size_t size,
                        const std::string &name, size_t max_pixels) {
  static const unsigned char kPng[8] = {0x89, 'P',  'N',  'G',
                                        '\r', '\n', 0x1a, '\n'};
  auto starts = [&](const void *magic, size_t n) {
    return size >= n && std::memcmp(data, magic, n) == 0;
  };
  if (starts(kPng, sizeof kPng)) {
    return DecodePng(data, size, name, max_pixels);
  }
  if (starts("\xff\xd8\xff", 3)) {
    return DecodeJpeg(data, size, name, max_pixels);
  }
  if (LooksLikeRadianceHdr(data, size)) {
    return DecodeRadianceHdr(data, size, name, max_pixels);
  }
  if (LooksLikePfm(data, size)) return DecodePfm(data, size, name, max_pixels);
  if (IsExr(data, size)) return DecodeExr(data, size, name, max_pixels);
  return Fail(name, "not a PNG, JPEG, HDR, PFM or OpenEXR image");
}

ImageResult ReadImage(const std::string &path) {
  std::vector<unsigned char> bytes;
  const std::string error = ReadWholeFile(path, kMaxImageFileBytes, &bytes);
  if (!error.empty()) {
    ImageResult r;
    r.error = error;
    return r;
  }
  if (bytes.empty()) return Fail(path, "empty file, not an image");
  return DecodeImage(bytes.data(), bytes.size(), path);
}

namespace {

const struct {
  const char *name;
  ImageFormat format;
} kFormats[] = {{"png", ImageFormat::kPng},
                {"hdr", ImageFormat::kHdr},
                {"pfm", ImageFormat::kPfm},
                {"exr", ImageFormat::kExr},
                {"exr-half", ImageFormat::kExrHalf}};

}  // namespace

std::string ImageFormatNames() {
  std::string names;
  for (const auto &f : kFormats) {
    names += std::string(names.empty() ? "" : ", ") + f.name;
  }
  return names;
}

ImageFormat ImageFormatNamed(const std::string &name) {
  for (const auto &f : kFormats) {
    if (name == f.name) return f.format;
  }
  return ImageFormat::kNone;
}

ImageFormat ImageFormatOfPath(const std::string &path) {
  const std::string ext = Extension(path);
  // exr-half is no extension: a half file is still .exr.
  if (ext.size() < 2 || ext == ".exr-half") return ImageFormat::kNone;
  return ImageFormatNamed(ext.substr(1));
}

bool KeepsHighValues(ImageFormat format) {
  return format != ImageFormat::kNone && format != ImageFormat::kPng;
}

bool IsWritableImagePath(const std::string &path) {
  return ImageFormatOfPath(path) != ImageFormat::kNone;
}

bool EncodeImage(const std::string &path, const Image &image,
                 std::vector<unsigned char> *out) {
  return EncodeImage(ImageFormatOfPath(path), image, out);
}

bool EncodeImage(ImageFormat format, const Image &image,
                 std::vector<unsigned char> *out) {
  out->clear();
  switch (format) {
    case ImageFormat::kPng: return EncodePng(image, out);
    case ImageFormat::kHdr: EncodeRadianceHdr(image, out); return true;
    case ImageFormat::kPfm: EncodePfm(image, out); return true;
    case ImageFormat::kExr:
    case ImageFormat::kExrHalf:
      return EncodeExr(image, format == ImageFormat::kExrHalf, out).empty();
    case ImageFormat::kNone: break;
  }
  return false;
}

std::string WriteImage(const std::string &path, const Image &image,
                       ImageFormat format) {
  if (format == ImageFormat::kNone) format = ImageFormatOfPath(path);
  if (format == ImageFormat::kNone) {
    return path + ": unknown output format (use .png, .hdr, .pfm or .exr)";
  }
  // Nothing is written that ReadImage would refuse.
  const size_t w = static_cast<size_t>(std::max(image.width, 0));
  const size_t h = static_cast<size_t>(std::max(image.height, 0));
  if (w == 0 || h == 0) return path + ": an image of no pixels";
  if (w > kMaxImagePixels / h) {
    return path + ": " + TooLarge(w, h, kMaxImagePixels) + " for writing";
  }
  std::vector<unsigned char> bytes;
  if (format == ImageFormat::kExr || format == ImageFormat::kExrHalf) {
    const std::string error =
        EncodeExr(image, format == ImageFormat::kExrHalf, &bytes);
    if (!error.empty()) return path + ": " + error;
  } else if (!EncodeImage(format, image, &bytes)) {
    return path + ": encoding failed";
  }
  if (bytes.size() > kMaxImageFileBytes) {
    return path + ": " + std::to_string(bytes.size()) +
           " bytes encoded, more than the " +
           std::to_string(kMaxImageFileBytes) + " bytes accepted";
  }
  return WriteFileAtomically(path, bytes);
}

void SetImageCodecThreads(unsigned threads) { SetExrThreads(threads); }

}  // namespace mirel::host
