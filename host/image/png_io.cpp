#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "image_codecs.h"

namespace mirel::host {
namespace {

using Context = std::unique_ptr<spng_ctx, void (*)(spng_ctx *)>;

// Ancillary chunks are kept in memory: bounded so that a file cannot ask
// for more than a few times its image's worth.
constexpr size_t kMaxChunkBytes = size_t{1} << 24;
constexpr size_t kMaxChunkCacheBytes = size_t{1} << 26;

std::string Corrupt(int err) {
  return std::string("truncated or corrupt PNG (libspng: ") +
         spng_strerror(err) + ")";
}

bool Near(double a, double b) { return std::fabs(a - b) < 0.01; }

bool SrgbPrimaries(const spng_chrm &c) {
  return Near(c.white_point_x, 0.3127) && Near(c.white_point_y, 0.3290) &&
         Near(c.red_x, 0.64) && Near(c.red_y, 0.33) && Near(c.green_x, 0.30) &&
         Near(c.green_y, 0.60) && Near(c.blue_x, 0.15) && Near(c.blue_y, 0.06);
}

// Rows as libspng gives them, a row at a time for a plain file; an
// interlaced one fills the picture pass by pass, so it is decoded whole.
class PngDecoder final : public RowDecoder {
 public:
  PngDecoder(ByteSource *source, std::string name)
      : reader_(source), name_(std::move(name)) {}

  // Returns an error naming the file, empty when the rows can be read.
  std::string Open(const DecodeLimits &limits) {
    if (!ctx_) return Say("out of memory");
    spng_set_chunk_limits(ctx_.get(), kMaxChunkBytes, kMaxChunkCacheBytes);
    int err = spng_set_png_stream(ctx_.get(), ReadFn, this);
    spng_ihdr ihdr{};
    if (err == 0) err = spng_get_ihdr(ctx_.get(), &ihdr);
    if (err != 0) return Failed(err);
    const uint64_t pixels = uint64_t{ihdr.width} * ihdr.height;
    if (pixels > limits.max_pixels) {
      return Say(TooLarge(ihdr.width, ihdr.height, limits.max_pixels));
    }
    const bool interlaced = ihdr.interlace_method != 0;
    if (interlaced && pixels > limits.max_whole_pixels) {
      return Say(TooLarge(ihdr.width, ihdr.height, limits.max_whole_pixels));
    }
    sixteen_ = ihdr.bit_depth == 16;
    // Alpha is not read: a shade call takes its alpha from the command line.
    const int fmt = sixteen_ ? SPNG_FMT_RGBA16 : SPNG_FMT_RGB8;
    size_t bytes = 0;
    err = spng_decoded_image_size(ctx_.get(), fmt, &bytes);
    if (err != 0) return Failed(err);
    width_ = ihdr.width;
    row_bytes_ = bytes / ihdr.height;

    // How the stored values become linear light. An sRGB chunk wins; else a
    // stated gamma; else sRGB, which is what an unlabelled file means. The
    // chunks that say so come before the pixels, so they are known now.
    uint8_t intent = 0;
    double gamma = 0.0;
    // The first to read the chunks before the pixels: its failure is the
    // file's.
    err = spng_get_srgb(ctx_.get(), &intent);
    if (err != 0 && err != SPNG_ECHUNKAVAIL) return Failed(err);
    const bool srgb = err == 0;
    const bool gama = !srgb && spng_get_gama(ctx_.get(), &gamma) == 0 &&
                      gamma > 0.0 && std::isfinite(gamma);
    spng_iccp iccp{};
    const bool has_iccp = spng_get_iccp(ctx_.get(), &iccp) == 0;
    if (has_iccp) {
      info_.icc_profile.assign(iccp.profile, iccp.profile + iccp.profile_len);
    }
    // Only an eXIf before the image data is known here, before the rows.
    spng_exif exif{};
    if (spng_get_exif(ctx_.get(), &exif) == 0) {
      info_.exif.assign(exif.data, exif.data + exif.length);
    }
    if (!srgb && has_iccp) {
      info_.warnings.push_back(
          name_ + ": its colour profile (iCCP \"" + iccp.profile_name +
          "\") is not applied; read as " +
          (gama ? "gamma " + std::to_string(gamma) + " (gAMA)" : "sRGB"));
    }
    spng_chrm chrm{};
    if (!srgb && spng_get_chrm(ctx_.get(), &chrm) == 0 &&
        !SrgbPrimaries(chrm)) {
      info_.warnings.push_back(
          name_ +
          ": its primaries (cHRM) are not sRGB's and are not converted; "
          "read as sRGB primaries");
    }
    auto to_linear = [&](double v) {
      return gama ? static_cast<float>(std::pow(v, 1.0 / gamma))
                  : SrgbToLinear(static_cast<float>(v));
    };
    lut_.resize(sixteen_ ? 65536 : 256);
    const double top = sixteen_ ? 65535.0 : 255.0;
    for (size_t i = 0; i < lut_.size(); ++i) {
      lut_[i] = to_linear(static_cast<double>(i) / top);
    }

    info_.width = static_cast<int>(ihdr.width);
    info_.height = static_cast<int>(ihdr.height);
    info_.channels = 3;
    spng_trns trns{};
    info_.had_alpha = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                      ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ||
                      spng_get_trns(ctx_.get(), &trns) == 0;
    info_.grey = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE ||
                 ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
    info_.whole = interlaced;
    if (interlaced) {
      whole_.resize(bytes);
      err = spng_decode_image(ctx_.get(), whole_.data(), whole_.size(), fmt, 0);
      if (err == 0) err = ReadToEnd();
      if (err != 0) return Failed(err);
      ctx_.reset();
      return {};
    }
    err =
        spng_decode_image(ctx_.get(), nullptr, 0, fmt, SPNG_DECODE_PROGRESSIVE);
    if (err != 0) return Failed(err);
    row_.resize(row_bytes_);
    return {};
  }

