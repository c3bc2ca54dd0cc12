/*
 * Reads and writes PFM float images a band of rows at a time, turning between the picture's
 * top-first rows and the file's bottom-first ones. OpenPfm checks the header and the file's exact
 * length before it makes a reader, so the reader can work out any row's offset by arithmetic
 * alone. Writing goes through Prepare, which lays out a band's bytes, then Write, which places
 * them, then Finish, which adds the header. DecodePfm and EncodePfm run the same two classes over
 * memory for a whole image.
 */
#include "pfm.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "decimal.h"
#include "image_codecs.h"

namespace mirel::host {

namespace {

// CR is left out on purpose of the set: OpenPfm tests for it separately, to give it an error of
// its own.
bool IsSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f';
}

std::string At(const std::string &cause, uint64_t at) {
  return cause + " at byte " + std::to_string(at);
}

// Rows are mapped this much at a time, so that even a whole read never has
// the file in memory at once.
constexpr uint64_t kMapBytes = uint64_t{1} << 23;

// A PFM's rows, straight from the file: the rows of a band are contiguous
// there (bottom row first), so any band can be read by any thread.
class PfmReader final : public RowDecoder {
 public:
  PfmReader(ByteSource *source, uint64_t data, bool grey, bool little, size_t w,
            size_t h)
      : source_(source),
        data_(data),
        in_channels_(grey ? 1 : 3),
        little_(little) {
    info_.width = static_cast<int>(w);
    info_.height = static_cast<int>(h);
    info_.channels = 3;
  }
  bool concurrent() const override { return true; }

  std::string Read(int y, int rows, float *pixels) override {
    const size_t w = static_cast<size_t>(info_.width);
    const uint64_t row_bytes = uint64_t{w} * in_channels_ * 4;
    // At least one row, however wide. An RGB row 1000 pixels wide is 12000 bytes, so 8388608 /
    // 12000 gives 699 rows a map. The width is never 0 here, as OpenPfm refuses that.
    const int per_map =
        static_cast<int>(std::max<uint64_t>(1, kMapBytes / row_bytes));
    for (int done = 0; done < rows;) {
      const int n = std::min(per_map, rows - done);
      const int top = y + done;
      // File rows run from the bottom: the band's last row comes first.
      const uint64_t first = static_cast<uint64_t>(info_.height - top - n);
      std::string error;
      const ByteView view = source_->View(
          data_ + first * row_bytes,
          static_cast<size_t>(row_bytes * static_cast<unsigned>(n)), &error);
      if (view.data() == nullptr) return error;
      for (int r = 0; r < n; ++r) {
        // The view is bottom first as well, so picture row r of this map lies n - 1 - r rows into
        // it.
        const unsigned char *p =
            view.data() +
            static_cast<size_t>(row_bytes) * static_cast<size_t>(n - 1 - r);
        float *dst = pixels + static_cast<size_t>(done + r) * w * 3;
        Row(p, w, dst);
      }
      done += n;
    }
    return {};
  }

 private:
  // Turns one file row into three floats a pixel. Samples are moved as bits, never as float
  // arithmetic, so NaNs and infinities come through unchanged.
  void Row(const unsigned char *p, size_t w, float *dst) const {
    if (in_channels_ == 3 && little_) {
      std::memcpy(dst, p, w * 12);  // little-endian floats, as ours are
      return;
    }
    for (size_t x = 0; x < w; ++x) {
      for (size_t c = 0; c < in_channels_; ++c, p += 4) {
        // Built by shifts, so the result is the same whatever the host's byte order: little-endian
        // bytes 00 00 80 3f give 0x3f800000, which is 1.0.
        const uint32_t bits =
            little_ ? (uint32_t{p[0]} | uint32_t{p[1]} << 8 |
                       uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24)
                    : (uint32_t{p[3]} | uint32_t{p[2]} << 8 |
                       uint32_t{p[1]} << 16 | uint32_t{p[0]} << 24);
        std::memcpy(dst + x * 3 + c, &bits, 4);
      }
      if (in_channels_ == 1) dst[x * 3 + 1] = dst[x * 3 + 2] = dst[x * 3];
    }
  }

