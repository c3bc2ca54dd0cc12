/*
 * Whole-image and row-by-row image access sit on one pair of interfaces: the leading bytes choose
 * a RowDecoder, an ImageFormat value chooses a RowEncoder, and the whole-image functions run
 * either one over a single band that covers the full height. Errors travel as strings, where empty
 * means success, and a null decoder or encoder means there is none to use. Small predicates and
 * NotKept tell a caller what an output format would drop before anything is written. When writing
 * to a path, the rows go out first, then Finish, and the file is committed only if both succeeded.
 */
#include "image_io.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "exr_image.h"
#include "image_codecs.h"
#include "pfm.h"
#include "platform_files.h"
#include "radiance_hdr.h"

namespace mirel::host {
namespace {

std::string Lower(std::string s) {
  // The cast matters: std::tolower is undefined for a negative char, which a non-ASCII byte in a
  // path can be.
  for (char &c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Extension(const std::string &path) {
  const size_t dot = path.find_last_of('.');
  const size_t slash = path.find_last_of("/\\");
  // A dot before the last separator belongs to a directory: "out.d/frame" has its dot at 3 and its
  // slash at 5, so it has no extension. Both kinds of slash count on every platform.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return {};
  }
  return Lower(path.substr(dot));
}

}  // namespace

// Negative values take the straight segment, so pow never sees a negative base. Nothing is
// clamped: values above 1 follow the same curve upwards, and NaN stays NaN. For example, 0.5 gives
// (0.555 / 1.055)^2.4, about 0.214.
float SrgbToLinear(float v) {
  return v <= 0.04045f ? v / 12.92f
                       : static_cast<float>(std::pow((v + 0.055) / 1.055, 2.4));
}

// Inverse of SrgbToLinear, likewise without clamping; the thresholds meet, as 0.04045 / 12.92 is
// about 0.0031308.
float LinearToSrgb(float v) {
  return v <= 0.0031308f
             ? v * 12.92f
             : static_cast<float>(
                   1.055 * std::pow(static_cast<double>(v), 1.0 / 2.4) - 0.055);
}

// Only words the message and tests nothing. The caller has already compared the size with the
// limit, and puts the file's name in front.
std::string TooLarge(size_t w, size_t h, size_t max_pixels) {
  return std::to_string(w) + " x " + std::to_string(h) +
         " pixels is more than the " + std::to_string(max_pixels) +
         " pixels accepted";
}

// Default for an encoder with no work to do ahead of Write. Clearing keeps a vector reused between
// bands from handing an earlier band's bytes to the next.
void RowEncoder::Prepare(int, int, const float *,
                         std::vector<unsigned char> *prepared) {
  prepared->clear();
}

// Default that ignores the byte pointer and encodes from the floats, so `pixels` must be filled
// even when bytes are passed too.
std::string RowEncoder::WriteBand(int y, int rows, const float *pixels,
                                  const unsigned char *,
                                  const std::vector<unsigned char> &prepared) {
  return Write(y, rows, pixels, prepared);
}

// Default that fills only `pixels`; the byte buffer is left untouched and must not be read
// afterwards.
std::string RowDecoder::ReadBand(int y, int rows, float *pixels,
                                 unsigned char *) {
  return Read(y, rows, pixels);
}

// Neither `ok` nor `error` is looked at here, so a failed result has to be turned away beforehand.
// The fields are copied from image_ because decoded.image has already been moved from.
WholeImageDecoder::WholeImageDecoder(ImageResult decoded)
    : image_(std::move(decoded.image)) {
  info_.width = image_.width;
  info_.height = image_.height;
  info_.channels = image_.channels;
  info_.had_alpha = image_.had_alpha;
  info_.whole = true;
  info_.warnings = std::move(decoded.warnings);
}

// Bands may be asked for in any order and more than once, since the pixels stay in memory. The
// range is not checked: y and y + rows must lie within the height. With 4 pixels of 3 channels a
// row is 12 floats, so y = 2 starts at float 24.
std::string WholeImageDecoder::Read(int y, int rows, float *pixels) {
  const size_t row =
      static_cast<size_t>(image_.width) * static_cast<size_t>(image_.channels);
  std::memcpy(pixels, image_.pixels.data() + static_cast<size_t>(y) * row,
              static_cast<size_t>(rows) * row * sizeof(float));
  return {};
}

// Takes over the decoder and reads its full height in one call. `error` is used only when the
// decoder is null; after that, Read's own message decides.
ImageResult ReadAllRows(DecoderResult decoder, const std::string &error) {
  ImageResult r;
  if (!decoder) {
    r.error = error;
    return r;
  }
  // A reference, not a copy, so that warnings added while the rows are read are seen below.
  const RowImageInfo &info = decoder->info();
  r.image.width = info.width;
  r.image.height = info.height;
  r.image.channels = info.channels;
  r.image.had_alpha = info.had_alpha;
  // Each factor is widened before multiplying, as the product of the ints could overflow.
  r.image.pixels.resize(static_cast<size_t>(info.width) *
                        static_cast<size_t>(info.height) *
                        static_cast<size_t>(info.channels));
  r.error = decoder->Read(0, info.height, r.image.pixels.data());
  // After the rows: a decoder may find more to warn of as it reads them.
  r.warnings = info.warnings;
  r.ok = r.error.empty();
  // A failed read may have filled some rows; dropping the image keeps a partial one from being
  // used.
  if (!r.ok) r.image = Image();
  return r;
}

// Runs the encoder's sequence with the whole image as one band: Prepare, then Write with the
// prepared bytes, then Finish. A failed Write skips Finish, and its message is the one returned.
std::string WriteAllRows(RowEncoder *encoder, const Image &image) {
  std::vector<unsigned char> prepared;
  encoder->Prepare(0, image.height, image.pixels.data(), &prepared);
  std::string error =
      encoder->Write(0, image.height, image.pixels.data(), prepared);
  return error.empty() ? encoder->Finish() : error;
}

// Returns a phrase for each thing the output would lose, ready to be joined into a message; an
// empty list means nothing to report. `grey` is needed only to judge whether a PNG can hold the
// ICC profile.
std::vector<std::string> NotKept(const RowImageInfo &info, ImageFormat format,
                                 bool grey) {
  const ImageDescription &desc = info.desc;
  const bool exr =
      format == ImageFormat::kExr || format == ImageFormat::kExrHalf;
  // Channels, windows, attributes and further parts are reported unless OpenEXR goes to OpenEXR;
  // either half or float output counts.
  const bool kept = exr && desc.format == "openexr";
  // A TIFF's descriptive tags, into a TIFF.
  const bool tags_kept = format == ImageFormat::kTiff && info.tiff;
  std::vector<std::string> lost;
  auto names = [](const std::vector<std::string> &list) {
    std::string joined;
    for (const std::string &n : list)
      joined += (joined.empty() ? "" : ", ") + n;
    return joined;
  };
  if (!kept) {
    std::vector<std::string> channels;
    // Only the channel index of each plane is used here, to look up the name in the description.
    for (const PassThroughLayout::Plane &plane :
         PassThroughFor(desc, info.shaded, 0, 1).planes) {
      channels.push_back(
          desc.channels[static_cast<size_t>(plane.channel)].name);
    }
    if (!channels.empty()) lost.push_back("channels " + names(channels));
    // The same window moved to the origin: x from 10 to 109 becomes 0 to 99. A difference means
    // the position is lost, as does a display window unlike the data window.
    const Box2i at_origin{0, 0, desc.data_window.max_x - desc.data_window.min_x,
                          desc.data_window.max_y - desc.data_window.min_y};
    if (!desc.format.empty() && (desc.data_window != at_origin ||
                                 desc.display_window != desc.data_window)) {
      lost.push_back("the data window's place in the display window");
    }
    std::vector<std::string> attributes;
    // Every OpenEXR file has a screen window: only one of its own is lost.
    static const unsigned char kCentre[8] = {};
    static const unsigned char kWidth[4] = {0, 0, 0x80, 0x3f};
    for (const Attribute &a : desc.attributes) {
      // The size is compared before the bytes, so memcmp never reads past the end of a shorter
      // value.
      const bool plain =
          (a.name == "screenWindowCenter" && a.value.size() == 8 &&
           std::memcmp(a.value.data(), kCentre, 8) == 0) ||
          (a.name == "screenWindowWidth" && a.value.size() == 4 &&
           std::memcmp(a.value.data(), kWidth, 4) == 0);
      if (!plain) attributes.push_back(a.name);
    }
    // A TIFF's tags arrive in the same attribute list, so only the wording and the exception for
    // TIFF output differ.
    if (!attributes.empty() && !tags_kept) {
      lost.push_back((info.tiff ? "tags " : "attributes ") + names(attributes));
    }
  }
  // Reported even from OpenEXR to OpenEXR, because the smaller levels were never read.
  if (kept && desc.levels != ImageDescription::Levels::kOne) {
    lost.push_back(
        "the smaller levels of its tiles (the full resolution "
        "alone is read)");
  }
  // Those KeepsExifAndIcc does not tell: a PNG keeps what PNG allows.
  if (format == ImageFormat::kPng) {
    if (!info.icc_profile.empty() && !PngHoldsIcc(info.icc_profile, grey)) {
      lost.push_back("an ICC profile");
    }
    if (!info.exif.empty() && !PngHoldsExif(info.exif)) lost.push_back("Exif");
  } else if (!info.text.empty()) {
    lost.push_back("text chunks");
  }
  // With 2 parts the phrase is "part 2"; with 4 it is "parts 2 to 4".
  if (info.parts > 1 && !kept) {
    lost.push_back((info.parts == 2
                        ? std::string("part 2")
                        : "parts 2 to " + std::to_string(info.parts)) +
                   " (only the first is read)");
  }
  return lost;
}

// Chooses the decoder by content, so a wrong extension does no harm; `name` serves the messages.
// *error must be empty on entry, because any text in it after ReadAt is taken as a failed read.
DecoderResult OpenImage(ByteSource *source, const std::string &name,
                        const DecodeLimits &limits, std::string *error) {
  static const unsigned char kPng[8] = {0x89, 'P',  'N',  'G',
                                        '\r', '\n', 0x1a, '\n'};
  unsigned char head[8] = {};
  const size_t size = source->ReadAt(0, head, sizeof head, error);
  if (!error->empty()) return nullptr;
  if (size == 0) {
    *error = name + ": empty file, not an image";
    return nullptr;
  }
  // Checking `size` first keeps a short file from matching on the zeros that fill the rest of
  // `head`.
  auto starts = [&](const void *magic, size_t n) {
    return size >= n && std::memcmp(head, magic, n) == 0;
  };
  if (starts(kPng, sizeof kPng)) return OpenPng(source, name, limits, error);
  if (starts("\xff\xd8\xff", 3)) return OpenJpeg(source, name, limits, error);
  if (LooksLikeRadianceHdr(head, size)) {
    return OpenRadianceHdr(source, name, limits, error);
  }
  if (LooksLikePfm(head, size)) return OpenPfm(source, name, limits, error);
  if (IsExr(head, size)) return OpenExr(source, name, limits, error);
  // A TIFF may be in either byte order, and the number after the order mark is stored in that
  // order, hence two signatures.
  static const unsigned char kTiffLittle[4] = {'I', 'I', 42, 0};
  static const unsigned char kTiffBig[4] = {'M', 'M', 0, 42};
  if (starts(kTiffLittle, 4) || starts(kTiffBig, 4)) {
    return OpenTiff(source, name, limits, error);
  }
  *error = name + ": not a PNG, JPEG, HDR, PFM, OpenEXR or TIFF image";
  return nullptr;
}

namespace {

// A TIFF input's layout, in the samples asked for; another format's image
// as float, every value kept, Deflate making it small.
TiffLayout TiffLayoutFor(const EncodeOptions &options) {
  TiffLayout layout;
  if (options.input != nullptr && options.input->tiff) {
    layout = *options.input->tiff;
    // Grey stays grey only when the image shaded is: one sample would
    // lose the colour a module gives it.
    layout.grey = layout.grey && options.grey;
  }
  // A type asked for overrides the input's depth: an 8-bit TIFF with kFloat requested is written
  // with 32 bits. Whatever is neither kUint8 nor kUint16 becomes 32, kHalf included.
  if (options.has_data_type) {
    layout.bits = options.data_type == SampleType::kUint8    ? 8
                  : options.data_type == SampleType::kUint16 ? 16
                                                             : 32;
  }
  return layout;
}

}  // namespace

// The encoder is given the sink as a plain pointer, so the sink must outlive it. kNone yields
// null, which callers must rule out or test for.
std::unique_ptr<RowEncoder> MakeEncoder(ImageFormat format, int width,
                                        int height, int channels,
                                        ByteSink *sink, const std::string &name,
                                        const EncodeOptions &options) {
  switch (format) {
    case ImageFormat::kPng:
      return PngEncoder(width, height, channels, options, sink, name);
    case ImageFormat::kJpeg:
      return JpegEncoder(width, height, channels, options, sink, name);
    case ImageFormat::kHdr:
      return RadianceHdrEncoder(width, height, channels, sink, name);
    case ImageFormat::kPfm:
      return PfmEncoder(width, height, channels, sink, name);
    case ImageFormat::kExr:
    case ImageFormat::kExrHalf:
      return ExrEncoder(width, height, channels,
                        format == ImageFormat::kExrHalf, sink, name, options);
    case ImageFormat::kTiff:
      return TiffEncoder(width, height, channels, TiffLayoutFor(options),
                         options.input, sink, name);
    case ImageFormat::kNone: break;
  }
  return nullptr;
}

ImageResult DecodeImage(const unsigned char *data, size_t size,
                        const std::string &name, size_t max_pixels) {
  MemorySource source(data, size);
  std::string error;
  // `error` is passed by reference on purpose: arguments are evaluated in no fixed order, and a
  // copy could be taken before OpenImage has set the message.
  return ReadAllRows(OpenImage(&source, name, {max_pixels, max_pixels}, &error),
                     error);
}

ImageResult ReadImage(const std::string &path) {
  std::string error;
  const std::unique_ptr<InputFile> file = InputFile::Open(path, &error);
  if (!file) {
    ImageResult r;
    r.error = error;
    return r;
  }
  // `file` and `source` are locals that stay alive until ReadAllRows has finished with the
  // decoder.
  FileSource source(file.get());
  return ReadAllRows(
      OpenImage(&source, path, {kMaxImagePixels, kMaxImagePixels}, &error),
      error);
}

namespace {

// One table serves both the listing and the lookup, so a name shown in a message is always
// accepted. Its order is the order of the listing.
const struct {
  const char *name;
  ImageFormat format;
} kFormats[] = {
    {"png", ImageFormat::kPng},  {"jpeg", ImageFormat::kJpeg},
    {"hdr", ImageFormat::kHdr},  {"pfm", ImageFormat::kPfm},
    {"exr", ImageFormat::kExr},  {"exr-half", ImageFormat::kExrHalf},
    {"tiff", ImageFormat::kTiff}};

}  // namespace

std::string ImageFormatNames() {
  std::string names;
  for (const auto &f : kFormats) {
    names += std::string(names.empty() ? "" : ", ") + f.name;
  }
  return names;
}

// The match is exact and case-sensitive: "PNG" and "jpg" both give kNone. ImageFormatOfPath lowers
// the case and handles the short extensions itself.
ImageFormat ImageFormatNamed(const std::string &name) {
  for (const auto &f : kFormats) {
    if (name == f.name) return f.format;
  }
  return ImageFormat::kNone;
}

const char *ImageFormatTitle(ImageFormat format) {
  switch (format) {
    case ImageFormat::kPng: return "PNG";
    case ImageFormat::kJpeg: return "JPEG";
    case ImageFormat::kHdr: return "Radiance HDR";
    case ImageFormat::kPfm: return "PFM";
    case ImageFormat::kExr:
    case ImageFormat::kExrHalf: return "OpenEXR";
    case ImageFormat::kTiff: return "TIFF";
    case ImageFormat::kNone: break;
  }
  return "unknown";
}

// An extension shorter than 2 is empty or a lone dot; stopping there also keeps substr(1) from
// throwing on an empty string. "A.JPG" becomes ".jpg" and so kJpeg, while ".jpeg" is found through
// the table.
ImageFormat ImageFormatOfPath(const std::string &path) {
  const std::string ext = Extension(path);
  // exr-half is no extension: a half file is still .exr.
  if (ext.size() < 2 || ext == ".exr-half") return ImageFormat::kNone;
  if (ext == ".jpg") return ImageFormat::kJpeg;
  if (ext == ".tif") return ImageFormat::kTiff;
  return ImageFormatNamed(ext.substr(1));
}

// Written as exclusions, so a format added to the enum counts as keeping high values until it is
// named here. TIFF is answered without regard to its depth; KeepsOf refines that.
bool KeepsHighValues(ImageFormat format) {
  return format != ImageFormat::kNone && format != ImageFormat::kPng &&
         format != ImageFormat::kJpeg;
}

// TIFF is left out because its answer depends on the layout, which only KeepsOf knows.
bool KeepsNegativeValues(ImageFormat format) {
  return format == ImageFormat::kPfm || format == ImageFormat::kExr ||
         format == ImageFormat::kExrHalf;
}

bool KeepsAlpha(ImageFormat format) {
  return format == ImageFormat::kPng || format == ImageFormat::kExr ||
         format == ImageFormat::kExrHalf;
}

bool KeepsExifAndIcc(ImageFormat format) {
  return format == ImageFormat::kJpeg || format == ImageFormat::kPng;
}

// Starts from the per-format answers, then replaces those that depend on a TIFF's layout. A 16-bit
// TIFF keeps neither values above 1 nor below 0, a 32-bit one keeps both. Its `exif` stays false,
// though `icc` is set.
OutputKeeps KeepsOf(ImageFormat format, const EncodeOptions &options) {
  OutputKeeps keeps;
  keeps.above_one = KeepsHighValues(format);
  keeps.below_zero = KeepsNegativeValues(format);
  keeps.alpha = KeepsAlpha(format);
  keeps.exif = keeps.icc = KeepsExifAndIcc(format);
  if (format == ImageFormat::kTiff) {
    const TiffLayout layout = TiffLayoutFor(options);
    keeps.above_one = keeps.below_zero = layout.bits == 32;
    keeps.alpha = layout.alpha;
    keeps.icc = true;
  }
  return keeps;
}

// kHdr and kNone give an empty list, so a caller must not count on a first element.
std::vector<SampleType> DataTypesOf(ImageFormat format) {
  switch (format) {
    case ImageFormat::kPng: return {SampleType::kUint8, SampleType::kUint16};
    case ImageFormat::kJpeg: return {SampleType::kUint8};
    case ImageFormat::kPfm: return {SampleType::kFloat};
    case ImageFormat::kExr:
    case ImageFormat::kExrHalf: return {SampleType::kHalf, SampleType::kFloat};
    case ImageFormat::kTiff:
      return {SampleType::kUint8, SampleType::kUint16, SampleType::kFloat};
    case ImageFormat::kHdr:
    case ImageFormat::kNone: break;
  }
  return {};
}

bool EncodeImage(const std::string &path, const Image &image,
                 std::vector<unsigned char> *out) {
  return EncodeImage(ImageFormatOfPath(path), image, out);
}

// *out is meaningful only when true is returned, as a failure can come after some bytes were
// written. The encoder's message is reduced to the bool; use WriteImage where the cause is wanted.
bool EncodeImage(ImageFormat format, const Image &image,
                 std::vector<unsigned char> *out) {
  out->clear();
  MemorySink sink(out);
  const std::unique_ptr<RowEncoder> encoder = MakeEncoder(
      format, image.width, image.height, image.channels, &sink, "image");
  return encoder && WriteAllRows(encoder.get(), image).empty();
}

std::string WriteImage(const std::string &path, const Image &image,
                       ImageFormat format) {
  if (format == ImageFormat::kNone) format = ImageFormatOfPath(path);
  if (format == ImageFormat::kNone) {
    return path +
           ": unknown output format (use .png, .jpg, .hdr, .pfm, .exr or "
           ".tif)";
  }
  // Nothing is written that ReadImage would refuse.
  const size_t w = static_cast<size_t>(std::max(image.width, 0));
  const size_t h = static_cast<size_t>(std::max(image.height, 0));
  if (w == 0 || h == 0) return path + ": an image of no pixels";
  // Dividing avoids a product that could wrap, and h is known not to be 0 here. With a limit of
  // 2^26 and h = 8192, a width of 8192 passes and 8193 is refused.
  if (w > kMaxImagePixels / h) {
    return path + ": " + TooLarge(w, h, kMaxImagePixels) + " for writing";
  }
  std::string error;
  // Created only after the checks, so a refused image leaves nothing on disk.
  const std::unique_ptr<OutputFile> file = OutputFile::Create(path, &error);
  if (!file) return error;
  FileSink sink(file.get());
  // The format cannot be kNone by now, so MakeEncoder has a case for it. Declared last, the
  // encoder is destroyed before the sink and file it writes through.
  const std::unique_ptr<RowEncoder> encoder = MakeEncoder(
      format, image.width, image.height, image.channels, &sink, path);
  error = WriteAllRows(encoder.get(), image);
  // Commit runs while the encoder still exists, so Finish must already have handed over
  // everything; bytes written on destruction would come too late.
  return error.empty() ? file->Commit() : error;
}

}  // namespace mirel::host
