// The decoders and encoders behind image_io.h, one per format, all working
// a band of rows at a time so that an image need not be in memory at once.
// A decoder reads from a ByteSource and an encoder writes to a ByteSink;
// reading a whole image (image_io.h) is reading one band of every row.
// Each names the file in its errors; the caller has checked nothing but the
// magic bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "byte_stream.h"
#include "image_description.h"
#include "image_io.h"

namespace mirel::host {

// The most pixels of a band of rows grown to hold a format's chunks whole
// (a band is otherwise about half of this): a decoder whose chunks fit may
// be read by many threads at once, a band each.
inline constexpr size_t kMostBandPixels = size_t{1} << 17;

struct DecodeLimits {
  // The most pixels of any image opened.
  size_t max_pixels = SIZE_MAX;
  // The most pixels of an image the decoder has to hold whole (interlaced,
  // progressive, tiled, or stored bottom row first when read top first).
  size_t max_whole_pixels = kMaxImagePixels;
  // The worker threads a codec library may use for the file (OpenEXR's),
  // fewer where its buffers would be large: 0, the calling thread alone.
  unsigned threads = 0;
  // The part of a multi-part file to read, and whether a part with no
  // colour to shade opens, its channels all passed through (OpenEXR's).
  int part = 0;
  bool colourless = false;
};

// How a TIFF lays out its first image, so that a TIFF written from it can be
// laid out the same. Values are libtiff's tag values.
struct TiffLayout {
  int bits = 32;            // 8 or 16 (unsigned, sRGB) or 32 (float, linear)
  bool grey = false;        // one colour sample, else RGB
  bool alpha = true;        // an alpha sample follows the colour
  bool associated = false;  // the alpha is associated (premultiplied)
  bool separate = false;    // each sample in a plane of its own
  int tile_width = 0;       // 0: strips
  int tile_height = 0;
  int rows_per_strip = 0;  // 0: chosen by the width
  int compression = 8;     // 1 none, 5 LZW, 8 Deflate, 32773 PackBits
  int predictor = 1;       // 1 none, 2 horizontal, 3 floating point
};

// A PNG's text chunk: tEXt (Latin-1), zTXt (Latin-1, deflated) or iTXt
// (UTF-8, deflated or not, with a language tag and the keyword translated).
// The text is held inflated; a PNG output writes the same kind of chunk.
struct TextChunk {
  enum class Kind : uint8_t { kText, kZtxt, kItxt };
  Kind kind = Kind::kText;
  bool compressed = false;  // iTXt's flag; a zTXt always is
  std::string keyword;
  std::string text;
  std::string language;       // iTXt's
  std::string translated;     // iTXt's translated keyword
  bool after_pixels = false;  // it follows the image data
  bool operator==(const TextChunk &o) const {
    return kind == o.kind && compressed == o.compressed &&
           keyword == o.keyword && text == o.text && language == o.language &&
           translated == o.translated && after_pixels == o.after_pixels;
  }
};

// What a PNG says of its pixels besides their values, as stored, which a
// PNG output keeps: its values are written with the same transfer and the
// same chunks that say so.
struct PngTags {
  int bits = 8;          // 16, else 8 (a palette or fewer bits count as 8)
  int srgb_intent = -1;  // the sRGB chunk's rendering intent, -1 for none
  // gAMA in 1/100000, 0 for none. The values are of this gamma only where
  // there is no sRGB chunk.
  uint32_t gamma = 0;
  // cHRM in 1/100000: white x, y, then red, green and blue x, y.
  std::optional<std::array<uint32_t, 8>> chromaticities;
  std::string icc_name;  // iCCP's profile name (the profile: icc_profile)
  struct Phys {
    uint32_t x = 0, y = 0;  // pixels a unit
    uint8_t unit = 0;       // 1 the metre, 0 none: an aspect ratio alone
  };
  std::optional<Phys> phys;
};

struct RowImageInfo {
  int width = 0;
  int height = 0;
  int channels = 3;        // floats a pixel Read gives: 3 (RGB) or 4 (RGBA)
  bool had_alpha = false;  // the file has alpha (given by Read only with 4)
  bool whole = false;      // the decoder holds the whole image in memory
  bool grey = false;       // the file holds one colour channel (Read gives 3)
  // What an encoder may carry over, empty when the file has none (or the
  // decoder does not read it): the Exif's TIFF data (a JPEG's APP1 after
  // its "Exif\0\0", a PNG's eXIf), and the ICC profile whole.
  std::vector<unsigned char> exif;
  std::vector<unsigned char> icc_profile;
  std::vector<std::string> warnings;  // as ImageResult's
  // What the file holds besides the shaded pixels, where its decoder tells
  // (OpenEXR's); `shaded` names the channels that Read gives as floats, and
  // every other channel of `desc` comes through ReadBand as stored.
  ImageDescription desc;
  ShadedChannels shaded;
  int parts = 1;  // in the file: only the first is read
  // A TIFF input's layout, which a TIFF output keeps; unset for others.
  std::optional<TiffLayout> tiff;
  // A PNG input's, which a PNG output keeps; unset for others.
  std::optional<PngTags> png;
  // Text chunks in file order. Those after the pixels may be added only as
  // the last row is read: until every row is, the list is the decoder's.
  std::vector<TextChunk> text;
};

// What an encoder is to keep of the input, and what it is told otherwise.
struct EncodeOptions {
  // The worker threads its codec library may use, as DecodeLimits'.
  unsigned threads = 0;
  int quality = kDefaultJpegQuality;  // a JPEG's, 1 to 100
  // The image is grey (a grey input through a grey filter): a JPEG is of
  // one channel, the RGB's luma; a grey TIFF's layout stays grey.
  bool grey = false;
  // The input's description, which the output keeps what it can of (its
  // Exif and ICC profile too); null for none.
  const RowImageInfo *input = nullptr;
  // Overrides of what the input had: "" and false keep it. A PNG takes
  // uint8 and uint16, and keeps its default for any other type.
  std::string compression;
  bool has_data_type = false;
  SampleType data_type = SampleType::kFloat;
};

// An image being read, rows top first, as linear light.
class RowDecoder {
 public:
  virtual ~RowDecoder() = default;
  const RowImageInfo &info() const { return info_; }
  // Whether Read may be called from several threads at once, for bands in
  // any order. If not, bands come from one thread, in order from the top.
  virtual bool concurrent() const { return false; }
  // The rows the file stores together (a strip, a block of lines): in
  // bands of a multiple of them, no band decodes a chunk another needs.
  virtual int chunk_rows() const { return 1; }
  // Decodes rows [y, y + rows) into `pixels`, info().channels floats a
  // pixel, row after row. Returns an error naming the file, empty on success.
  virtual std::string Read(int y, int rows, float *pixels) = 0;
  // The same, and the rows' channels passed through into `pass_through`,
  // laid out as PassThroughFor(info().desc, info().shaded, y, rows) says.
  virtual std::string ReadBand(int y, int rows, float *pixels,
                               unsigned char *pass_through);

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
  // The rows the format compresses together: Prepare compresses those a
  // band holds whole, on the worker, so in bands of a multiple of them
  // Write has nothing left to compress.
  virtual int chunk_rows() const { return 1; }
  // Writes the band whose rows Prepare was given; from one thread, bands in
  // order. `pixels` are the band's, as Prepare had them.
  virtual std::string Write(int y, int rows, const float *pixels,
                            const std::vector<unsigned char> &prepared) = 0;
  // The same, with the band's channels passed through, as the input's
  // decoder gave them; by default they are not kept.
  virtual std::string WriteBand(int y, int rows, const float *pixels,
                                const unsigned char *pass_through,
                                const std::vector<unsigned char> &prepared);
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
//
// PNG: 16 bits a sample for a 16-bit input (PNG or TIFF), else 8, unless
// `options` give uint8 or uint16; grey where `options.grey` says, else RGB;
// alpha with 4 channels. A PNG input's colour chunks, pHYs, eXIf and text
// chunks are kept, its values written with the transfer they were read
// with; any other input's are sRGB, labelled so, and its Exif (orientation
// made 1) and text kept. An ICC profile goes in iCCP, instead of sRGB,
// where PngHoldsIcc allows. Text that came after the input's pixels is
// written after the output's, by Finish, which reads `options.input` for
// it: the input must outlive the encoder.
std::unique_ptr<RowEncoder> PngEncoder(int width, int height, int channels,
                                       const EncodeOptions &options,
                                       ByteSink *sink, const std::string &name);
// Whether `profile` may go in a PNG's iCCP: a whole ICC header whose
// colour space is RGB, or grey for a `grey` image, as PNG requires.
bool PngHoldsIcc(const std::vector<unsigned char> &profile, bool grey);
// Whether Exif TIFF data may go in a PNG's eXIf: it starts as TIFF does.
bool PngHoldsExif(const std::vector<unsigned char> &exif);
// Baseline, standard Huffman tables (optimised ones would make libjpeg hold
// the whole image); chroma subsampled 4:2:0 below quality 90, else 4:4:4.
// An input's Exif goes in APP1 with its orientation made 1 (the decoder
// turned the pixels already), its ICC profile in APP2 chunks.
std::unique_ptr<RowEncoder> JpegEncoder(int width, int height, int channels,
                                        const EncodeOptions &options,
                                        ByteSink *sink,
                                        const std::string &name);
std::unique_ptr<RowEncoder> RadianceHdrEncoder(int width, int height,
                                               int channels, ByteSink *sink,
                                               const std::string &name);
std::unique_ptr<RowEncoder> PfmEncoder(int width, int height, int channels,
                                       ByteSink *sink, const std::string &name);

// The input's description where `options` give an OpenEXR one, and the
// overrides. Without one, RGB(A) float (half with `half`), ZIP compressed.
std::unique_ptr<RowEncoder> ExrEncoder(int width, int height, int channels,
                                       bool half, ByteSink *sink,
                                       const std::string &name,
                                       const EncodeOptions &options);
// Laid out as `layout` says; alpha only when it has alpha and `channels`
// is 4. Of the `input` (null for none): its ICC profile tagged as it
// stands, and a TIFF's descriptive tags (text, resolution, orientation).
std::unique_ptr<RowEncoder> TiffEncoder(int width, int height, int channels,
                                        const TiffLayout &layout,
                                        const RowImageInfo *input,
                                        ByteSink *sink,
                                        const std::string &name);
// An OpenEXR file of several parts, each part as `parts` describes it (with
// the overrides of `options`), each written through the encoder Part
// gives, one after another; Finish, after the last, closes the file.
class PartsEncoder {
 public:
  virtual ~PartsEncoder() = default;
  // Rows of part `k`: 4 floats a pixel shaded, as the pipeline gives.
  virtual RowEncoder *Part(size_t k) = 0;
  virtual std::string Finish() = 0;
};
// Null, with `error` naming the file, when it cannot be begun.
std::unique_ptr<PartsEncoder> ExrPartsEncoder(
    const std::vector<RowImageInfo> &parts, ByteSink *sink,
    const std::string &name, const EncodeOptions &options, std::string *error);

// The names --compression takes for OpenEXR: "none, rle, zips, ...".
std::string ExrCompressionNames();
bool IsExrCompression(const std::string &name);

// The Exif orientation (1 to 8) an APP1 segment's body gives, or 0 when it
// gives none or is malformed.
int ExifOrientation(const unsigned char *data, size_t size);
// Exif TIFF data (no "Exif\0\0") with its orientation, if it has one, 1.
void ClearExifOrientation(std::vector<unsigned char> *tiff);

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
// The encoder for `format`, or null for kNone.
std::unique_ptr<RowEncoder> MakeEncoder(ImageFormat format, int width,
                                        int height, int channels,
                                        ByteSink *sink, const std::string &name,
                                        const EncodeOptions &options = {});

// What an output in `format` cannot hold of the input `info` describes,
// each a phrase for one warning line ("channels Z, N.x", "attributes owner,
// shot"); empty when it holds all of it. A's fate is told apart. `grey`:
// whether the output is grey (a PNG's profile must be so too).
std::vector<std::string> NotKept(const RowImageInfo &info, ImageFormat format,
                                 bool grey);

// What an output keeps of the shaded values and of the input's profile, by
// its format and, where the format has several kinds of sample, the kind
// the options (and the input they name) make it write.
struct OutputKeeps {
  bool above_one = false;   // colour values above 1
  bool below_zero = false;  // and below 0
  bool alpha = false;       // an alpha other than 1
  bool exif = false;
  bool icc = false;
};
OutputKeeps KeepsOf(ImageFormat format, const EncodeOptions &options);

// The sample types `format` can be written in, as --data-type names them;
// empty for a format with one kind of its own (Radiance's RGBE).
std::vector<SampleType> DataTypesOf(ImageFormat format);

// Reads every row of an opened decoder into one image; with a null decoder,
// the failure `error` says.
ImageResult ReadAllRows(DecoderResult decoder, const std::string &error);
// Writes a whole image as one band and finishes the file.
std::string WriteAllRows(RowEncoder *encoder, const Image &image);

std::string TooLarge(size_t w, size_t h, size_t max_pixels);

}  // namespace mirel::host
