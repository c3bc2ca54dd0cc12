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
#include <vector>

#include "exr_image.h"
#include "image_codecs.h"
#include "platform_files.h"

extern "C" {
#include <stb_image.h>
#include <stb_image_write.h>
}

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

// PFM: "PF" (RGB) or "Pf" (grey), width and height, a scale whose sign is
// the byte order (negative: little-endian), then float rows bottom first.
ImageResult DecodePfm(const unsigned char *data, size_t size,
                      const std::string &name, size_t max_pixels) {
  size_t at = 0;
  auto token = [&](std::string *out) {
    while (at < size && std::isspace(data[at])) ++at;
    const size_t start = at;
    while (at < size && !std::isspace(data[at]) && at - start < 32) ++at;
    out->assign(reinterpret_cast<const char *>(data) + start, at - start);
    return !out->empty();
  };
  std::string magic, ws, hs, ss;
  if (!token(&magic) || !token(&ws) || !token(&hs) || !token(&ss) ||
      at >= size) {
    return Fail(name, "truncated PFM header");
  }
  ++at;  // the single white-space character that ends the header
  char *end = nullptr;
  const long w = std::strtol(ws.c_str(), &end, 10);
  if (*end != '\0') return Fail(name, "bad PFM width");
  const long h = std::strtol(hs.c_str(), &end, 10);
  if (*end != '\0') return Fail(name, "bad PFM height");
  const double scale = std::strtod(ss.c_str(), &end);
  if (*end != '\0' || scale == 0.0 || !std::isfinite(scale)) {
    return Fail(name, "bad PFM scale");
  }
  if (w <= 0 || h <= 0) return Fail(name, "bad PFM size");
  if (static_cast<unsigned long>(w) > max_pixels ||
      static_cast<unsigned long>(h) > max_pixels ||
      static_cast<size_t>(w) * static_cast<size_t>(h) > max_pixels) {
    return Fail(name, TooLarge(static_cast<size_t>(w), static_cast<size_t>(h),
                               max_pixels));
  }
  const int in_channels = magic == "PF" ? 3 : 1;
  const size_t count = static_cast<size_t>(w) * static_cast<size_t>(h);
  if ((size - at) / 4 / static_cast<size_t>(in_channels) < count) {
    return Fail(name, "truncated PFM data");
  }
  const bool little = scale < 0;
  ImageResult r;
  r.image.width = static_cast<int>(w);
  r.image.height = static_cast<int>(h);
  r.image.channels = 3;
  r.image.pixels.resize(count * 3);
  for (size_t y = 0; y < static_cast<size_t>(h); ++y) {
    const size_t src_row = static_cast<size_t>(h) - 1 - y;
    for (size_t x = 0; x < static_cast<size_t>(w); ++x) {
      for (int c = 0; c < 3; ++c) {
        const int from = in_channels == 3 ? c : 0;
        const unsigned char *p =
            data + at +
            4 * ((src_row * static_cast<size_t>(w) + x) * in_channels + from);
        uint32_t bits = little ? (uint32_t{p[0]} | uint32_t{p[1]} << 8 |
                                  uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24)
                               : (uint32_t{p[3]} | uint32_t{p[2]} << 8 |
                                  uint32_t{p[1]} << 16 | uint32_t{p[0]} << 24);
        float v;
        std::memcpy(&v, &bits, sizeof v);
        r.image.pixels[(y * static_cast<size_t>(w) + x) * 3 + c] = v;
      }
    }
  }
  r.ok = true;
  return r;
}

void Append(void *context, void *data, int size) {
  auto *out = static_cast<std::vector<unsigned char> *>(context);
  const auto *bytes = static_cast<const unsigned char *>(data);
  out->insert(out->end(), bytes, bytes + size);
}

float Channel(const Image &image, size_t pixel, int c) {
  return image.pixels[pixel * static_cast<size_t>(image.channels) +
                      static_cast<size_t>(c)];
}

}  // namespace

bool EncodeHdr(const Image &image, std::vector<unsigned char> *out) {
  const size_t n = static_cast<size_t>(image.width) * image.height;
  std::vector<float> rgb(n * 3);
  for (size_t i = 0; i < n; ++i) {
    for (int c = 0; c < 3; ++c) {
      const float v = Channel(image, i, c);
      // RGBE has no sign and no NaN; it keeps everything above 1.
      rgb[i * 3 + c] =
          v > 0.0f ? std::min(v, std::numeric_limits<float>::max()) : 0.0f;
    }
  }
  return stbi_write_hdr_to_func(Append, out, image.width, image.height, 3,
                                rgb.data()) != 0;
}

namespace {

void EncodePfm(const Image &image, std::vector<unsigned char> *out) {
  const std::string header = "PF\n" + std::to_string(image.width) + " " +
                             std::to_string(image.height) + "\n-1.0\n";
  out->assign(header.begin(), header.end());
  for (int y = image.height - 1; y >= 0; --y) {
    for (int x = 0; x < image.width; ++x) {
      const size_t i = static_cast<size_t>(y) * image.width + x;
      for (int c = 0; c < 3; ++c) {
        const float v = Channel(image, i, c);
        uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        for (int b = 0; b < 4; ++b) {
          out->push_back(static_cast<unsigned char>(bits >> (8 * b)));
        }
      }
    }
  }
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

// Until the format has a reader of its own, Radiance HDR is read by stb.
ImageResult DecodeHdr(const unsigned char *data, size_t size,
                      const std::string &name, size_t max_pixels) {
  if (size > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return Fail(name, "file too large");
  }
  const int len = static_cast<int>(size);
  int w = 0, h = 0, comp = 0;
  if (!stbi_info_from_memory(data, len, &w, &h, &comp)) {
    return Fail(name, "truncated or corrupt Radiance HDR header");
  }
  if (w <= 0 || h <= 0 ||
      static_cast<size_t>(w) * static_cast<size_t>(h) > max_pixels) {
    return Fail(name, TooLarge(static_cast<size_t>(w), static_cast<size_t>(h),
                               max_pixels));
  }
  const int info_w = w, info_h = h;
  const std::unique_ptr<float, void (*)(void *)> decoded(
      stbi_loadf_from_memory(data, len, &w, &h, &comp, 3), stbi_image_free);
  if (!decoded || w != info_w || h != info_h) {
    return Fail(name, "truncated or corrupt Radiance HDR");
  }
  ImageResult r;
  const size_t count = static_cast<size_t>(w) * static_cast<size_t>(h) * 3;
  r.image.width = w;
  r.image.height = h;
  r.image.channels = 3;
  r.image.pixels.assign(decoded.get(), decoded.get() + count);
  r.ok = true;
  return r;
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
  if (starts("#?", 2)) return DecodeHdr(data, size, name, max_pixels);
  if (size >= 2 && data[0] == 'P' && (data[1] == 'F' || data[1] == 'f')) {
    return DecodePfm(data, size, name, max_pixels);
  }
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
    case ImageFormat::kHdr: return EncodeHdr(image, out);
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
  std::vector<unsigned char> bytes;
  if (format == ImageFormat::kExr || format == ImageFormat::kExrHalf) {
    const std::string error =
        EncodeExr(image, format == ImageFormat::kExrHalf, &bytes);
    if (!error.empty()) return path + ": " + error;
  } else if (!EncodeImage(format, image, &bytes)) {
    return path + ": encoding failed";
  }
  return WriteFileAtomically(path, bytes);
}

void SetImageCodecThreads(unsigned threads) { SetExrThreads(threads); }

}  // namespace mirel::host
