#include "radiance_hdr.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "decimal.h"
#include "image_codecs.h"

namespace mirel::host {
namespace {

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

namespace {

// The most bytes a scanline of `w` pixels takes: per-channel runs of
// literals (a count byte per 128) after a 4-byte start; flat pixels take 4.
uint64_t MostScanlineBytes(size_t w) {
  return 4 + 4 * (uint64_t{w} + (w + 127) / 128);
}

// Scanlines are decoded from views of this many bytes, or a scanline's
// most if more.
constexpr uint64_t kViewBytes = uint64_t{1} << 20;

// Scanlines in file order from a view of the source that moves on with
// them: a view always holds the next scanline whole, unless the file ends.
class HdrReader final : public RowDecoder {
 public:
  HdrReader(ByteSource *source, std::string name, uint64_t at, size_t w,
            size_t h, bool right_to_left, double exposure)
      : source_(source),
        name_(std::move(name)),
        at_(at),
        right_to_left_(right_to_left) {
    info_.width = static_cast<int>(w);
    info_.height = static_cast<int>(h);
    info_.channels = 3;
    // The middle of the mantissa's step, as the format's own code reads
    // it, so that write-read-write gives the same bytes; but 0 stays 0, as
    // black and the negatives written as 0 must.
    for (int e = 1; e < 256; ++e)
      unit_[e] = std::ldexp(1.0, e - 136) / exposure;
  }

  // Rows in order from the top; `y` is where the last band ended.
  std::string Read(int y, int rows, float *pixels) override {
    const size_t w = static_cast<size_t>(info_.width);
    const uint64_t most = MostScanlineBytes(w);
    // Sized at the first row, not at Open: what a header says is held to
    // the pixels only once they are read.
    rgbe_.resize(w * 4);
    for (int r = 0; r < rows; ++r) {
      if (view_.size() - used_ < most &&
          view_start_ + view_.size() < source_->size()) {
        std::string error;
        view_start_ = at_;
        used_ = 0;
        const uint64_t left = source_->size() - at_;
        view_ = source_->View(
            at_,
            static_cast<size_t>(std::min(left, std::max(most, kViewBytes))),
            &error);
        if (view_.data() == nullptr) return error;
      }
      size_t p = used_;
      const std::string cause = ReadScanline(
          view_.data(), view_.size(), &p, w,
          static_cast<size_t>(y) + static_cast<size_t>(r), rgbe_.data());
      if (!cause.empty()) {
        return name_ + ": " + cause + " at byte " +
               std::to_string(view_start_ + p);
      }
      at_ += p - used_;
      used_ = p;
      Convert(pixels + static_cast<size_t>(r) * w * 3);
    }
    return {};
  }

 private:
  void Convert(float *row) const {
    const size_t w = static_cast<size_t>(info_.width);
    for (size_t x = 0; x < w; ++x) {
      const unsigned char *px = rgbe_.data() + x * 4;
      float *dst = row + (right_to_left_ ? w - 1 - x : x) * 3;
      const double unit = unit_[px[3]];
      for (int c = 0; c < 3; ++c) {
        dst[c] = px[c] == 0 || px[3] == 0
                     ? 0.0f
                     : static_cast<float>((px[c] + 0.5) * unit);
      }
    }
  }

