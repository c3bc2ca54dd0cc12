// Writes the OpenEXR files of fuzz/corpus/image/ into the folder given: one
// of each layout the reader takes or refuses, small, so that they serve the
// image fuzzer as seeds and the unit tests as fixtures. Sample c of pixel
// (x, y) is x + 10 y + c / 4 (exact in half), A 0.5; Y images hold R's.
//   make_exr_seeds DIR
#include <ImfChannelList.h>
#include <ImfDeepFrameBuffer.h>
#include <ImfDeepScanLineOutputFile.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfMultiPartOutputFile.h>
#include <ImfOutputFile.h>
#include <ImfOutputPart.h>
#include <ImfPartType.h>
#include <ImfTiledOutputFile.h>
#include <half.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Generates a set of tiny 4x3 OpenEXR files that differ in compression, sample type, channel
// names, sampling, window, tiling, parts and depth. Apart from the deep file, which builds its own
// arrays, a writer fills Planes first: that adds each channel to the header and to the frame
// buffer together, so the two agree. Only then is the output file made from the header and written
// from the frame.
constexpr int kW = 4, kH = 3;

// Pixel (2, 1) has R 12, G 12.25 and B 12.5.
float Sample(int x, int y, int c) {
  return c == 3 ? 0.5f
                : static_cast<float>(x + 10 * y) + static_cast<float>(c) / 4.0f;
}

// Samples of one channel of type `type`, row-major, kept alive with the
// frame buffer that points into them.
struct Planes {
  // One buffer per channel. When the outer vector grows it moves the inner ones, and their storage
  // stays put, so slices made earlier still point at live samples.
  std::vector<std::vector<char>> data;
  Imf::FrameBuffer frame;

  // The header needs its final data window before this call, and the output file must be created
  // after the last one, since this still adds channels to the header.
  void Add(Imf::Header *header, const char *name, Imf::PixelType type, int c,
           int sampling = 1) {
    // Across only: the height, 3, is no multiple of 2.
    header->channels().insert(name, Imf::Channel(type, sampling, 1, false));
    const size_t size = type == Imf::HALF ? 2 : 4;
    // Rounds up so that a partial group still gets a column; here sampling 2 turns 4 pixels into 2
    // stored columns.
    const int w = kW / sampling + (kW % sampling != 0 ? 1 : 0);
    const int h = kH;
    data.emplace_back(size * static_cast<size_t>(w * h));
    char *p = data.back().data();
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // With sampling 2, stored columns 0 and 1 hold the values of pixels 0 and 2.
        const float v = Sample(x * sampling, y, c);
        char *at = p + size * static_cast<size_t>(y * w + x);
        if (type == Imf::HALF) {
          const half h16(v);
          std::memcpy(at, &h16, size);
        } else if (type == Imf::FLOAT) {
          std::memcpy(at, &v, size);
        } else {
          // The fraction is dropped: 12, 12.25 and 12.5 are each stored as 12, so the three colour
          // channels of a UINT file are equal.
          const auto u = static_cast<unsigned>(v);
          std::memcpy(at, &u, size);
        }
      }
    }
    // Make shifts the base pointer so that the window's first pixel lands on p, even when the
    // window does not start at (0, 0). It takes the width in pixels, hence w times sampling.
    const Imath::Box2i window = header->dataWindow();
    frame.insert(name, Imf::Slice::Make(
                           type, p, window.min, int64_t{w} * sampling, h, size,
                           size * static_cast<size_t>(w), sampling, 1));
  }
};

Imf::Header MakeHeader(Imf::Compression compression) {
  Imf::Header header(kW, kH);
  header.compression() = compression;
  return header;
}

// The header is taken by value because adding channels alters it.
void Scanline(const std::string &path, Imf::Header header,
              const std::vector<const char *> &names, Imf::PixelType type,
              int b_sampling = 1) {
  Planes planes;
  for (size_t c = 0; c < names.size(); ++c) {
    // A is recognised by name, not position: in {"Y", "A"} it stands second and still gets 0.5,
    // while Y at index 0 takes R's values.
    const int channel = std::string(names[c]) == "A" ? 3 : static_cast<int>(c);
    planes.Add(&header, names[c], type, channel,
               std::string(names[c]) == "B" ? b_sampling : 1);
  }
  Imf::OutputFile file(path.c_str(), header);
  file.setFrameBuffer(planes.frame);
  file.writePixels(kH);
}

void Tiled(const std::string &path, Imf::LevelMode mode) {
  Imf::Header header = MakeHeader(Imf::ZIP_COMPRESSION);
  // Tiles of 2x2 over 4x3 pixels give two across and two down, the lower pair cut to one row.
  header.setTileDescription(Imf::TileDescription(2, 2, mode));
  Planes planes;
  const char *names[4] = {"R", "G", "B", "A"};
  for (int c = 0; c < 4; ++c) planes.Add(&header, names[c], Imf::HALF, c);
  Imf::TiledOutputFile file(path.c_str(), header);
  file.setFrameBuffer(planes.frame);
  // Only the full-resolution level holds the samples; the others are left
  // as the library fills them, which the reader never looks at.
  file.writeTiles(0, file.numXTiles(0) - 1, 0, file.numYTiles(0) - 1, 0);
  // With mipmaps there are three levels, 4x3, 2x1 and 1x1, so this runs for 1 and 2; with
  // ONE_LEVEL it does not run.
  for (int level = 1; level < file.numLevels(); ++level) {
    const int w = file.levelWidth(level), h = file.levelHeight(level);
    // Four interleaved half channels, value-initialised to zero. A pixel takes 8 bytes, and a row
    // of level 1 takes 16.
    std::vector<half> zero(static_cast<size_t>(w * h) * 4);
    Imf::FrameBuffer frame;
    for (int c = 0; c < 4; ++c) {
      frame.insert(names[c], Imf::Slice(Imf::HALF, (char *)&zero[c], 8,
                                        8 * static_cast<size_t>(w)));
    }
    // The row stride changes with the level, so each needs its own frame buffer before its tiles
    // are written.
    file.setFrameBuffer(frame);
    file.writeTiles(0, file.numXTiles(level) - 1, 0, file.numYTiles(level) - 1,
                    level);
  }
}