  // Not owned: it must outlive the reader.
  ByteSource *source_;
  uint64_t data_;  // where the pixels start
  size_t in_channels_;
  bool little_;
};

static_assert(sizeof(float) == 4, "PFM samples are 32-bit floats");

bool HostIsLittleEndian() {
  const uint32_t one = 1;
  unsigned char first;
  std::memcpy(&first, &one, 1);
  return first == 1;
}

class PfmWriter final : public RowEncoder {
 public:
  // The header is built here, before any row, because Write needs its length to place rows: for
  // 640 by 480 it is 16 bytes. The negative scale declares the little-endian samples Prepare
  // makes.
  PfmWriter(int width, int height, int channels, ByteSink *sink)
      : width_(static_cast<size_t>(width)),
        height_(height),
        channels_(static_cast<size_t>(channels)),
        sink_(sink),
        header_("PF\n" + std::to_string(width) + " " + std::to_string(height) +
                "\n-1.0\n") {}

  // The band's rows as the file has them: little-endian RGB, bottom first.
  void Prepare(int, int rows, const float *pixels,
               std::vector<unsigned char> *out) override {
    const size_t row_bytes = width_ * 12;
    out->resize(row_bytes * static_cast<size_t>(rows));
    static const bool little = HostIsLittleEndian();
    for (int r = 0; r < rows; ++r) {
      const float *src = pixels + static_cast<size_t>(r) * width_ * channels_;
      // Only the band is flipped here; the order of the bands among themselves is left to Write
      // and Finish.
      unsigned char *dst =
          out->data() + row_bytes * static_cast<size_t>(rows - 1 - r);
      if (little && channels_ == 3) {
        std::memcpy(dst, src, row_bytes);
        continue;
      }
      for (size_t x = 0; x < width_; ++x) {
        for (size_t c = 0; c < 3; ++c, dst += 4) {
          uint32_t bits;
          // Stepping by channels_ but copying three samples is what drops alpha: with four
          // channels, pixel 2 starts at float 8 and float 11 is skipped.
          std::memcpy(&bits, src + x * channels_ + c, sizeof bits);
          if (little) {
            std::memcpy(dst, &bits, 4);
          } else {
            for (int b = 0; b < 4; ++b) {
              dst[b] = static_cast<unsigned char>(bits >> (8 * b));
            }
          }
        }
      }
    }
  }

  // On a seekable sink each band goes straight to its own offset, so the order of calls does not
  // matter. Otherwise bands must come top to bottom, since Finish relies on held_ being in that
  // order, and the whole picture stays in memory until then.
  std::string Write(int y, int rows, const float *,
                    const std::vector<unsigned char> &prepared) override {
    if (!sink_->seekable()) {
      // A FIFO takes the bottom row first, which comes last: hold the rows.
      held_.push_back(prepared);
      return {};
    }
    // File rows below this band: with height 10, y 0 and 4 rows it is 6, so the top band ends the
    // file.
    const uint64_t first = static_cast<uint64_t>(height_ - y - rows);
    std::string error =
        sink_->Seek(header_.size() + first * uint64_t{width_} * 12);
    return error.empty() ? sink_->Write(prepared.data(), prepared.size())
                         : error;
  }

  std::string Finish() override {
    if (sink_->seekable()) {
      std::string error = sink_->Seek(0);
      return error.empty() ? sink_->Write(header_.data(), header_.size())
                           : error;
    }
    // A stream cannot go back, so the header leads. The bands follow last to first; each is
    // already bottom first inside, so the rows come out in file order. The first error stops the
    // loop.
    std::string error = sink_->Write(header_.data(), header_.size());
    for (auto band = held_.rbegin(); band != held_.rend() && error.empty();
         ++band) {
      error = sink_->Write(band->data(), band->size());
    }
    return error;
  }

 private:
  size_t width_;
  int height_;
  size_t channels_;
  ByteSink *sink_;
  std::string header_;
  std::vector<std::vector<unsigned char>> held_;
};

}  // namespace

bool LooksLikePfm(const unsigned char *data, size_t size) {
  return size >= 2 && data[0] == 'P' && (data[1] == 'F' || data[1] == 'f');
}

