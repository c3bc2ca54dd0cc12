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

uint32_t Be32(const unsigned char *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
         (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// stb_image 2.27 inflates a PNG's image data into a buffer it grows without
// limit, so a few bytes of crafted deflate data (found by fuzzing) can ask
// for gigabytes. The data is inflated here first into a buffer of exactly
// the size the header implies, which fails instead of growing.
bool PngInflatesWithinSize(const unsigned char *data, size_t size,
                           size_t max_pixels) {
  static const unsigned char kSignature[8] = {0x89, 'P',  'N',  'G',
                                              '\r', '\n', 0x1a, '\n'};
  if (size < 8 || std::memcmp(data, kSignature, 8) != 0) return true;
  uint32_t w = 0, h = 0;
  int depth = 0, color = 0, interlace = 0;
  bool cgbi = false;
  std::vector<unsigned char> idat;
  for (size_t at = 8; at + 8 <= size;) {
    const uint32_t length = Be32(data + at);
    const unsigned char *type = data + at + 4;
    // stb grows its buffer to a chunk's stated length before reading it.
    if (length > size - at - 8) return false;
    const unsigned char *body = data + at + 8;
    if (std::memcmp(type, "IHDR", 4) == 0 && length >= 13 && w == 0) {
      w = Be32(body);
      h = Be32(body + 4);
      depth = body[8];
      color = body[9];
      interlace = body[12];
    } else if (std::memcmp(type, "CgBI", 4) == 0) {
      cgbi = true;
    } else if (std::memcmp(type, "IDAT", 4) == 0) {
      idat.insert(idat.end(), body, body + length);
    }
    at += 8 + size_t{length} + 4;
  }
  if (w == 0 || h == 0 || idat.empty()) return true;  // stb refuses these
  if (uint64_t{w} * h > max_pixels) return false;
  const int channels = color == 0 || color == 3 ? 1
                       : color == 2             ? 3
                       : color == 4             ? 2
                                                : 4;
  const uint64_t bits = uint64_t(channels) * uint64_t(depth > 0 ? depth : 16);
  // Rows of filter byte + pixels, for the whole image or each Adam7 pass.
  auto raw_size = [&](uint64_t pw, uint64_t ph) {
    return pw == 0 || ph == 0 ? 0 : ph * (1 + (pw * bits + 7) / 8);
  };
  uint64_t expected = 0;
  if (interlace == 0) {
    expected = raw_size(w, h);
  } else {
    static const int x0[7] = {0, 4, 0, 2, 0, 1, 0},
                     y0[7] = {0, 0, 4, 0, 2, 0, 1};
    static const int dx[7] = {8, 8, 4, 4, 2, 2, 1},
                     dy[7] = {8, 8, 8, 4, 4, 2, 2};
    for (int p = 0; p < 7; ++p) {
      expected += raw_size((w - x0[p] + dx[p] - 1) / dx[p],
                           (h - y0[p] + dy[p] - 1) / dy[p]);
    }
  }
  if (expected == 0 || expected > static_cast<uint64_t>(INT32_MAX) ||
      idat.size() > static_cast<size_t>(INT32_MAX)) {
    return false;
  }
  std::vector<char> out(static_cast<size_t>(expected));
  const char *in = reinterpret_cast<const char *>(idat.data());
  const int in_len = static_cast<int>(idat.size());
  const int got = cgbi
                      ? stbi_zlib_decode_noheader_buffer(
                            out.data(), static_cast<int>(expected), in, in_len)
                      : stbi_zlib_decode_buffer(
                            out.data(), static_cast<int>(expected), in, in_len);
  return got >= 0;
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

bool EncodePng(const Image &image, std::vector<unsigned char> *out) {
  const size_t n = static_cast<size_t>(image.width) * image.height;
  std::vector<unsigned char> bytes(n * 4);
  auto quantise = [](float v) {
    if (!(v > 0.0f)) return static_cast<unsigned char>(0);  // NaN too
    if (v >= 1.0f) return static_cast<unsigned char>(255);
    return static_cast<unsigned char>(std::lround(v * 255.0f));
  };
  for (size_t i = 0; i < n; ++i) {
    for (int c = 0; c < 3; ++c) {
      bytes[i * 4 + c] = quantise(LinearToSrgb(Channel(image, i, c)));
    }
    bytes[i * 4 + 3] =
        image.channels == 4 ? quantise(Channel(image, i, 3)) : 255;
  }
  return stbi_write_png_to_func(Append, out, image.width, image.height, 4,
                                bytes.data(), image.width * 4) != 0;
}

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

// stb's reason for the last failure, which it may not have given.
std::string CorruptBecause() {
  const char *reason = stbi_failure_reason();
  return reason != nullptr && *reason != '\0'
             ? std::string("truncated or corrupt (") + reason + ")"
             : std::string("truncated or corrupt");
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

ImageResult DecodeImage(const unsigned char *data, size_t size,
                        const std::string &name, size_t max_pixels) {
  if (size >= 2 && data[0] == 'P' && (data[1] == 'F' || data[1] == 'f')) {
    return DecodePfm(data, size, name, max_pixels);
  }
  if (size > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return Fail(name, "file too large");
  }
  const int len = static_cast<int>(size);
  int w = 0, h = 0, comp = 0;
  if (!stbi_info_from_memory(data, len, &w, &h, &comp)) {
    return Fail(name, "not a PNG, JPEG, HDR or PFM image");
  }
  if (w <= 0 || h <= 0 ||
      static_cast<size_t>(w) * static_cast<size_t>(h) > max_pixels) {
    return Fail(name, TooLarge(static_cast<size_t>(w), static_cast<size_t>(h),
                               max_pixels));
  }
  if (!PngInflatesWithinSize(data, size, max_pixels)) {
    return Fail(name,
                "truncated or corrupt PNG (a chunk runs past the end "
                "of the file, or the image data does not inflate to the "
                "size its header gives)");
  }
  ImageResult r;
  r.image.width = w;
  r.image.height = h;
  r.image.channels = 3;
  r.image.had_alpha = comp == 2 || comp == 4;  // grey or RGB, with alpha
  const size_t count = static_cast<size_t>(w) * static_cast<size_t>(h) * 3;
  const int info_w = w, info_h = h;
  const bool hdr = stbi_is_hdr_from_memory(data, len) != 0;
  const bool sixteen = !hdr && stbi_is_16_bit_from_memory(data, len) != 0;
  auto decode = [&]() -> void * {
    if (hdr) return stbi_loadf_from_memory(data, len, &w, &h, &comp, 3);
    if (sixteen) return stbi_load_16_from_memory(data, len, &w, &h, &comp, 3);
    return stbi_load_from_memory(data, len, &w, &h, &comp, 3);
  };
  const std::unique_ptr<void, void (*)(void *)> decoded(decode(),
                                                        stbi_image_free);
  if (!decoded) return Fail(name, CorruptBecause());
  // The decoder reports the size again: the pixels are taken only at the
  // size that was checked above.
  if (w != info_w || h != info_h) {
    return Fail(name, "corrupt (its size changes while it is read)");
  }
  r.image.pixels.resize(count);
  if (hdr) {
    const auto *p = static_cast<const float *>(decoded.get());
    std::copy(p, p + count, r.image.pixels.begin());
  } else if (sixteen) {
    const auto *p = static_cast<const stbi_us *>(decoded.get());
    for (size_t i = 0; i < count; ++i) {
      r.image.pixels[i] = SrgbToLinear(static_cast<float>(p[i]) / 65535.0f);
    }
  } else {
    const auto *p = static_cast<const stbi_uc *>(decoded.get());
    float lut[256];
    for (int i = 0; i < 256; ++i)
      lut[i] = SrgbToLinear(static_cast<float>(i) / 255.0f);
    for (size_t i = 0; i < count; ++i) r.image.pixels[i] = lut[p[i]];
  }
  r.ok = true;
  return r;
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

bool IsWritableImagePath(const std::string &path) {
  const std::string ext = Extension(path);
  return ext == ".png" || ext == ".hdr" || ext == ".pfm";
}

bool EncodeImage(const std::string &path, const Image &image,
                 std::vector<unsigned char> *out) {
  out->clear();
  const std::string ext = Extension(path);
  if (ext == ".png") return EncodePng(image, out);
  if (ext == ".hdr") return EncodeHdr(image, out);
  if (ext == ".pfm") {
    EncodePfm(image, out);
    return true;
  }
  return false;
}

std::string WriteImage(const std::string &path, const Image &image) {
  std::vector<unsigned char> bytes;
  if (!IsWritableImagePath(path)) {
    return path + ": unknown output format (use .png, .hdr or .pfm)";
  }
  if (!EncodeImage(path, image, &bytes)) return path + ": encoding failed";
  return WriteFileAtomically(path, bytes);
}

}  // namespace mirel::host