void MultiPart(const std::string &path) {
  std::vector<Imf::Header> headers(2, MakeHeader(Imf::ZIP_COMPRESSION));
  // Parts of one file must have distinct names, and each header must state its type. Both are
  // complete before the file is created from them.
  headers[0].setName("beauty");
  headers[1].setName("depth");
  headers[0].setType(Imf::SCANLINEIMAGE);
  headers[1].setType(Imf::SCANLINEIMAGE);
  Planes first, second;
  const char *names[3] = {"R", "G", "B"};
  for (int c = 0; c < 3; ++c) first.Add(&headers[0], names[c], Imf::FLOAT, c);
  second.Add(&headers[1], "Z", Imf::FLOAT, 0);
  Imf::MultiPartOutputFile file(path.c_str(), headers.data(), 2);
  Imf::OutputPart part0(file, 0), part1(file, 1);
  part0.setFrameBuffer(first.frame);
  part0.writePixels(kH);
  part1.setFrameBuffer(second.frame);
  part1.writePixels(kH);
}

void Deep(const std::string &path) {
  Imf::Header header = MakeHeader(Imf::ZIPS_COMPRESSION);
  header.setType(Imf::DEEPSCANLINE);
  header.channels().insert("R", Imf::Channel(Imf::FLOAT));
  std::vector<unsigned> counts(size_t{kW} * kH, 1);
  std::vector<float> values(size_t{kW} * kH, 1.0f);
  std::vector<float *> pointers(size_t{kW} * kH);
  // A deep slice holds a pointer per pixel to that pixel's samples. These point into values, which
  // must not be resized before the write.
  for (size_t i = 0; i < pointers.size(); ++i) pointers[i] = &values[i];
  Imf::DeepFrameBuffer frame;
  // The counts tell the library how many samples to read behind each pointer, here one.
  frame.insertSampleCountSlice(
      Imf::Slice(Imf::UINT, (char *)counts.data(), 4, size_t{4} * kW));
  // The first two strides step between pointers across and down; the last steps between the
  // samples of one pixel.
  frame.insert(
      "R", Imf::DeepSlice(Imf::FLOAT, (char *)pointers.data(), sizeof(float *),
                          sizeof(float *) * kW, sizeof(float)));
  Imf::DeepScanLineOutputFile file(path.c_str(), header);
  file.setFrameBuffer(frame);
  file.writePixels(kH);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    (void)std::fprintf(stderr, "usage: make_exr_seeds DIR\n");
    return 2;
  }
  const std::string dir = std::string(argv[1]) + "/";
  const std::vector<const char *> rgb = {"R", "G", "B"},
                                  rgba = {"R", "G", "B", "A"};
  Scanline(dir + "rgb-float-zip.exr", MakeHeader(Imf::ZIP_COMPRESSION), rgb,
           Imf::FLOAT);
  Scanline(dir + "rgba-half-piz.exr", MakeHeader(Imf::PIZ_COMPRESSION), rgba,
           Imf::HALF);
  Scanline(dir + "rgb-half-rle.exr", MakeHeader(Imf::RLE_COMPRESSION), rgb,
           Imf::HALF);
  Scanline(dir + "rgb-float-pxr24.exr", MakeHeader(Imf::PXR24_COMPRESSION), rgb,
           Imf::FLOAT);
  Scanline(dir + "rgba-half-b44.exr", MakeHeader(Imf::B44_COMPRESSION), rgba,
           Imf::HALF);
  Scanline(dir + "rgb-half-dwaa.exr", MakeHeader(Imf::DWAA_COMPRESSION), rgb,
           Imf::HALF);
  Scanline(dir + "rgb-uint.exr", MakeHeader(Imf::NO_COMPRESSION), rgb,
           Imf::UINT);
  Scanline(dir + "grey-y.exr", MakeHeader(Imf::ZIP_COMPRESSION), {"Y"},
           Imf::HALF);
  Scanline(dir + "grey-ya.exr", MakeHeader(Imf::ZIP_COMPRESSION), {"Y", "A"},
           Imf::FLOAT);
  Scanline(dir + "layer-only.exr", MakeHeader(Imf::ZIP_COMPRESSION),
           {"diffuse.R", "diffuse.G", "diffuse.B"}, Imf::HALF);
  Scanline(dir + "subsampled-b.exr", MakeHeader(Imf::NO_COMPRESSION), rgb,
           Imf::HALF, 2);
  {
    // The pixels stand at (10, 20) in a larger display window.
    Imf::Header header(Imath::Box2i({0, 0}, {99, 99}),
                       Imath::Box2i({10, 20}, {10 + kW - 1, 20 + kH - 1}));
    header.compression() = Imf::ZIP_COMPRESSION;
    // Sample values count from the window's corner, so the pixel at (10, 20) holds R 0, not 210.
    // The window must stay 4x3, the size Planes fills.
    Scanline(dir + "window-offset.exr", header, rgb, Imf::FLOAT);
  }
  Tiled(dir + "tiled-rgba.exr", Imf::ONE_LEVEL);
  Tiled(dir + "tiled-mipmap.exr", Imf::MIPMAP_LEVELS);
  MultiPart(dir + "multi-part.exr");
  Deep(dir + "deep-scanline.exr");
  return 0;
}
