#include "pfm.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "decimal.h"
#include "image_codecs.h"

namespace mirel::host {

static_assert(PfmFileBytes(kMaxImagePixels) <= kMaxImageFileBytes,
              "a PFM written at the pixel bound must be readable");

namespace {

bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f';
}

ImageResult Fail(const std::string &name, const std::string &cause, size_t at) {
  return host::Fail(name, cause + " at byte " + std::to_string(at));
}

}  // namespace

bool LooksLikePfm(const unsigned char *data, size_t size) {
  return size >= 2 && data[0] == 'P' && (data[1] == 'F' || data[1] == 'f');
}

ImageResult DecodePfm(const unsigned char *data, size_t size,
                      const std::string &name, size_t max_pixels) {
  if (!LooksLikePfm(data, size)) return Fail(name, "not a PFM magic", 0);
  size_t at = 2;
  // Three numbers, each after white space; the scale ends the header.
  std::string_view fields[3];
  size_t starts[3] = {};
  static const char *const kWhat[3] = {"width", "height", "scale"};
  for (int f = 0; f < 3; ++f) {
    const size_t gap = at;
    while (at < size && (IsSpace(data[at]) || data[at] == '\r')) {
      if (data[at] == '\r') {
        return Fail(name, "PFM header has a CR (lines end in LF alone)", at);
      }
      ++at;
    }
    if (at == size) return Fail(name, "truncated PFM header", at);
    if (at == gap) {
      return Fail(
          name,
          f == 0 ? "PFM magic not followed by white space"
                 : std::string("no white space before the PFM ") + kWhat[f],
          at);
    }
    const size_t start = starts[f] = at;
    while (at < size && !IsSpace(data[at]) && data[at] != '\r' &&
           at - start < 40) {
      ++at;
    }
    fields[f] = std::string_view(reinterpret_cast<const char *>(data) + start,
                                 at - start);
    if (at == size) return Fail(name, "truncated PFM header", at);
  }
  if (data[at] == '\r') {
    return Fail(name, "PFM header has a CR (lines end in LF alone)", at);
  }
  if (!IsSpace(data[at])) return Fail(name, "PFM scale too long", at);
  ++at;  // the single white-space character that ends the header

  size_t w = 0, h = 0;
  double scale = 0;
  if (!ParseWholeDecimal(fields[0], max_pixels, &w) || w == 0) {
    return Fail(name,
                "bad PFM width '" + std::string(fields[0]) +
                    "' (a whole decimal number from 1 to " +
                    std::to_string(max_pixels) + ")",
                starts[0]);
  }
  if (!ParseWholeDecimal(fields[1], max_pixels, &h) || h == 0) {
    return Fail(name,
                "bad PFM height '" + std::string(fields[1]) +
                    "' (a whole decimal number from 1 to " +
                    std::to_string(max_pixels) + ")",
                starts[1]);
  }
  if (!ParseDecimalFloat(fields[2], &scale) || scale == 0.0) {
    return Fail(name,
                "bad PFM scale '" + std::string(fields[2]) +
                    "' (a decimal number, not 0)",
                starts[2]);
  }
  if (w > max_pixels / h) return host::Fail(name, TooLarge(w, h, max_pixels));
  const size_t in_channels = data[1] == 'F' ? 3 : 1;
  const size_t count = w * h;
  const size_t need = count * in_channels * 4;
  if (size - at < need) {
    return Fail(name,
                "truncated PFM pixels (" + std::to_string(need) +
                    " bytes from byte " + std::to_string(at) + ")",
                size);
  }
  if (size - at > need) {
    return Fail(name, "data after the PFM pixels", at + need);
  }
  const bool little = scale < 0;
  ImageResult r;
  r.image.width = static_cast<int>(w);
  r.image.height = static_cast<int>(h);
  r.image.channels = 3;
  r.image.pixels.resize(count * 3);
  const unsigned char *p = data + at;
  for (size_t row = 0; row < h; ++row) {
    float *dst = r.image.pixels.data() + (h - 1 - row) * w * 3;
    for (size_t x = 0; x < w; ++x) {
      for (size_t c = 0; c < in_channels; ++c, p += 4) {
        const uint32_t bits =
            little ? (uint32_t{p[0]} | uint32_t{p[1]} << 8 |
                      uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24)
                   : (uint32_t{p[3]} | uint32_t{p[2]} << 8 |
                      uint32_t{p[1]} << 16 | uint32_t{p[0]} << 24);
        std::memcpy(dst + x * 3 + c, &bits, 4);
      }
      if (in_channels == 1) dst[x * 3 + 1] = dst[x * 3 + 2] = dst[x * 3];
    }
  }
  r.ok = true;
  return r;
}

void EncodePfm(const Image &image, std::vector<unsigned char> *out) {
  const std::string header = "PF\n" + std::to_string(image.width) + " " +
                             std::to_string(image.height) + "\n-1.0\n";
  const size_t w = static_cast<size_t>(image.width);
  const size_t stride = static_cast<size_t>(image.channels);
  out->assign(header.begin(), header.end());
  out->reserve(header.size() + w * static_cast<size_t>(image.height) * 12);
  for (size_t y = static_cast<size_t>(image.height); y-- > 0;) {
    const float *row = image.pixels.data() + y * w * stride;
    for (size_t x = 0; x < w; ++x) {
      for (size_t c = 0; c < 3; ++c) {
        uint32_t bits;
        std::memcpy(&bits, row + x * stride + c, sizeof bits);
        for (int b = 0; b < 4; ++b) {
          out->push_back(static_cast<unsigned char>(bits >> (8 * b)));
        }
      }
    }
  }
}

}  // namespace mirel::host
