#include <spng.h>

#include <cmath>
#include <cstdint>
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
    if (!srgb && spng_get_iccp(ctx_.get(), &iccp) == 0) {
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
    info_.whole = interlaced;
    if (interlaced) {
      whole_.resize(bytes);
      err = spng_decode_image(ctx_.get(), whole_.data(), whole_.size(), fmt, 0);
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
        // SPNG_EOI comes with the last row, which it has decoded.
        if (err != 0 && !(err == SPNG_EOI && next_row_ == info_.height - 1)) {
          return Failed(err);
        }
        ++next_row_;
        bytes = row_.data();
      }
      Convert(bytes, pixels + static_cast<size_t>(i) * row_floats);
    }
    return {};
  }

 private:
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

// 8-bit sRGB, through libspng's row at a time encoder into the sink.
class PngRowEncoder final : public RowEncoder {
 public:
  PngRowEncoder(int width, int height, int channels, ByteSink *sink,
                std::string name)
      : width_(static_cast<size_t>(width)),
        height_(height),
        channels_(static_cast<size_t>(channels)),
        sink_(sink),
        name_(std::move(name)) {
    // An encoder that cannot start says so at its first Write.
    start_error_ = Start();
  }

 private:
  std::string Start() {
    if (!ctx_) return name_ + ": out of memory";
    spng_ihdr ihdr{};
    ihdr.width = static_cast<uint32_t>(width_);
    ihdr.height = static_cast<uint32_t>(height_);
    ihdr.bit_depth = 8;
    // Alpha is written only when the image has it.
    ihdr.color_type = channels_ == 4 ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA
                                     : SPNG_COLOR_TYPE_TRUECOLOR;
    int err = spng_set_png_stream(ctx_.get(), WriteFn, this);
    if (err == 0) err = spng_set_ihdr(ctx_.get(), &ihdr);
    // Said, so a reader need not guess (perceptual intent).
    if (err == 0) err = spng_set_srgb(ctx_.get(), 0);
    if (err == 0) {
      err = spng_encode_image(ctx_.get(), nullptr, 0, SPNG_FMT_PNG,
                              SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
    }
    return err == 0 ? std::string() : Failed(err);
  }

 public:
  void Prepare(int, int rows, const float *pixels,
               std::vector<unsigned char> *prepared) override {
    const size_t n = width_ * static_cast<size_t>(rows);
    const size_t out_channels = channels_ == 4 ? 4 : 3;
    prepared->resize(n * out_channels);
    unsigned char *bytes = prepared->data();
    for (size_t i = 0; i < n; ++i) {
      for (size_t c = 0; c < 3; ++c) {
        bytes[i * out_channels + c] =
            Quantise(LinearToSrgb(pixels[i * channels_ + c]));
      }
      if (out_channels == 4) bytes[i * 4 + 3] = Quantise(pixels[i * 4 + 3]);
    }
  }

  std::string Write(int, int rows, const float *,
                    const std::vector<unsigned char> &prepared) override {
    if (!start_error_.empty()) return start_error_;
    const size_t row = width_ * (channels_ == 4 ? 4 : 3);
    for (int i = 0; i < rows; ++i) {
      const int err = spng_encode_row(
          ctx_.get(), prepared.data() + static_cast<size_t>(i) * row, row);
      ++written_;
      // SPNG_EOI comes with the last row, when the file is finished.
      if (err != 0 && !(err == SPNG_EOI && written_ == height_)) {
        return Failed(err);
      }
    }
    return {};
  }

  std::string Finish() override {
    if (!start_error_.empty()) return start_error_;
    if (written_ != height_) return name_ + ": not every row was written";
    return {};
  }

 private:
  static int WriteFn(spng_ctx *, void *user, void *src, size_t n) {
    auto *self = static_cast<PngRowEncoder *>(user);
    self->error_ = self->sink_->Write(src, n);
    return self->error_.empty() ? 0 : SPNG_IO_ERROR;
  }

  std::string Failed(int err) const {
    if (!error_.empty()) return error_;
    return name_ + ": PNG encoding failed (libspng: " + spng_strerror(err) +
           ")";
  }

  size_t width_;
  int height_;
  size_t channels_;
  ByteSink *sink_;
  std::string name_;
  std::string error_;  // the sink's
  int written_ = 0;
  Context ctx_{spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free};
  std::string start_error_;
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

ImageResult DecodePng(const unsigned char *data, size_t size,
                      const std::string &name, size_t max_pixels) {
  MemorySource source(data, size);
  std::string error;
  DecoderResult decoder =
      OpenPng(&source, name, {max_pixels, max_pixels}, &error);
  return ReadAllRows(std::move(decoder), error);
}

bool EncodePng(const Image &image, std::vector<unsigned char> *out) {
  out->clear();
  MemorySink sink(out);
  const std::unique_ptr<RowEncoder> encoder =
      PngEncoder(image.width, image.height, image.channels, &sink, "memory");
  return encoder && WriteAllRows(encoder.get(), image).empty();
}

}  // namespace mirel::host
