// Reading and writing images as linear float RGB(A).
//
// Reads PNG (8 or 16 bit, through libspng), JPEG (through libjpeg-turbo),
// Radiance HDR (radiance_hdr.h), PFM (pfm.h), OpenEXR (through the
// OpenEXR library; exr_image.h says what of it) and TIFF (through libtiff;
// OpenTiff in image_codecs.h). 8- and 16-bit images are decoded to linear
// light: from sRGB, or a PNG's stated gamma; HDR, PFM, OpenEXR and float
// TIFF are linear already. A JPEG is turned as its Exif orientation says.
// Writes by the output's extension, or the format named:
//   .png  8- or 16-bit RGB(A) or grey, values clamped to 0..1, NaN 0: 16
//         bits for a 16-bit input; a PNG input's colour chunks, pHYs and
//         text kept, its values stored as it had them; else sRGB; an input's
//         Exif and ICC profile carried over (PngEncoder in image_codecs.h)
//   .jpg  8-bit sRGB baseline JPEG (also .jpeg), RGB or grey, clamped as
//         .png, no alpha; an input's Exif and ICC profile carried over
//   .hdr  Radiance RGBE: values above 1 kept, negatives and NaN written as 0,
//         +inf and values past the largest RGBE value written as it, no alpha
//   .pfm  float32 RGB, every value exactly as computed (negatives, infinities
//         and NaN included), no alpha
//   .exr  OpenEXR float RGB(A), every bit kept; as exr-half, half RGB(A)
//   .tif  TIFF (also .tiff): laid out as the TIFF it was read from
//         (RowImageInfo::tiff), else float RGB(A), Deflate
// The same bound holds for writing a whole image as for reading one, so
// that whatever is written can be read back.
// A file is written to a temporary name beside the output and renamed into
// place only when complete.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace mirel::host {

struct RowImageInfo;

struct Image {
  int width = 0;
  int height = 0;
  int channels = 0;           // 3 (RGB) or 4 (RGBA)
  bool had_alpha = false;     // the file read had an alpha channel
  std::vector<float> pixels;  // row-major, top row first, linear light
};

// The most pixels of an image held whole in memory: one read or written
// whole here, or one a decoder has to hold (shading a file otherwise goes a
// band at a time, and is bounded by the formats alone).
inline constexpr size_t kMaxImagePixels =
    sizeof(void *) == 4 ? (size_t{1} << 24) : (size_t{1} << 26);

struct ImageResult {
  bool ok = false;
  std::string error;  // names the file and the cause
  // What was read but not honoured (a colour profile, say), each naming
  // the file: the image is still usable.
  std::vector<std::string> warnings;
  Image image;
};

// Reads an image file; never throws for a bad file.
ImageResult ReadImage(const std::string &path);

// Decodes image bytes (the file's whole content); `name` is used in errors.
// An image of more than `max_pixels` is refused before it is decoded.
ImageResult DecodeImage(const unsigned char *data, size_t size,
                        const std::string &name,
                        size_t max_pixels = kMaxImagePixels);

enum class ImageFormat {
  kNone,
  kPng,
  kJpeg,
  kHdr,
  kPfm,
  kExr,
  kExrHalf,
  kTiff
};

// A JPEG's quality unless told otherwise: high enough that shading's
// gradients show no blocks.
inline constexpr int kDefaultJpegQuality = 95;

// The names ImageFormatNamed knows, for a message: "png, hdr, ...".
std::string ImageFormatNames();
// The format a name such as "exr" or "exr-half" stands for, or kNone.
ImageFormat ImageFormatNamed(const std::string &name);
// The format's name in a sentence: "PNG", "OpenEXR", "Radiance HDR".
const char *ImageFormatTitle(ImageFormat format);
// The format `path`'s extension stands for, or kNone.
ImageFormat ImageFormatOfPath(const std::string &path);
// Whether the format keeps values above 1; values below 0; an alpha
// channel; an input's Exif and ICC profile (a PNG, those PNG allows:
// NotKept names the others).
bool KeepsHighValues(ImageFormat format);
bool KeepsNegativeValues(ImageFormat format);
bool KeepsAlpha(ImageFormat format);
bool KeepsExifAndIcc(ImageFormat format);

// Writes an RGB or RGBA image in `format`, or by `path`'s extension for
// kNone; returns an error message, empty on success.
std::string WriteImage(const std::string &path, const Image &image,
                       ImageFormat format = ImageFormat::kNone);

// Encodes an image in the format for `path`'s extension.
bool EncodeImage(const std::string &path, const Image &image,
                 std::vector<unsigned char> *out);
bool EncodeImage(ImageFormat format, const Image &image,
                 std::vector<unsigned char> *out);

float SrgbToLinear(float v);
float LinearToSrgb(float v);

}  // namespace mirel::host
