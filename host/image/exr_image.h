// OpenEXR through the OpenEXR library.
//
// Reads the first part of a file, scanline or tiled (the full-resolution
// level), as its data window, described whole (RowImageInfo::desc).
// Channels R, G, B (and A) are read as floats for shading; a grey image's
// Y (and A) is copied to R, G and B. Half, float and uint samples are all
// read as float, uint by value. Every other channel comes through as
// stored. Deep data, subsampled shaded channels and files with neither
// R, G, B nor Y are refused. Scanline files are read a band of rows at a
// time, tiled ones whole (OpenExr, image_codecs.h).
// Writes an OpenEXR input's description back (every channel, window,
// attribute, the compression, line order and tiles), with the shaded
// channels' values; from another input, RGB or RGBA as the image has, ZIP
// compressed, float (every bit kept) or half (as half rounding gives).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "image_io.h"

namespace mirel::host {

// Whether the bytes begin with OpenEXR's magic number.
bool IsExr(const unsigned char *data, size_t size);

}  // namespace mirel::host