// On failure returns null with `*error` set. On success the reader keeps `source`, which must
// outlive it.
DecoderResult OpenPfm(ByteSource *source, const std::string &name,
                      const DecodeLimits &limits, std::string *error) {
  auto fail = [&](const std::string &cause) {
    *error = name + ": " + cause;
    return nullptr;
  };
  SequentialReader in(source, 256);
  const int m0 = in.Get();
  const int m1 = in.Get();
  if (m0 != 'P' || (m1 != 'F' && m1 != 'f')) {
    return fail(At("not a PFM magic", 0));
  }
  // Three numbers, each after white space; the scale ends the header.
  std::string fields[3];
  uint64_t starts[3] = {};
  static const char *const kWhat[3] = {"width", "height", "scale"};
  int c = in.Get();
  for (int f = 0; f < 3; ++f) {
    // The offset of `c` itself, since position() is already one past it. If it has not moved after
    // the loop below, no white space was skipped.
    const uint64_t gap = in.position() - 1;
    while (c != -1 && (IsSpace(c) || c == '\r')) {
      if (c == '\r') {
        return fail(At("PFM header has a CR (lines end in LF alone)",
                       in.position() - 1));
      }
      c = in.Get();
    }
    if (c == -1) return fail(At("truncated PFM header", in.position()));
    if (in.position() - 1 == gap) {
      return fail(
          At(f == 0 ? "PFM magic not followed by white space"
                    : std::string("no white space before the PFM ") + kWhat[f],
             gap));
    }
    starts[f] = in.position() - 1;
    // The cap of 40 bounds what is kept of a field with no end. An overlong width or height is
    // then reported as missing white space before the next field, and an overlong scale by the
    // check after the loop.
    while (c != -1 && !IsSpace(c) && c != '\r' && fields[f].size() < 40) {
      fields[f] += static_cast<char>(c);
      c = in.Get();
    }
    if (c == -1) return fail(At("truncated PFM header", in.position()));
  }
  if (c == '\r') {
    return fail(
        At("PFM header has a CR (lines end in LF alone)", in.position() - 1));
  }
  if (!IsSpace(c)) return fail(At("PFM scale too long", in.position() - 1));
  if (!in.error().empty()) return fail(in.error());
  // The single white-space character that ends the header.
  const uint64_t at = in.position();

  // Each size fits an int, as every image's does here.
  const size_t most = std::min<size_t>(limits.max_pixels, INT_MAX);
  size_t w = 0, h = 0;
  double scale = 0;
  if (!ParseWholeDecimal(fields[0], most, &w) || w == 0) {
    return fail(At("bad PFM width '" + fields[0] +
                       "' (a whole decimal number from 1 to " +
                       std::to_string(most) + ")",
                   starts[0]));
  }
  if (!ParseWholeDecimal(fields[1], most, &h) || h == 0) {
    return fail(At("bad PFM height '" + fields[1] +
                       "' (a whole decimal number from 1 to " +
                       std::to_string(most) + ")",
                   starts[1]));
  }
  if (!ParseDecimalFloat(fields[2], &scale) || scale == 0.0) {
    return fail(
        At("bad PFM scale '" + fields[2] + "' (a decimal number, not 0)",
           starts[2]));
  }
  // Dividing avoids overflow in w * h. With a limit of 100 and h 7 the quotient is 14: a width of
  // 14 passes (98 pixels) and 15 fails (105).
  if (w > limits.max_pixels / h) {
    return fail(TooLarge(w, h, limits.max_pixels));
  }
  const bool grey = m1 == 'f';
  const uint64_t row_bytes = uint64_t{w} * (grey ? 1 : 3) * 4;
  const uint64_t size = source->size();
  const uint64_t left = size - at;
  // Whole rows are counted by division, so once this passes, row_bytes * h is at most `left` and
  // cannot overflow below. A 2 by 2 RGB file needs 48 bytes: 47 left is one whole row, so
  // truncated, and 49 is refused as trailing data.
  if (left / row_bytes < h) {
    return fail(At("truncated PFM pixels (" + std::to_string(row_bytes * h) +
                       " bytes from byte " + std::to_string(at) + ")",
                   size));
  }
  if (left > row_bytes * h) {
    return fail(At("data after the PFM pixels", at + row_bytes * h));
  }
  // Only the scale's sign is used, as the byte order; its size is not applied to the samples.
  return std::make_unique<PfmReader>(source, at, grey, scale < 0, w, h);
}

// The name goes unused, as the writer's errors are all the sink's own.
std::unique_ptr<RowEncoder> PfmEncoder(int width, int height, int channels,
                                       ByteSink *sink, const std::string &) {
  return std::make_unique<PfmWriter>(width, height, channels, sink);
}

ImageResult DecodePfm(const unsigned char *data, size_t size,
                      const std::string &name, size_t max_pixels) {
  // Local, and the reader points to it, so every row has to be read before this returns.
  MemorySource source(data, size);
  std::string error;
  return ReadAllRows(OpenPfm(&source, name, {max_pixels, max_pixels}, &error),
                     error);
}

void EncodePfm(const Image &image, std::vector<unsigned char> *out) {
  out->clear();
  MemorySink sink(out);
  PfmWriter encoder(image.width, image.height, image.channels, &sink);
  (void)WriteAllRows(&encoder, image);
}

}  // namespace mirel::host
