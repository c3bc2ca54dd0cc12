#include "radiance_hdr.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "decimal.h"
#include "image_codecs.h"

namespace mirel::host {
namespace {

ImageResult Fail(const std::string &name, const std::string &cause, size_t at) {
  return host::Fail(name, cause + " at byte " + std::to_string(at));
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// The scanline widths the per-channel run-length form can state.
bool RunLengthWidth(size_t w) { return w >= 8 && w <= 0x7fff; }

// Scanline `y` of `w` RGBE pixels into `out`, from `*at`. Returns an error
// cause, empty on success; `*at` is then where the error was found.
std::string ReadScanline(const unsigned char *data, size_t size, size_t *at,
                         size_t w, size_t y, unsigned char *out) {
  size_t p = *at;
  auto fault = [&](const char *what, const char *why) {
    return std::string(what) + " scanline " + std::to_string(y) + why;
  };
  if (RunLengthWidth(w) && size - p >= 4 && data[p] == 2 && data[p + 1] == 2 &&
      (data[p + 2] & 0x80) == 0) {
    const size_t stated = size_t{data[p + 2]} << 8 | data[p + 3];
    if (stated != w) {
      return fault(
          "corrupt run-length",
          (" (it gives width " + std::to_string(stated) + ")").c_str());
    }
    p += 4;
    for (size_t c = 0; c < 4; ++c) {
      for (size_t x = 0; x < w;) {
        if (p >= size) {
          *at = p;
          return fault("truncated run-length", "");
        }
        const size_t count = data[p];
        const bool run = count > 128;
        const size_t n = run ? count - 128 : count;
        if (n == 0 || n > w - x) {
          *at = p;
          return fault("corrupt run-length",
                       n == 0 ? " (a run of none)" : " (a run past its end)");
        }
        if (size - p - 1 < (run ? 1 : n)) {
          *at = size;
          return fault("truncated run-length", "");
        }
        ++p;
        for (size_t i = 0; i < n; ++i, ++x) {
          out[x * 4 + c] = data[run ? p : p + i];
        }
        p += run ? 1 : n;
      }
    }
    *at = p;
    return {};
  }
  // Flat pixels, where 1,1,1,n repeats the last pixel n times (shifted up a
  // byte for each such pixel in a row): the old run-length form.
  unsigned shift = 0;
  for (size_t x = 0; x < w;) {
    if (size - p < 4) {
      *at = p;
      return fault("truncated flat", "");
    }
    const unsigned char *px = data + p;
    if (px[0] == 1 && px[1] == 1 && px[2] == 1) {
      const size_t n = shift > 24 ? w : size_t{px[3]} << shift;
      if (x == 0 || n > w - x) {
        *at = p;
        return fault("corrupt", x == 0 ? " (a repeat before any pixel)"
                                       : " (a repeat past its end)");
      }
      for (size_t i = 0; i < n; ++i, ++x) {
        std::copy(out + (x - 1) * 4, out + x * 4, out + x * 4);
      }
      shift += 8;
    } else {
      std::copy(px, px + 4, out + x * 4);
      ++x;
      shift = 0;
    }
    p += 4;
  }
  *at = p;
  return {};
}

}  // namespace

bool LooksLikeRadianceHdr(const unsigned char *data, size_t size) {
  return size >= 2 && data[0] == '#' && data[1] == '?';
}

ImageResult DecodeRadianceHdr(const unsigned char *data, size_t size,
                              const std::string &name, size_t max_pixels) {
  if (!LooksLikeRadianceHdr(data, size)) {
    return Fail(name, "not a Radiance magic", 0);
  }
  size_t at = 0;
  // The next line without its LF, or false at the end of the bytes.
  auto line = [&](std::string_view *out, size_t *start) {
    *start = at;
    while (at < size && data[at] != '\n') ++at;
    if (at == size) return false;
    *out = std::string_view(reinterpret_cast<const char *>(data) + *start,
                            at - *start);
    ++at;
    return true;
  };
  std::string_view text;
  size_t start = 0;
  double exposure = 1.0;
  bool first = true;
  for (;;) {
    if (!line(&text, &start)) {
      return Fail(name, "truncated Radiance header", size);
    }
    if (!text.empty() && text.back() == '\r') {
      return Fail(name, "Radiance header line ends in CR LF (LF alone)",
                  start + text.size() - 1);
    }
    if (first) {
      first = false;
      continue;  // "#?" and the program's name
    }
    if (text.empty()) break;
    if (text.rfind("FORMAT=", 0) == 0) {
      const std::string_view format = Trim(text.substr(7));
      if (format == "32-bit_rle_xyze") {
        return Fail(name,
                    "XYZE pixels (FORMAT=32-bit_rle_xyze) are not read; "
                    "convert the file to RGBE",
                    start);
      }
      if (format != "32-bit_rle_rgbe") {
        return Fail(name,
                    "unknown Radiance FORMAT '" + std::string(format) + "'",
                    start);
      }
    } else if (text.rfind("EXPOSURE=", 0) == 0) {
      const std::string_view value = Trim(text.substr(9));
      double v = 0;
      if (!ParseDecimalFloat(value, &v) || !(v > 0.0) ||
          !std::isfinite(exposure * v) || !(exposure * v > 0.0)) {
        return Fail(name,
                    "bad EXPOSURE '" + std::string(value) +
                        "' (a positive decimal number)",
                    start);
      }
      exposure *= v;
    }
  }

  // The resolution: "-Y h +X w" is top row first, left to right.
  if (!line(&text, &start)) {
    return Fail(name, "truncated Radiance resolution line", size);
  }
  std::string_view tok[4];
  {
    std::string_view rest = text;
    for (auto &t : tok) {
      rest = Trim(rest);
      const size_t end = std::min(rest.find_first_of(" \t"), rest.size());
      t = rest.substr(0, end);
      rest.remove_prefix(end);
    }
    if (!Trim(rest).empty()) tok[3] = {};
  }
  const auto axis = [](std::string_view t, char a) {
    return t.size() == 2 && (t[0] == '-' || t[0] == '+') && t[1] == a;
  };
  if (axis(tok[0], 'X') && axis(tok[2], 'Y')) {
    return Fail(name,
                "Radiance orientation '" + std::string(text) +
                    "' (columns first) is not read; only \"-Y h +X w\" and "
                    "its flips",
                start);
  }
  size_t w = 0, h = 0;
  if (!axis(tok[0], 'Y') || !axis(tok[2], 'X') ||
      !ParseWholeDecimal(tok[1], max_pixels, &h) ||
      !ParseWholeDecimal(tok[3], max_pixels, &w) || w == 0 || h == 0) {
    return Fail(name,
                "bad Radiance resolution line '" + std::string(text) +
                    "' (\"-Y h +X w\", whole decimal sizes from 1 to " +
                    std::to_string(max_pixels) + ")",
                start);
  }
  if (w > max_pixels / h) return host::Fail(name, TooLarge(w, h, max_pixels));
  // Every scanline takes 4 bytes or more: a header alone, claiming a large
  // image, is refused before its pixels are allocated.
  if ((size - at) / 4 < h) {
    return Fail(name,
                "truncated Radiance pixels (" + std::to_string(h) +
                    " scanlines in " + std::to_string(size - at) + " bytes)",
                size);
  }
  const bool bottom_up = tok[0][0] == '+';
  const bool right_to_left = tok[2][0] == '-';

  ImageResult r;
  r.image.width = static_cast<int>(w);
  r.image.height = static_cast<int>(h);
  r.image.channels = 3;
  r.image.pixels.resize(w * h * 3);
  std::vector<unsigned char> rgbe(w * 4);
  for (size_t y = 0; y < h; ++y) {
    const std::string cause = ReadScanline(data, size, &at, w, y, rgbe.data());
    if (!cause.empty()) return Fail(name, cause, at);
    float *row = r.image.pixels.data() + (bottom_up ? h - 1 - y : y) * w * 3;
    for (size_t x = 0; x < w; ++x) {
      const unsigned char *px = rgbe.data() + x * 4;
      float *dst = row + (right_to_left ? w - 1 - x : x) * 3;
      if (px[3] == 0) {
        dst[0] = dst[1] = dst[2] = 0.0f;
        continue;
      }
      // The middle of the mantissa's step, as the format's own code reads
      // it, so that write-read-write gives the same bytes; but 0 stays 0, as
      // black and the negatives written as 0 must.
      const double unit = std::ldexp(1.0, px[3] - 136) / exposure;
      for (int c = 0; c < 3; ++c) {
        dst[c] = px[c] == 0 ? 0.0f : static_cast<float>((px[c] + 0.5) * unit);
      }
    }
  }
  r.ok = true;
  return r;
}

float LargestRgbeValue() { return static_cast<float>(std::ldexp(255.5, 119)); }

void EncodeRadianceHdr(const Image &image, std::vector<unsigned char> *out) {
  const size_t w = static_cast<size_t>(image.width);
  const size_t h = static_cast<size_t>(image.height);
  const size_t stride = static_cast<size_t>(image.channels);
  const std::string header = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " +
                             std::to_string(h) + " +X " + std::to_string(w) +
                             "\n";
  out->assign(header.begin(), header.end());
  std::vector<unsigned char> rgbe(w * 4);
  for (size_t y = 0; y < h; ++y) {
    for (size_t x = 0; x < w; ++x) {
      const float *px = image.pixels.data() + (y * w + x) * stride;
      double v[3];
      for (int c = 0; c < 3; ++c) {
        // No sign and no NaN in RGBE; +inf as the largest value.
        v[c] = px[c] > 0.0f ? static_cast<double>(px[c]) : 0.0;
      }
      unsigned char *dst = rgbe.data() + x * 4;
      const double top = std::max({v[0], v[1], v[2]});
      int e = 0;
      (void)std::frexp(std::isinf(top) ? 1.0 : top, &e);
      if (std::isinf(top)) e = 128;
      if (top == 0.0 || e < -127) {
        dst[0] = dst[1] = dst[2] = dst[3] = 0;
        continue;
      }
      // 2^127 and above take the highest exponent, their mantissas capped.
      e = std::min(e, 127);
      for (int c = 0; c < 3; ++c) {
        // A power-of-two scale, exact: the mantissa is the value's floor.
        const double m = std::floor(std::ldexp(v[c], 8 - e));
        dst[c] = static_cast<unsigned char>(std::min(m, 255.0));
      }
      dst[3] = static_cast<unsigned char>(e + 128);
    }
    if (!RunLengthWidth(w)) {
      // Flat: a pixel starting 1,1,1 would read as a repeat, but the largest
      // mantissa written is at least 128.
      out->insert(out->end(), rgbe.begin(), rgbe.end());
      continue;
    }
    out->push_back(2);
    out->push_back(2);
    out->push_back(static_cast<unsigned char>(w >> 8));
    out->push_back(static_cast<unsigned char>(w & 0xff));
    for (size_t c = 0; c < 4; ++c) {
      auto at = [&](size_t x) { return rgbe[x * 4 + c]; };
      for (size_t x = 0; x < w;) {
        size_t run = 1;
        while (x + run < w && run < 127 && at(x + run) == at(x)) ++run;
        if (run >= 3) {
          out->push_back(static_cast<unsigned char>(128 + run));
          out->push_back(at(x));
          x += run;
          continue;
        }
        // Literal bytes up to the next run of three, at most 128.
        const size_t from = x;
        while (x < w && x - from < 128 &&
               !(x + 2 < w && at(x) == at(x + 1) && at(x) == at(x + 2))) {
          ++x;
        }
        out->push_back(static_cast<unsigned char>(x - from));
        for (size_t i = from; i < x; ++i) out->push_back(at(i));
      }
    }
  }
}

}  // namespace mirel::host
