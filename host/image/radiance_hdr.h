// Radiance HDR (RGBE) reading and writing.
//
// Reads flat scanlines and both run-length forms (the old repeat-the-last-
// pixel runs and the per-channel runs), scanlines top or bottom first and
// left or right first, FORMAT=32-bit_rle_rgbe only. Pixel values are
// divided by the product of the header's EXPOSURE values, which gives back
// the values before the picture was exposed.
// Writes per-channel run-length RGBE (flat where that form cannot hold the
// width): negatives and NaN as 0, and values past the largest RGBE value
// (+inf and 2^127 and above) as that value.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "image_io.h"

namespace mirel::host {

// Whether `data` begins as a Radiance file does ("#?").
bool LooksLikeRadianceHdr(const unsigned char *data, size_t size);

// Decodes a whole file; every error names `name` and the byte offset.
ImageResult DecodeRadianceHdr(const unsigned char *data, size_t size,
                              const std::string &name, size_t max_pixels);

// The largest value RGBE holds: mantissa 255 at the highest exponent.
float LargestRgbeValue();

void EncodeRadianceHdr(const Image &image, std::vector<unsigned char> *out);

}  // namespace mirel::host
