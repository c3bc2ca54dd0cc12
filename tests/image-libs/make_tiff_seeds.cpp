// Writes the TIFF files of fuzz/corpus/tiff/ into the folder given, through
// libtiff itself: one of each layout the reader takes or refuses, small, so
// that they serve the TIFF fuzzer as seeds and the unit tests as fixtures.
// Sample c of pixel (x, y) is (x * 7 + y * 13 + c * 50) % 256 in 8 bits,
// that times 257 in 16, and that / 64 - 1 as float; alpha is sample 3's.
//   make_tiff_seeds DIR
#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// 21 rows make five strips, the last of one row; 37 by 21 pixels make 3 by 2 tiles that overrun
// the image; a row of bits ends in a partial byte.
constexpr uint32_t kW = 37, kH = 21;

// Pixel (36, 20), sample 2, gives 252 + 260 + 100 = 612, and 612 % 256 = 100, which Put stores as
// 100, 25700 or 0.5625.
unsigned Base(uint32_t x, uint32_t y, uint32_t c) {
  return (x * 7 + y * 13 + c * 50) % 256;
}

struct Seed {
  const char *name;
  const char *mode;  // "w", or "wb" for big-endian
  // samples counts the alpha too; extra is its EXTRASAMPLES kind, 0 for none.
  uint16_t bits, format, photometric, samples, extra, planar, compression;
  // PREDICTOR_NONE is the plain 1 of the table, and leaves the tag unset.
  uint16_t predictor;
  uint32_t tile;  // 0: strips of 5 rows
  bool icc;
};

// Appends one sample in the machine's own byte order, as libtiff expects; it swaps the bytes
// itself when the file's order differs. Coordinates beyond the image are valid here, since tile
// padding uses them.
void Put(std::vector<unsigned char> *out, const Seed &s, uint32_t x, uint32_t y,
         uint32_t c) {
  const unsigned v = Base(x, y, c);
  if (s.bits == 8) {
    out->push_back(static_cast<unsigned char>(v));
  } else if (s.bits == 16) {
    // 257 is 0x0101, so the byte repeats: 100 becomes 0x6464, and 255 becomes 65535, the 16-bit
    // maximum.
    const auto w = static_cast<uint16_t>(v * 257);
    const auto *p = reinterpret_cast<const unsigned char *>(&w);
    out->insert(out->end(), p, p + 2);
  } else if (s.bits == 32) {
    // The division is exact, and the results run from -1 to 2.984375, so some lie below 0 and some
    // above 1.
    const float f = static_cast<float>(v) / 64.0f - 1.0f;
    const auto *p = reinterpret_cast<const unsigned char *>(&f);
    out->insert(out->end(), p, p + 4);
  } else {  // 1 bit: a whole byte of 8 pixels, written once a row
    // A row of 37 pixels pushes at x = 0, 8, 16, 24 and 32, the five bytes a padded row takes.
    // This holds for one sample a pixel.
    if (x % 8 == 0) out->push_back(static_cast<unsigned char>(v));
  }
}