  bool concurrent() const override { return info_.whole; }

  std::string Read(int y, int rows, float *pixels) override {
    const size_t row_floats = size_t{width_} * 3;
    for (int i = 0; i < rows; ++i) {
      const unsigned char *bytes;
      if (info_.whole) {
        bytes = whole_.data() + static_cast<size_t>(y + i) * row_bytes_;
      } else {
        if (y + i != next_row_) return Say("rows read out of order");
        const int err = spng_decode_row(ctx_.get(), row_.data(), row_.size());
        // SPNG_EOI comes with the last row, which it has decoded; the file
        // is whole only once the rest of it reads.
        const bool last = err == SPNG_EOI && next_row_ == info_.height - 1;
        if (err != 0 && !last) return Failed(err);
        if (last) {
          const int end = ReadToEnd();
          if (end != 0) return Failed(end);
        }
        ++next_row_;
        bytes = row_.data();
      }
      Convert(bytes, pixels + static_cast<size_t>(i) * row_floats);
    }
    return {};
  }

 private:
  // libspng stops once it has the rows: the last IDAT's CRC and the chunks
  // after it, to IEND, are read only when asked for.
  int ReadToEnd() { return spng_decode_chunks(ctx_.get()); }

  static int ReadFn(spng_ctx *, void *user, void *dst, size_t n) {
    auto *self = static_cast<PngDecoder *>(user);
    if (self->reader_.Read(dst, n) == n) return 0;
    return self->reader_.error().empty() ? SPNG_IO_EOF : SPNG_IO_ERROR;
  }

  void Convert(const unsigned char *bytes, float *out) const {
    if (sixteen_) {
      for (size_t x = 0; x < width_; ++x) {
        for (size_t c = 0; c < 3; ++c) {
          uint16_t v;
          std::memcpy(&v, &bytes[(x * 4 + c) * 2], sizeof v);
          out[x * 3 + c] = lut_[v];
        }
      }
    } else {
      for (size_t i = 0; i < size_t{width_} * 3; ++i) out[i] = lut_[bytes[i]];
    }
  }

  std::string Say(const std::string &cause) const {
    return name_ + ": " + cause;
  }
  // A failed read of the source is its own error, which names the file.
  std::string Failed(int err) const {
    return reader_.error().empty() ? Say(Corrupt(err)) : reader_.error();
  }

