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
    // As stored, for a PNG output to say the same.
    PngTags &tags = info_.png.emplace();
    tags.bits = sixteen_ ? 16 : 8;
    if (srgb) tags.srgb_intent = intent;
    uint32_t gamma_int = 0;
    if (spng_get_gama_int(ctx_.get(), &gamma_int) == 0 && gamma_int != 0) {
      tags.gamma = gamma_int;
    }
    spng_chrm_int chrm_int{};
    if (spng_get_chrm_int(ctx_.get(), &chrm_int) == 0) {
      tags.chromaticities = {chrm_int.white_point_x, chrm_int.white_point_y,
                             chrm_int.red_x,         chrm_int.red_y,
                             chrm_int.green_x,       chrm_int.green_y,
                             chrm_int.blue_x,        chrm_int.blue_y};
    }
    if (has_iccp) tags.icc_name = iccp.profile_name;
    spng_phys phys{};
    if (spng_get_phys(ctx_.get(), &phys) == 0) {
      tags.phys = PngTags::Phys{phys.ppu_x, phys.ppu_y, phys.unit_specifier};
    }
    AddText(false);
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
      AddText(true);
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
          AddText(true);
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

  // The text chunks libspng has read that info_ has not: those after the
  // image data when `after`.
  void AddText(bool after) {
    uint32_t n = 0;
    if (spng_get_text(ctx_.get(), nullptr, &n) != 0 || n <= info_.text.size()) {
      return;
    }
    std::vector<spng_text> chunks(n);
    if (spng_get_text(ctx_.get(), chunks.data(), &n) != 0) return;
    for (size_t i = info_.text.size(); i < n; ++i) {
      const spng_text &t = chunks[i];
      TextChunk c;
      c.kind = t.type == SPNG_ZTXT   ? TextChunk::Kind::kZtxt
               : t.type == SPNG_ITXT ? TextChunk::Kind::kItxt
                                     : TextChunk::Kind::kText;
      c.compressed =
          c.kind == TextChunk::Kind::kZtxt ||
          (c.kind == TextChunk::Kind::kItxt && t.compression_flag != 0);
      c.after_pixels = after;
      c.keyword = t.keyword;
      if (t.text != nullptr) c.text.assign(t.text, t.length);
      if (c.kind == TextChunk::Kind::kItxt) {
        if (t.language_tag != nullptr) c.language = t.language_tag;
        if (t.translated_keyword != nullptr) {
          c.translated = t.translated_keyword;
        }
      }
      info_.text.push_back(std::move(c));
    }
  }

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