bool Write(const std::string &dir, const Seed &s) {
  const std::string path = dir + "/" + s.name;
  TIFF *t = TIFFOpen(path.c_str(), s.mode);
  if (t == nullptr) return false;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kW);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, kH);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, s.bits);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, s.format);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, s.photometric);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, s.samples);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, s.planar);
  // Must come before the predictor: libtiff accepts that tag only once a codec that has it is
  // chosen.
  TIFFSetField(t, TIFFTAG_COMPRESSION, s.compression);
  if (s.predictor != PREDICTOR_NONE) {
    TIFFSetField(t, TIFFTAG_PREDICTOR, s.predictor);
  }
  // Follows SAMPLESPERPIXEL, which libtiff checks the number of extra samples against.
  if (s.extra != 0) TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &s.extra);
  if (s.photometric == PHOTOMETRIC_PALETTE) {
    // One entry for each pixel value, 256 at 8 bits. libtiff copies the entries, so map may end
    // with this block.
    std::vector<uint16_t> map(size_t{1} << s.bits);
    for (size_t i = 0; i < map.size(); ++i) {
      map[i] = static_cast<uint16_t>(i * 257);
    }
    TIFFSetField(t, TIFFTAG_COLORMAP, map.data(), map.data(), map.data());
  }
  if (s.icc) {
    const char profile[] = "not a real profile";
    TIFFSetField(t, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(sizeof profile),
                 profile);
  }
  // Separate planes put one sample a pixel in each block: planar RGB is 3 planes of 1, interleaved
  // RGB 1 plane of 3.
  const uint16_t planes = s.planar == PLANARCONFIG_SEPARATE ? s.samples : 1;
  const uint16_t per_pixel = s.planar == PLANARCONFIG_SEPARATE ? 1 : s.samples;
  bool ok = true;
  if (s.tile != 0) {
    TIFFSetField(t, TIFFTAG_TILEWIDTH, s.tile);
    TIFFSetField(t, TIFFTAG_TILELENGTH, s.tile);
    for (uint16_t p = 0; p < planes; ++p) {
      for (uint32_t ty = 0; ty < kH; ty += s.tile) {
        for (uint32_t tx = 0; tx < kW; tx += s.tile) {
          std::vector<unsigned char> tile;
          // Not cut at the image's edge, since libtiff takes whole tiles: the one at (32, 16) runs
          // to x = 47 and y = 31, its padding continuing the pattern.
          for (uint32_t y = ty; y < ty + s.tile; ++y) {
            for (uint32_t x = tx; x < tx + s.tile; ++x) {
              for (uint16_t c = 0; c < per_pixel; ++c) {
                Put(&tile, s, x, y, planes > 1 ? p : c);
              }
            }
          }
          // Tiles are numbered plane by plane: (32, 16) in plane 1 is 2 + 1 * 3 + 6 = 11. Once a
          // write fails, ok skips the later ones, but the file is still closed.
          ok = ok && TIFFWriteEncodedTile(
                         t, TIFFComputeTile(t, tx, ty, 0, p), tile.data(),
                         static_cast<tmsize_t>(tile.size())) >= 0;
        }
      }
    }
  } else {
    constexpr uint32_t kRows = 5;
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, kRows);
    for (uint16_t p = 0; p < planes; ++p) {
      for (uint32_t y0 = 0; y0 < kH; y0 += kRows) {
        std::vector<unsigned char> strip;
        // Unlike a tile, the last strip is cut short: y0 = 20 gives a single row.
        for (uint32_t y = y0; y < y0 + kRows && y < kH; ++y) {
          for (uint32_t x = 0; x < kW; ++x) {
            for (uint16_t c = 0; c < per_pixel; ++c) {
              Put(&strip, s, x, y, planes > 1 ? p : c);
            }
          }
        }
        // The strip at y0 = 10 in plane 2 is number 10 / 5 + 2 * 5 = 12.
        ok = ok &&
             TIFFWriteEncodedStrip(t, TIFFComputeStrip(t, y0, p), strip.data(),
                                   static_cast<tmsize_t>(strip.size())) >= 0;
      }
    }
  }
  TIFFClose(t);
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    (void)std::fprintf(stderr, "usage: make_tiff_seeds DIR\n");
    return 2;
  }
  const uint16_t kU = SAMPLEFORMAT_UINT, kF = SAMPLEFORMAT_IEEEFP;
  const uint16_t kGrey = PHOTOMETRIC_MINISBLACK, kRgb = PHOTOMETRIC_RGB;
  const uint16_t kContig = PLANARCONFIG_CONTIG;
  const uint16_t kSeparate = PLANARCONFIG_SEPARATE;
  const uint16_t kUnass = EXTRASAMPLE_UNASSALPHA;
  const uint16_t kAssoc = EXTRASAMPLE_ASSOCALPHA;
  const Seed seeds[] = {
      {"grey8.tif", "w", 8, kU, kGrey, 1, 0, kContig, COMPRESSION_NONE, 1, 0,
       false},
      {"grey-alpha16-lzw.tif", "w", 16, kU, kGrey, 2, kUnass, kContig,
       COMPRESSION_LZW, PREDICTOR_HORIZONTAL, 0, false},
      {"rgb8-packbits-big-endian.tif", "wb", 8, kU, kRgb, 3, 0, kContig,
       COMPRESSION_PACKBITS, 1, 0, false},
      {"rgba16-deflate-tiled-big-endian.tif", "wb", 16, kU, kRgb, 4, kAssoc,
       kContig, COMPRESSION_ADOBE_DEFLATE, 1, 16, false},
      {"rgb-float-lzw-tiled.tif", "w", 32, kF, kRgb, 3, 0, kContig,
       COMPRESSION_LZW, PREDICTOR_FLOATINGPOINT, 16, false},
      {"rgba-float-deflate.tif", "w", 32, kF, kRgb, 4, kUnass, kContig,
       COMPRESSION_ADOBE_DEFLATE, 1, 0, false},
      {"rgb16-planar.tif", "w", 16, kU, kRgb, 3, 0, kSeparate, COMPRESSION_NONE,
       1, 0, false},
      {"rgb8-planar-tiled-lzw.tif", "w", 8, kU, kRgb, 3, 0, kSeparate,
       COMPRESSION_LZW, 1, 16, false},
      {"icc.tif", "w", 8, kU, kRgb, 3, 0, kContig, COMPRESSION_NONE, 1, 0,
       true},
      {"palette.tif", "w", 8, kU, PHOTOMETRIC_PALETTE, 1, 0, kContig,
       COMPRESSION_NONE, 1, 0, false},
      {"bilevel.tif", "w", 1, kU, kGrey, 1, 0, kContig, COMPRESSION_PACKBITS, 1,
       0, false},
  };
  for (const Seed &s : seeds) {
    if (!Write(argv[1], s)) {
      (void)std::fprintf(stderr, "make_tiff_seeds: %s not written\n", s.name);
      return 1;
    }
  }
  return 0;
}