  SequentialReader reader_;
  std::string name_;
  Context ctx_{spng_ctx_new(0), spng_ctx_free};
  bool sixteen_ = false;
  size_t width_ = 0, row_bytes_ = 0;
  int next_row_ = 0;
  std::vector<float> lut_;
  std::vector<unsigned char> row_;    // the row being decoded
  std::vector<unsigned char> whole_;  // an interlaced file's every row
};

unsigned char Quantise(float v) {
  if (!(v > 0.0f)) return 0;  // NaN too
  if (v >= 1.0f) return 255;
  return static_cast<unsigned char>(std::lround(v * 255.0f));
}

// What rows a deflated segment takes: enough for a quarter of a MiB.
constexpr size_t kSegmentBytes = size_t{1} << 18;

int Paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// Row `x` filtered as `filter` (1 to 4) says against `prev` (null for
// none: zeros) into `out`.
void Filter(int filter, const unsigned char *x, const unsigned char *prev,
            size_t n, size_t bpp, unsigned char *out) {
  for (size_t i = 0; i < n; ++i) {
    const int a = i >= bpp ? x[i - bpp] : 0;
    const int b = prev != nullptr ? prev[i] : 0;
    const int c = prev != nullptr && i >= bpp ? prev[i - bpp] : 0;
    int predicted = 0;
    switch (filter) {
      case 1: predicted = a; break;
      case 2: predicted = b; break;
      case 3: predicted = (a + b) / 2; break;
      default: predicted = Paeth(a, b, c); break;
    }
    out[i] = static_cast<unsigned char>(x[i] - predicted);
  }
}

// The rows of a segment, filtered and deflated by themselves: its first row
// is filtered against nothing but itself (None or Sub), so that a segment
// needs no row of another. Every segment but the last ends with a sync
// flush, on a byte, so they follow one another as one stream.
struct Segment {
  std::vector<unsigned char> deflated;
  uLong adler = 0;  // of the filtered rows
  size_t raw = 0;   // filtered bytes
  std::string error;
};

Segment Deflate(const unsigned char *rows, size_t count, size_t row_bytes,
                size_t bpp, bool last) {
  Segment s;
  const size_t stride = row_bytes + 1;
  std::vector<unsigned char> filtered(count * stride);
  std::vector<unsigned char> trial(row_bytes);
  for (size_t r = 0; r < count; ++r) {
    const unsigned char *x = rows + r * row_bytes;
    const unsigned char *prev = r == 0 ? nullptr : x - row_bytes;
    unsigned char *out = filtered.data() + r * stride;
    // The filter whose bytes, as signed, sum smallest: the usual guess at
    // what deflates best. Unfiltered first.
    std::memcpy(out + 1, x, row_bytes);
    out[0] = 0;
    uint64_t best = 0;
    for (size_t i = 0; i < row_bytes; ++i) {
      best += static_cast<uint64_t>(std::abs(static_cast<signed char>(x[i])));
    }
    for (int f = 1; f <= (prev != nullptr ? 4 : 1); ++f) {
      Filter(f, x, prev, row_bytes, bpp, trial.data());
      uint64_t sum = 0;
      for (size_t i = 0; i < row_bytes && sum < best; ++i) {
        sum +=
            static_cast<uint64_t>(std::abs(static_cast<signed char>(trial[i])));
      }
      if (sum < best) {
        best = sum;
        out[0] = static_cast<unsigned char>(f);
        std::memcpy(out + 1, trial.data(), row_bytes);
      }
    }
  }
  s.raw = filtered.size();
  s.adler = adler32_z(adler32_z(0, nullptr, 0), filtered.data(), s.raw);
  z_stream z{};
  // Raw deflate: the zlib header and check are the whole stream's.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_FILTERED) !=
      Z_OK) {
    s.error = "zlib cannot start";
    return s;
  }
  // Room for the worst case and a sync flush's empty block.
  s.deflated.resize(deflateBound(&z, static_cast<uLong>(s.raw)) + 16);
  z.next_in = filtered.data();
  z.avail_in = static_cast<uInt>(s.raw);
  z.next_out = s.deflated.data();
  z.avail_out = static_cast<uInt>(s.deflated.size());
  const int done = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
  // Out of room, a flush may not be whole.
  if (done != (last ? Z_STREAM_END : Z_OK) || z.avail_in != 0 ||
      z.avail_out == 0) {
    s.error = "zlib could not deflate the rows";
  }
  s.deflated.resize(s.deflated.size() - z.avail_out);
  deflateEnd(&z);
  return s;
}

void Put32(uint32_t v, unsigned char *p) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// 8-bit sRGB, RGB or RGBA, its chunks written here: the rows in segments of
// a fixed number, each filtered and deflated by itself, those that lie
// inside a band by Prepare (on many threads), those a band boundary cuts
// by Write once the rest of their rows come. Which rows make a segment
// depends on the image alone, so the file does not depend on the bands.
class PngRowEncoder final : public RowEncoder {
 public:
  PngRowEncoder(int width, int height, int channels, ByteSink *sink,
                std::string name)
      : width_(static_cast<size_t>(width)),
        height_(height),
        channels_(static_cast<size_t>(channels)),
        // Alpha is written only when the image has it.
        out_channels_(channels == 4 ? 4 : 3),
        row_bytes_(width_ * out_channels_),
        segment_rows_(static_cast<int>(std::max<size_t>(
            1, std::min<size_t>(kSegmentBytes / std::max<size_t>(row_bytes_, 1),
                                static_cast<size_t>(std::max(height, 1)))))),
        sink_(sink),
        name_(std::move(name)) {}

