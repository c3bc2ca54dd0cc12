// Shades an image through a module: one shade call per pixel, the pixel's
// linear RGB as the sample colour, a filter colour and alpha as the source.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host_records.h"
#include "image_io.h"

namespace mirel::host {

struct ShadeImageOptions {
  float filter[3] = {1.0f, 1.0f, 1.0f};
  uint32_t alpha_bits = 0x3f800000u;  // 1.0f
  unsigned threads = 1;
};

// Returns an RGBA image: filteredColor and the sample's alpha per pixel.
// The per-pixel loop allocates nothing: each thread owns one sample and one
// call record, and all threads share one source record, as a host does.
// With a null `shade` it makes the same pass without calling anything (the
// colour goes straight through), which measures the host's own cost.
Image ShadeImage(ShaderShadeFn shade, const Image &input,
                 const ShadeImageOptions &options);

// The same into `out`, whose pixel buffer is reused when it is already the
// right size, so repeated passes allocate nothing.
void ShadeImageInto(ShaderShadeFn shade, const Image &input,
                    const ShadeImageOptions &options, Image *out);

// One shade call for each of `pixels` pixels: the colour from `in`
// (`in_channels` floats a pixel, the first three taken), filteredColor and
// alpha to `out` (`out_channels` floats a pixel: 4, or 3 to leave alpha
// out). With a null `shade`, the colour goes straight through. `source` is
// shared by every call, as a host shares it. `out` may be `in` when the
// channels match: a pixel's colour is read before anything of it is
// written.
void ShadePixels(ShaderShadeFn shade, ShadeSource *source, const float *in,
                 size_t in_channels, float *out, size_t pixels,
                 size_t out_channels = 4);

// The source record every call of a pass shares.
ShadeSource MakeShadeSource(const ShadeImageOptions &options);

}  // namespace mirel::host
