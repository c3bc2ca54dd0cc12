// PFM, the portable float map: "PF" (RGB) or "Pf" (grey), width and height,
// a scale whose sign is the byte order (negative: little-endian), a single
// white-space character, then float32 rows bottom first.
//
// Read strictly: the magic followed by white space, whole decimal numbers
// for the size, a decimal scale, no CR anywhere in the header (a CR LF
// header would otherwise put every pixel one byte off), exactly the pixel
// bytes the size implies. Written as "PF", little-endian, every float's
// bits as they are; alpha is not kept.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "image_io.h"

namespace mirel::host {

// Whether `data` begins with a PFM magic ("PF" or "Pf").
bool LooksLikePfm(const unsigned char *data, size_t size);

// Decodes a whole file; every error names `name` and the byte offset.
ImageResult DecodePfm(const unsigned char *data, size_t size,
                      const std::string &name, size_t max_pixels);

void EncodePfm(const Image &image, std::vector<unsigned char> *out);

}  // namespace mirel::host