  ByteSource *source_;
  std::string name_;
  uint64_t at_;  // the next scanline
  bool right_to_left_;
  double unit_[256] = {};
  std::vector<unsigned char> rgbe_;
  ByteView view_;
  uint64_t view_start_ = 0;
  size_t used_ = 0;  // of the view, up to at_
};

}  // namespace

bool LooksLikeRadianceHdr(const unsigned char *data, size_t size) {
  return size >= 2 && data[0] == '#' && data[1] == '?';
}

DecoderResult OpenRadianceHdr(ByteSource *source, const std::string &name,
                              const DecodeLimits &limits, std::string *error) {
  auto fail = [&](const std::string &cause, uint64_t at) {
    *error = name + ": " + cause + " at byte " + std::to_string(at);
    return nullptr;
  };
  SequentialReader in(source, 4096);
  const uint64_t size = source->size();
  // The next line without its LF, or false at the end of the bytes. A
  // line longer than any header needs is cut there and read as text.
  auto line = [&](std::string *out, uint64_t *start) {
    *start = in.position();
    out->clear();
    for (int c; (c = in.Get()) != '\n';) {
      if (c == -1) return false;
      if (out->size() < 4096) out->push_back(static_cast<char>(c));
    }
    return true;
  };
  {
    unsigned char magic[2] = {};
    if (source->ReadAt(0, magic, 2, error) != 2 ||
        !LooksLikeRadianceHdr(magic, 2)) {
      return error->empty() ? fail("not a Radiance magic", 0) : nullptr;
    }
  }
  std::string text;
  uint64_t start = 0;
  double exposure = 1.0;
  bool first = true;
  for (;;) {
    if (!line(&text, &start)) {
      if (!in.error().empty()) {
        *error = in.error();
        return nullptr;
      }
      return fail("truncated Radiance header", size);
    }
    if (!text.empty() && text.back() == '\r') {
      return fail("Radiance header line ends in CR LF (LF alone)",
                  start + text.size() - 1);
    }
    if (first) {
      first = false;
      continue;  // "#?" and the program's name
    }
    if (text.empty()) break;
    const std::string_view view(text);
    if (view.rfind("FORMAT=", 0) == 0) {
      const std::string_view format = Trim(view.substr(7));
      if (format == "32-bit_rle_xyze") {
        return fail(
            "XYZE pixels (FORMAT=32-bit_rle_xyze) are not read; "
            "convert the file to RGBE",
            start);
      }
      if (format != "32-bit_rle_rgbe") {
        return fail("unknown Radiance FORMAT '" + std::string(format) + "'",
                    start);
      }
    } else if (view.rfind("EXPOSURE=", 0) == 0) {
      const std::string_view value = Trim(view.substr(9));
      double v = 0;
      if (!ParseDecimalFloat(value, &v) || !(v > 0.0) ||
          !std::isfinite(exposure * v) || !(exposure * v > 0.0)) {
        return fail("bad EXPOSURE '" + std::string(value) +
                        "' (a positive decimal number)",
                    start);
      }
      exposure *= v;
    }
  }

  // The resolution: "-Y h +X w" is top row first, left to right.
  if (!line(&text, &start)) {
    return fail("truncated Radiance resolution line", size);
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
    return fail("Radiance orientation '" + text +
                    "' (columns first) is not read; only \"-Y h +X w\" and "
                    "its flips",
                start);
  }
  // Each size fits an int, as every image's does here.
  const size_t most = std::min<size_t>(limits.max_pixels, INT_MAX);
  size_t w = 0, h = 0;
  if (!axis(tok[0], 'Y') || !axis(tok[2], 'X') ||
      !ParseWholeDecimal(tok[1], most, &h) ||
      !ParseWholeDecimal(tok[3], most, &w) || w == 0 || h == 0) {
    return fail("bad Radiance resolution line '" + text +
                    "' (\"-Y h +X w\", whole decimal sizes from 1 to " +
                    std::to_string(most) + ")",
                start);
  }
  if (w > limits.max_pixels / h) {
    *error = name + ": " + TooLarge(w, h, limits.max_pixels);
    return nullptr;
  }
  const uint64_t at = in.position();
  // Every scanline takes 4 bytes or more: a header alone, claiming a large
  // image, is refused before its pixels are allocated.
  if ((size - at) / 4 < h) {
    return fail("truncated Radiance pixels (" + std::to_string(h) +
                    " scanlines in " + std::to_string(size - at) + " bytes)",
                size);
  }
  const bool bottom_up = tok[0][0] == '+';
  const bool right_to_left = tok[2][0] == '-';
  auto reader = std::make_unique<HdrReader>(source, name, at, w, h,
                                            right_to_left, exposure);
  if (!bottom_up) return reader;
  // The bottom row comes first: the rows are all read, then handed out.
  if (w > limits.max_whole_pixels / h) {
    *error = name + ": " + TooLarge(w, h, limits.max_whole_pixels) +
             " for an image stored bottom row first, which is read whole";
    return nullptr;
  }
  ImageResult whole = ReadAllRows(std::move(reader), {});
  if (!whole.ok) {
    *error = whole.error;
    return nullptr;
  }
  std::vector<float> &px = whole.image.pixels;
  const size_t row = w * 3;
  for (size_t top = 0, bottom = h - 1; top < bottom; ++top, --bottom) {
    std::swap_ranges(px.begin() + static_cast<std::ptrdiff_t>(top * row),
                     px.begin() + static_cast<std::ptrdiff_t>((top + 1) * row),
                     px.begin() + static_cast<std::ptrdiff_t>(bottom * row));
  }
  return std::make_unique<WholeImageDecoder>(std::move(whole));
}

ImageResult DecodeRadianceHdr(const unsigned char *data, size_t size,
                              const std::string &name, size_t max_pixels) {
  MemorySource source(data, size);
  std::string error;
  return ReadAllRows(
      OpenRadianceHdr(&source, name, {max_pixels, max_pixels}, &error), error);
}

float LargestRgbeValue() { return static_cast<float>(std::ldexp(255.5, 119)); }

namespace {

// Appends `rows` scanlines of `w` pixels, `stride` floats each.
void EncodeScanlines(const float *pixels, size_t w, size_t rows, size_t stride,
                     std::vector<unsigned char> *out) {
  std::vector<unsigned char> rgbe(w * 4);
  for (size_t y = 0; y < rows; ++y) {
    for (size_t x = 0; x < w; ++x) {
      const float *px = pixels + (y * w + x) * stride;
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

// Scanlines are encoded band by band on many threads at once, and only
// written in order: nothing in one depends on another.
class HdrWriter final : public RowEncoder {
 public:
  HdrWriter(int width, int height, int channels, ByteSink *sink)
      : width_(static_cast<size_t>(width)),
        channels_(static_cast<size_t>(channels)),
        sink_(sink),
        header_("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " +
                std::to_string(height) + " +X " + std::to_string(width) +
                "\n") {}

  void Prepare(int, int rows, const float *pixels,
               std::vector<unsigned char> *out) override {
    out->clear();
    EncodeScanlines(pixels, width_, static_cast<size_t>(rows), channels_, out);
  }

  std::string Write(int y, int, const float *,
                    const std::vector<unsigned char> &prepared) override {
    if (y == 0) {
      std::string error = sink_->Write(header_.data(), header_.size());
      if (!error.empty()) return error;
    }
    return sink_->Write(prepared.data(), prepared.size());
  }

  std::string Finish() override { return {}; }

 private:
  size_t width_;
  size_t channels_;
  ByteSink *sink_;
  std::string header_;
};

}  // namespace

std::unique_ptr<RowEncoder> RadianceHdrEncoder(int width, int height,
                                               int channels, ByteSink *sink,
                                               const std::string &) {
  return std::make_unique<HdrWriter>(width, height, channels, sink);
}

void EncodeRadianceHdr(const Image &image, std::vector<unsigned char> *out) {
  out->clear();
  MemorySink sink(out);
  HdrWriter writer(image.width, image.height, image.channels, &sink);
  (void)WriteAllRows(&writer, image);
}

}  // namespace mirel::host
