// The decoders and encoders behind image_io.h, one per format, all working
// a band of rows at a time so that an image need not be in memory at once.
// A decoder reads from a ByteSource and an encoder writes to a ByteSink;
// reading a whole image (image_io.h) is reading one band of every row.
// Each names the file in its errors; the caller has checked nothing but the
// magic bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "byte_stream.h"
#include "image_io.h"

namespace mirel::host {

struct DecodeLimits {
  // The most pixels of any image opened.
  size_t max_pixels = SIZE_MAX;
  // The most pixels of an image the decoder has to hold whole (interlaced,
  // progressive, tiled, or stored bottom row first when read top first).
  size_t max_whole_pixels = kMaxImagePixels;
  // The worker threads a codec library may use for the file (OpenEXR's),
  // fewer where its buffers would be large: 0, the calling thread alone.
  unsigned threads = 0;
};

// How a TIFF lays out its first image, so that a TIFF written from it can be
// laid out the same. Values are libtiff's tag values.
struct TiffLayout {
  int bits = 32;            // 8 or 16 (unsigned, sRGB) or 32 (float, linear)
  bool grey = false;        // one colour sample, else RGB
  bool alpha = true;        // an alpha sample follows the colour
  bool associated = false;  // the alpha is associated (premultiplied)
  int tile_width = 0;       // 0: strips
  int tile_height = 0;
  int rows_per_strip = 0;  // 0: chosen by the width
  int compression = 8;     // 1 none, 5 LZW, 8 Deflate, 32773 PackBits
  int predictor = 1;       // 1 none, 2 horizontal, 3 floating point
};

struct RowImageInfo {
  int width = 0;
  int height = 0;
  int channels = 3;        // floats a pixel Read gives: 3 (RGB) or 4 (RGBA)
  bool had_alpha = false;  // the file has alpha (given by Read only with 4)
  bool whole = false;      // the decoder holds the whole image in memory
  std::vector<std::string> warnings;  // as ImageResult's
  // A TIFF input's layout, which a TIFF output keeps; unset for others.
  std::optional<TiffLayout> tiff;
};

// An image being read, rows top first, as linear light.
class RowDecoder {
 public:
  virtual ~RowDecoder() = default;
  const RowImageInfo &info() const { return info_; }
  // Whether Read may be called from several threads at once, for bands in
  // any order. If not, bands come from one thread, in order from the top.
  virtual bool concurrent() const { return false; }
  // Decodes rows [y, y + rows) into `pixels`, info().channels floats a
  // pixel, row after row. Returns an error naming the file, empty on success.
  virtual std::string Read(int y, int rows, float *pixels) = 0;

 protected:
  RowImageInfo info_;
};

// An image being written: bands in order from the top.
class RowEncoder {
 public:
  virtual ~RowEncoder() = default;
  // Encodes what of rows [y, y + rows) can be encoded apart from the rest,
  // into `prepared`, which Write then takes. Called from any thread, several
  // at once for different bands. By default nothing.
  virtual void Prepare(int y, int rows, const float *pixels,
                       std::vector<unsigned char> *prepared);
  // Writes the band whose rows Prepare was given; from one thread, bands in
  // order. `pixels` are the band's, as Prepare had them.
  virtual std::string Write(int y, int rows, const float *pixels,
                            const std::vector<unsigned char> &prepared) = 0;
  // After the last band: whatever follows the rows. Errors name the file.
  virtual std::string Finish() = 0;
};

using DecoderResult = std::unique_ptr<RowDecoder>;

// Each Open returns null with `error` set (naming `name`) when the file
// cannot be read; the source must outlive the decoder.
// libspng, 8 and 16 bit, any colour type; interlaced files are read whole.
DecoderResult OpenPng(ByteSource *source, const std::string &name,
                      const DecodeLimits &limits, std::string *error);
// libjpeg-turbo: baseline and progressive, grey or colour, turned as its
// Exif orientation says. Progressive and turned files are read whole.
DecoderResult OpenJpeg(ByteSource *source, const std::string &name,
                       const DecodeLimits &limits, std::string *error);
DecoderResult OpenRadianceHdr(ByteSource *source, const std::string &name,
                              const DecodeLimits &limits, std::string *error);
DecoderResult OpenPfm(ByteSource *source, const std::string &name,
                      const DecodeLimits &limits, std::string *error);
// Scanline files stream; tiled ones are read whole.
DecoderResult OpenExr(ByteSource *source, const std::string &name,
                      const DecodeLimits &limits, std::string *error);
// libtiff, the first image of a classic TIFF: grey or RGB, with or without
// alpha, 8/16-bit unsigned or 32-bit float, contiguous or planar. Strips
// stream a strip at a time; tiled files are read whole.
DecoderResult OpenTiff(ByteSource *source, const std::string &name,
                       const DecodeLimits &limits, std::string *error);

// Encoders of `channels` (3 or 4) floats a pixel into `sink`, which must
// outlive them; `name` is for errors. One that needs to go back in the file
// keeps the whole file in memory when the sink cannot seek.
std::unique_ptr<RowEncoder> PngEncoder(int width, int height, int channels,
                                       ByteSink *sink, const std::string &name);
std::unique_ptr<RowEncoder> RadianceHdrEncoder(int width, int height,
                                               int channels, ByteSink *sink,
                                               const std::string &name);
std::unique_ptr<RowEncoder> PfmEncoder(int width, int height, int channels,
                                       ByteSink *sink, const std::string &name);
std::unique_ptr<RowEncoder> ExrEncoder(int width, int height, int channels,
                                       bool half, ByteSink *sink,
                                       const std::string &name,
                                       unsigned threads);
// Laid out as `layout` says; alpha only when it has alpha and `channels`
// is 4.
std::unique_ptr<RowEncoder> TiffEncoder(int width, int height, int channels,
                                        const TiffLayout &layout,
                                        ByteSink *sink,
                                        const std::string &name);

// The Exif orientation (1 to 8) an APP1 segment's body gives, or 0 when it
// gives none or is malformed.
int ExifOrientation(const unsigned char *data, size_t size);

// Turns a decoded image as Exif orientation `orientation` asks, so the top
// row is the top of the picture.
void ApplyOrientation(int orientation, Image *image);

// A decoder that holds a whole image and hands out its rows.
class WholeImageDecoder final : public RowDecoder {
 public:
  explicit WholeImageDecoder(ImageResult decoded);
  bool concurrent() const override { return true; }
  std::string Read(int y, int rows, float *pixels) override;

 private:
  Image image_;
};

// The decoder for the format the source's first bytes show.
DecoderResult OpenImage(ByteSource *source, const std::string &name,
                        const DecodeLimits &limits, std::string *error);
// The encoder for `format`, or null for kNone; `threads` as DecodeLimits'.
// `input`, the image's source when it was a file, gives what an output of
// its own format keeps of its layout (a TIFF's).
std::unique_ptr<RowEncoder> MakeEncoder(ImageFormat format, int width,
                                        int height, int channels,
                                        ByteSink *sink, const std::string &name,
                                        unsigned threads = 0,
                                        const RowImageInfo *input = nullptr);

// Reads every row of an opened decoder into one image; with a null decoder,
// the failure `error` says.
ImageResult ReadAllRows(DecoderResult decoder, const std::string &error);
// Writes a whole image as one band and finishes the file.
std::string WriteAllRows(RowEncoder *encoder, const Image &image);

std::string TooLarge(size_t w, size_t h, size_t max_pixels);

}  // namespace mirel::host
