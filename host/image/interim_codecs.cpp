// Whole-buffer PNG, JPEG and OpenEXR behind the band interface, until each
// reads and writes a band at a time.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "exr_image.h"
#include "image_codecs.h"

namespace mirel::host {
namespace {

using Decode = ImageResult (*)(const unsigned char *, size_t,
                               const std::string &, size_t);

// Reads the source to its end, decodes it in one go and wraps the image in a decoder that hands
// out its rows. On failure it returns null with the reason in `error`.
DecoderResult Whole(Decode decode, ByteSource *source, const std::string &name,
                    const DecodeLimits &limits, std::string *error) {
  std::vector<unsigned char> bytes(static_cast<size_t>(source->size()));
  // A short read counts as failure. The general message is used only when `error` holds no text,
  // so the source's own reason is kept.
  if (source->ReadAt(0, bytes.data(), bytes.size(), error) != bytes.size()) {
    if (error->empty()) *error = name + ": read failed";
    return nullptr;
  }
  // The whole image is held in memory, so the smaller limit rules: 100 and 40 pixels allow 40.
  ImageResult r = decode(bytes.data(), bytes.size(), name,
                         std::min(limits.max_pixels, limits.max_whole_pixels));
  if (!r.ok) {
    *error = r.error;
    return nullptr;
  }
  return std::make_unique<WholeImageDecoder>(std::move(r));
}

// Has exactly the Decode signature, so OpenExr can pass it to Whole as a function pointer.
ImageResult DecodeExrHere(const unsigned char *d, size_t n,
                          const std::string &name, size_t max) {
  return DecodeExr(d, n, name, max);
}

// Gathers every band in memory and encodes only in Finish. The sink is borrowed, so it must
// outlive that call.
class WholeEncoder final : public RowEncoder {
 public:
  WholeEncoder(ImageFormat format, int w, int h, int c, ByteSink *sink)
      : format_(format), sink_(sink) {
    image_.width = w;
    image_.height = h;
    image_.channels = c;
  }
  // The row index is ignored and bands are appended as they arrive, so they must come from the top
  // down. A band of 16 rows, 100 wide with 3 channels, adds 4800 floats.
  std::string Write(int, int rows, const float *pixels,
                    const std::vector<unsigned char> &) override {
    image_.pixels.insert(
        image_.pixels.end(), pixels,
        pixels + static_cast<size_t>(rows) * image_.width * image_.channels);
    return {};
  }
  // The sink gets one write of the finished bytes, and none when encoding fails.
  std::string Finish() override {
    std::vector<unsigned char> bytes;
    bool ok = false;
    if (format_ == ImageFormat::kPng) {
      ok = EncodePng(image_, &bytes);
    } else {
      // EncodeExr returns a message, empty on success, where EncodePng returns a bool.
      ok = EncodeExr(image_, format_ == ImageFormat::kExrHalf, &bytes).empty();
    }
    if (!ok) return "encoding failed";
    return sink_->Write(bytes.data(), bytes.size());
  }

 private:
  ImageFormat format_;
  ByteSink *sink_;
  Image image_;
};

}  // namespace

DecoderResult OpenPng(ByteSource *s, const std::string &n,
                      const DecodeLimits &l, std::string *e) {
  return Whole(DecodePng, s, n, l, e);
}
DecoderResult OpenJpeg(ByteSource *s, const std::string &n,
                       const DecodeLimits &l, std::string *e) {
  return Whole(DecodeJpeg, s, n, l, e);
}
DecoderResult OpenExr(ByteSource *s, const std::string &n,
                      const DecodeLimits &l, std::string *e) {
  return Whole(DecodeExrHere, s, n, l, e);
}
std::unique_ptr<RowEncoder> PngEncoder(int w, int h, int c, ByteSink *s,
                                       const std::string &) {
  return std::make_unique<WholeEncoder>(ImageFormat::kPng, w, h, c, s);
}
// `half` is carried as the format, which Finish turns back into a flag for EncodeExr.
std::unique_ptr<RowEncoder> ExrEncoder(int w, int h, int c, bool half,
                                       ByteSink *s, const std::string &) {
  return std::make_unique<WholeEncoder>(
      half ? ImageFormat::kExrHalf : ImageFormat::kExr, w, h, c, s);
}

}  // namespace mirel::host