  int chunk_rows() const override { return segment_rows_; }

  void Prepare(int y, int rows, const float *pixels,
               std::vector<unsigned char> *prepared) override {
    // The band's rows as bytes, then each segment inside it deflated, then
    // an index of those, then their count.
    const size_t n = width_ * static_cast<size_t>(rows);
    prepared->resize(n * out_channels_);
    unsigned char *bytes = prepared->data();
    for (size_t i = 0; i < n; ++i) {
      for (size_t c = 0; c < 3; ++c) {
        bytes[i * out_channels_ + c] =
            Quantise(LinearToSrgb(pixels[i * channels_ + c]));
      }
      if (out_channels_ == 4) bytes[i * 4 + 3] = Quantise(pixels[i * 4 + 3]);
    }
    std::vector<Deflated> index;
    for (int first = FirstSegmentFrom(y); first < y + rows;
         first += segment_rows_) {
      const int count = std::min(segment_rows_, height_ - first);
      if (first + count > y + rows) break;
      Segment s = Deflate(
          prepared->data() + static_cast<size_t>(first - y) * row_bytes_,
          static_cast<size_t>(count), row_bytes_, out_channels_,
          first + count == height_);
      if (!s.error.empty()) continue;  // Write deflates it again, and says
      index.push_back(
          {static_cast<uint64_t>(first), s.deflated.size(), s.adler, s.raw});
      prepared->insert(prepared->end(), s.deflated.begin(), s.deflated.end());
    }
    const uint64_t count = index.size();
    const unsigned char *p;
    if (count != 0) {
      p = reinterpret_cast<const unsigned char *>(index.data());
      prepared->insert(prepared->end(), p, p + count * sizeof(Deflated));
    }
    p = reinterpret_cast<const unsigned char *>(&count);
    prepared->insert(prepared->end(), p, p + sizeof count);
  }

  std::string Write(int y, int rows, const float *pixels,
                    const std::vector<unsigned char> &prepared) override {
    if (!error_.empty()) return error_;
    if (y != written_) return Fail("rows written out of order");
    if (y == 0 && !Begin()) return error_;
    const std::vector<unsigned char> *band = &prepared;
    std::vector<unsigned char> own;
    if (prepared.size() < row_bytes_ * static_cast<size_t>(rows)) {
      Prepare(y, rows, pixels, &own);  // Prepare was not called
      band = &own;
    }
    // The index at the end of what Prepare made.
    uint64_t count = 0;
    std::memcpy(&count, band->data() + band->size() - sizeof count,
                sizeof count);
    std::vector<Deflated> index(count);
    if (count != 0) {
      std::memcpy(
          index.data(),
          band->data() + band->size() - sizeof count - count * sizeof(Deflated),
          count * sizeof(Deflated));
    }
    const unsigned char *deflated =
        band->data() + row_bytes_ * static_cast<size_t>(rows);
    size_t at = 0;  // the next index entry
    for (int row = y; row < y + rows;) {
      const int first = row / segment_rows_ * segment_rows_;
      const int end = std::min(first + segment_rows_, height_);
      const int upto = std::min(end, y + rows);
      if (at < count && index[at].first == static_cast<uint64_t>(row)) {
        const Deflated &d = index[at++];
        const auto bytes = static_cast<size_t>(d.bytes);
        if (!Emit(deflated, bytes, static_cast<uLong>(d.adler),
                  static_cast<size_t>(d.raw), end == height_)) {
          return error_;
        }
        deflated += bytes;
      } else {
        // A segment cut by the band's edge: its rows kept till all came.
        const unsigned char *from =
            band->data() + static_cast<size_t>(row - y) * row_bytes_;
        pending_.insert(pending_.end(), from,
                        from + static_cast<size_t>(upto - row) * row_bytes_);
        if (upto == end) {
          const Segment s =
              Deflate(pending_.data(), static_cast<size_t>(end - first),
                      row_bytes_, out_channels_, end == height_);
          pending_.clear();
          if (!s.error.empty()) return Fail(s.error);
          if (!Emit(s.deflated.data(), s.deflated.size(), s.adler, s.raw,
                    end == height_)) {
            return error_;
          }
        }
      }
      row = upto;
    }
    written_ = y + rows;
    return {};
  }