// Rounded in double: a float product can round across the half-way mark.
uint16_t Quantise16(float v) {
  if (!(v > 0.0f)) return 0;  // NaN too
  if (v >= 1.0f) return 65535;
  return static_cast<uint16_t>(std::lround(static_cast<double>(v) * 65535.0));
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

void Put32(uint32_t v, std::vector<unsigned char> *out) {
  unsigned char p[4];
  Put32(v, p);
  out->insert(out->end(), p, p + 4);
}

void Append(const std::string &s, std::vector<unsigned char> *out) {
  out->insert(out->end(), s.begin(), s.end());
}

// `data` as a zlib stream, as zTXt, iTXt and iCCP have it; false if zlib
// fails.
bool Compress(const unsigned char *data, size_t size,
              std::vector<unsigned char> *out) {
  uLongf length = compressBound(static_cast<uLong>(size));
  const size_t at = out->size();
  out->resize(at + length);
  if (compress2(out->data() + at, &length, data, static_cast<uLong>(size),
                Z_DEFAULT_COMPRESSION) != Z_OK) {
    return false;
  }
  out->resize(at + length);
  return true;
}

// Samples of 8 or 16 bits, RGB or grey, with alpha or not, its chunks
// written here: the rows in segments of a fixed number, each filtered and
// deflated by itself, those that lie inside a band by Prepare (on many
// threads), those a band boundary cuts by Write once the rest of their rows
// come. Which rows make a segment depends on the image alone, so the file
// does not depend on the bands.
class PngRowEncoder final : public RowEncoder {
 public:
  PngRowEncoder(int width, int height, int channels,
                const EncodeOptions &options, ByteSink *sink, std::string name)
      : width_(static_cast<size_t>(width)),
        height_(height),
        channels_(static_cast<size_t>(channels)),
        sixteen_(SixteenBits(options)),
        colours_(options.grey ? 1 : 3),
        // Alpha is written only when the image has it.
        alpha_(channels == 4),
        pixel_bytes_((colours_ + (alpha_ ? 1 : 0)) * (sixteen_ ? 2 : 1)),
        row_bytes_(width_ * pixel_bytes_),
        segment_rows_(static_cast<int>(std::max<size_t>(
            1, std::min<size_t>(kSegmentBytes / std::max<size_t>(row_bytes_, 1),
                                static_cast<size_t>(std::max(height, 1)))))),
        input_(options.input),
        sink_(sink),
        name_(std::move(name)) {
    if (input_ == nullptr) return;
    if (input_->png) tags_ = *input_->png;
    // Values as the input had them, where it says how; else sRGB's.
    if (tags_.srgb_intent < 0 && tags_.gamma != 0) {
      gamma_ = tags_.gamma / 100000.0;
    }
    icc_ = PngHoldsIcc(input_->icc_profile, options.grey);
    exif_ = input_->exif;
    // A JPEG's pixels were turned as its Exif said; a PNG's are as stored.
    if (!input_->png) ClearExifOrientation(&exif_);
    // The decoder adds any that come after its rows as it reads the last,
    // on its own thread: those known now are copied while it waits.
    text_ = input_->text;
  }

  int chunk_rows() const override { return segment_rows_; }

  void Prepare(int y, int rows, const float *pixels,
               std::vector<unsigned char> *prepared) override {
    // The band's rows as samples, then each segment inside it deflated,
    // then an index of those, then their count.
    const size_t n = width_ * static_cast<size_t>(rows);
    prepared->resize(n * pixel_bytes_);
    unsigned char *bytes = prepared->data();
    for (size_t i = 0; i < n; ++i) {
      const float *p = pixels + i * channels_;
      unsigned char *o = bytes + i * pixel_bytes_;
      if (colours_ == 1) {
        // Rec. 709 luma, of linear light as the colours are. (Of a grey
        // pixel, within a float's rounding of its value: every 16-bit value
        // comes back.)
        PutSample(Encode(0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2]), 0,
                  o);
      } else {
        for (size_t c = 0; c < 3; ++c) PutSample(Encode(p[c]), c, o);
      }
      // Alpha is linear.
      if (alpha_) PutSample(p[3], colours_, o);
    }
    std::vector<Deflated> index;
    for (int first = FirstSegmentFrom(y); first < y + rows;
         first += segment_rows_) {
      const int count = std::min(segment_rows_, height_ - first);
      if (first + count > y + rows) break;
      Segment s = Deflate(
          prepared->data() + static_cast<size_t>(first - y) * row_bytes_,
          static_cast<size_t>(count), row_bytes_, pixel_bytes_,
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
                      row_bytes_, pixel_bytes_, end == height_);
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
    // The text the input had after its pixels, after these: only now, the
    // rows all read, does the decoder have it.
    if (input_ != nullptr) {
      for (const TextChunk &t : input_->text) {
        if (t.after_pixels && !Text(t)) return error_;
      }
    }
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

  static bool SixteenBits(const EncodeOptions &options) {
    if (options.has_data_type && (options.data_type == SampleType::kUint8 ||
                                  options.data_type == SampleType::kUint16)) {
      return options.data_type == SampleType::kUint16;
    }
    const RowImageInfo *in = options.input;
    return in != nullptr && ((in->png && in->png->bits == 16) ||
                             (in->tiff && in->tiff->bits == 16));
  }

  // Linear light as the value stored.
  float Encode(float v) const {
    if (gamma_ == 0.0) return LinearToSrgb(v);
    if (!(v > 0.0f)) return 0.0f;  // NaN too, and -inf, which pow makes +inf
    return static_cast<float>(std::pow(static_cast<double>(v), gamma_));
  }

  // Sample `k` of the pixel at `o`, 0..1 quantised, big-endian.
  void PutSample(float v, size_t k, unsigned char *o) const {
    if (sixteen_) {
      const uint16_t q = Quantise16(v);
      o[k * 2] = static_cast<unsigned char>(q >> 8);
      o[k * 2 + 1] = static_cast<unsigned char>(q);
    } else {
      o[k] = Quantise(v);
    }
  }

  // The first row of the first segment that starts at or after `y`.
  int FirstSegmentFrom(int y) const {
    return (y + segment_rows_ - 1) / segment_rows_ * segment_rows_;
  }

  // The signature and every chunk before the image data, in the order PNG
  // asks: the colour chunks, pHYs and eXIf before it; text anywhere.
  bool Begin() {
    static const unsigned char kSignature[8] = {0x89, 'P',  'N',  'G',
                                                '\r', '\n', 0x1a, '\n'};
    Put(kSignature, sizeof kSignature);
    unsigned char ihdr[13];
    Put32(static_cast<uint32_t>(width_), ihdr);
    Put32(static_cast<uint32_t>(height_), ihdr + 4);
    ihdr[8] = sixteen_ ? 16 : 8;  // bits a sample
    // Grey or truecolour, with alpha or not.
    ihdr[9] =
        static_cast<unsigned char>((colours_ == 1 ? 0 : 2) | (alpha_ ? 4 : 0));
    ihdr[10] = ihdr[11] = ihdr[12] = 0;  // deflate, adaptive, no interlace
    Chunk("IHDR", ihdr, sizeof ihdr, nullptr, 0);
    std::vector<unsigned char> body;
    if (tags_.chromaticities) {
      for (const uint32_t v : *tags_.chromaticities) Put32(v, &body);
      Chunk("cHRM", body);
    }
    if (tags_.gamma != 0) {
      body.clear();
      Put32(tags_.gamma, &body);
      Chunk("gAMA", body);
    }
    if (icc_) {
      // PNG allows a profile or sRGB, not both.
      body.clear();
      Append(tags_.icc_name.empty() ? "ICC profile" : tags_.icc_name, &body);
      body.push_back(0);
      body.push_back(0);  // deflate
      if (!Compress(input_->icc_profile.data(), input_->icc_profile.size(),
                    &body)) {
        Fail("zlib could not deflate the ICC profile");
        return false;
      }
      Chunk("iCCP", body);
    } else if (tags_.srgb_intent >= 0 ||
               (tags_.gamma == 0 && !tags_.chromaticities)) {
      // Said where the input said nothing else, so a reader need not guess
      // (perceptual intent unless told).
      const auto intent =
          static_cast<unsigned char>(std::max(tags_.srgb_intent, 0));
      Chunk("sRGB", &intent, 1, nullptr, 0);
    }
    if (tags_.phys) {
      body.clear();
      Put32(tags_.phys->x, &body);
      Put32(tags_.phys->y, &body);
      body.push_back(tags_.phys->unit);
      Chunk("pHYs", body);
    }
    if (PngHoldsExif(exif_)) Chunk("eXIf", exif_);
    for (const TextChunk &t : text_) {
      if (!t.after_pixels && !Text(t)) return false;
    }
    return error_.empty();
  }

  // A text chunk of the kind it was read from.
  bool Text(const TextChunk &t) {
    std::vector<unsigned char> body;
    Append(t.keyword, &body);
    body.push_back(0);
    const auto *text = reinterpret_cast<const unsigned char *>(t.text.data());
    bool ok = true;
    switch (t.kind) {
      case TextChunk::Kind::kText:
        Append(t.text, &body);
        Chunk("tEXt", body);
        break;
      case TextChunk::Kind::kZtxt:
        body.push_back(0);  // deflate
        ok = Compress(text, t.text.size(), &body);
        if (ok) Chunk("zTXt", body);
        break;
      case TextChunk::Kind::kItxt:
        body.push_back(t.compressed ? 1 : 0);
        body.push_back(0);  // deflate
        Append(t.language, &body);
        body.push_back(0);
        Append(t.translated, &body);
        body.push_back(0);
        if (t.compressed) {
          ok = Compress(text, t.text.size(), &body);
        } else {
          Append(t.text, &body);
        }
        if (ok) Chunk("iTXt", body);
        break;
    }
    if (!ok) Fail("zlib could not deflate the text chunk " + t.keyword);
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

  void Chunk(const char *type, const std::vector<unsigned char> &body) {
    Chunk(type, body.data(), body.size(), nullptr, 0);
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
  size_t channels_;
  bool sixteen_;
  size_t colours_;  // 1 grey, 3 RGB
  bool alpha_;
  size_t pixel_bytes_, row_bytes_;
  int segment_rows_;
  const RowImageInfo *input_;  // null for none
  PngTags tags_;               // the input's, or none
  double gamma_ = 0.0;         // the values' power of linear light; 0 sRGB's
  bool icc_ = false;           // the input's profile goes in iCCP
  std::vector<unsigned char> exif_;
  std::vector<TextChunk> text_;  // the input's, as the encoder was made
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
                                       const EncodeOptions &options,
                                       ByteSink *sink,
                                       const std::string &name) {
  return std::make_unique<PngRowEncoder>(width, height, channels, options, sink,
                                         name);
}

bool PngHoldsIcc(const std::vector<unsigned char> &profile, bool grey) {
  // The header's size, its signature, and its data colour space.
  if (profile.size() < 132) return false;
  const uint32_t size = uint32_t{profile[0]} << 24 |
                        uint32_t{profile[1]} << 16 | uint32_t{profile[2]} << 8 |
                        profile[3];
  return size == profile.size() &&
         std::memcmp(profile.data() + 36, "acsp", 4) == 0 &&
         std::memcmp(profile.data() + 16, grey ? "GRAY" : "RGB ", 4) == 0;
}

bool PngHoldsExif(const std::vector<unsigned char> &exif) {
  // TIFF data, in either byte order, as libspng checks on reading.
  return exif.size() >= 4 && (std::memcmp(exif.data(), "II*\0", 4) == 0 ||
                              std::memcmp(exif.data(), "MM\0*", 4) == 0);
}

}  // namespace mirel::host
