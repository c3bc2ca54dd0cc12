// The decoders and encoders behind image_io.h, one per format. Each fills
// `result` and names the file in its errors; the caller has checked nothing
// but the magic bytes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "image_io.h"

namespace mirel::host {

// libspng, 8 and 16 bit, any colour type, interlaced or not.
ImageResult DecodePng(const unsigned char *data, size_t size,
                      const std::string &name, size_t max_pixels);
// 8-bit sRGB RGBA through libspng.
bool EncodePng(const Image &image, std::vector<unsigned char> *out);

// libjpeg-turbo: baseline and progressive, grey or colour, turned as its
// Exif orientation says.
ImageResult DecodeJpeg(const unsigned char *data, size_t size,
                       const std::string &name, size_t max_pixels);

// The Exif orientation (1 to 8) an APP1 segment's body gives, or 0 when it
// gives none or is malformed.
int ExifOrientation(const unsigned char *data, size_t size);

// Turns a decoded image as Exif orientation `orientation` asks, so the top
// row is the top of the picture.
void ApplyOrientation(int orientation, Image *image);

ImageResult Fail(const std::string &name, const std::string &cause);
std::string TooLarge(size_t w, size_t h, size_t max_pixels);

}  // namespace mirel::host