  std::string Finish() override {
    if (!error_.empty()) return error_;
    if (written_ != height_) return Fail("not every row was written");
    Chunk("IEND", nullptr, 0, nullptr, 0);
    return error_;
  }

 private:
  // A segment Prepare deflated, as its index has it.
  struct Deflated {
    uint64_t first;  // row
    uint64_t bytes;  // deflated
    uint64_t adler;  // of the filtered rows
    uint64_t raw;    // filtered bytes
  };

  // The first row of the first segment that starts at or after `y`.
  int FirstSegmentFrom(int y) const {
    return (y + segment_rows_ - 1) / segment_rows_ * segment_rows_;
  }

  bool Begin() {
    static const unsigned char kSignature[8] = {0x89, 'P',  'N',  'G',
                                                '\r', '\n', 0x1a, '\n'};
    Put(kSignature, sizeof kSignature);
    unsigned char ihdr[13];
    Put32(static_cast<uint32_t>(width_), ihdr);
    Put32(static_cast<uint32_t>(height_), ihdr + 4);
    ihdr[8] = 8;                           // bits a sample
    ihdr[9] = out_channels_ == 4 ? 6 : 2;  // truecolour, with alpha or not
    ihdr[10] = ihdr[11] = ihdr[12] = 0;    // deflate, adaptive, no interlace
    Chunk("IHDR", ihdr, sizeof ihdr, nullptr, 0);
    // Said, so a reader need not guess (perceptual intent).
    const unsigned char intent = 0;
    Chunk("sRGB", &intent, 1, nullptr, 0);
    return error_.empty();
  }

  // A segment as an IDAT chunk: the zlib header before the first, the
  // check of every row after the last.
  bool Emit(const unsigned char *deflated, size_t length, uLong adler,
            size_t raw, bool last) {
    unsigned char head[2] = {0x78, 0x9c};
    unsigned char tail[4];
    adler_ = started_
                 ? adler32_combine(adler_, adler, static_cast<z_off_t>(raw))
                 : adler;
    if (last) Put32(static_cast<uint32_t>(adler_), tail);
    Chunk("IDAT", started_ ? nullptr : head, started_ ? 0 : sizeof head,
          deflated, length, last ? tail : nullptr, last ? sizeof tail : 0);
    started_ = true;
    return error_.empty();
  }

  void Chunk(const char *type, const unsigned char *a, size_t a_size,
             const unsigned char *b, size_t b_size,
             const unsigned char *c = nullptr, size_t c_size = 0) {
    unsigned char head[8];
    Put32(static_cast<uint32_t>(a_size + b_size + c_size), head);
    std::memcpy(head + 4, type, 4);
    uLong crc = crc32_z(crc32_z(0, nullptr, 0), head + 4, 4);
    if (a_size != 0) crc = crc32_z(crc, a, a_size);
    if (b_size != 0) crc = crc32_z(crc, b, b_size);
    if (c_size != 0) crc = crc32_z(crc, c, c_size);
    unsigned char check[4];
    Put32(static_cast<uint32_t>(crc), check);
    Put(head, sizeof head);
    if (a_size != 0) Put(a, a_size);
    if (b_size != 0) Put(b, b_size);
    if (c_size != 0) Put(c, c_size);
    Put(check, sizeof check);
  }

  void Put(const unsigned char *data, size_t n) {
    if (error_.empty()) error_ = sink_->Write(data, n);
  }

  std::string Fail(const std::string &cause) {
    if (error_.empty()) error_ = name_ + ": " + cause;
    return error_;
  }

  size_t width_;
  int height_;
  size_t channels_, out_channels_, row_bytes_;
  int segment_rows_;
  ByteSink *sink_;
  std::string name_;
  std::string error_;  // the first, the sink's or ours
  int written_ = 0;    // rows
  bool started_ = false;
  uLong adler_ = 0;
  std::vector<unsigned char> pending_;  // rows of a segment not yet whole
};

}  // namespace

DecoderResult OpenPng(ByteSource *source, const std::string &name,
                      const DecodeLimits &limits, std::string *error) {
  auto decoder = std::make_unique<PngDecoder>(source, name);
  *error = decoder->Open(limits);
  if (!error->empty()) return nullptr;
  return decoder;
}

std::unique_ptr<RowEncoder> PngEncoder(int width, int height, int channels,
                                       ByteSink *sink,
                                       const std::string &name) {
  return std::make_unique<PngRowEncoder>(width, height, channels, sink, name);
}

}  // namespace mirel::host
