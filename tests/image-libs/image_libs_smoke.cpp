// Writes small images through libspng, libjpeg-turbo, OpenEXR and libtiff
// into the
// folder given, reads each back and compares, so a target's build of the
// libraries is known to work before the tool uses them.
//   image_libs_smoke DIR
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImfOutputFile.h>
#include <ImfThreading.h>
#include <half.h>
#include <spng.h>
#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

namespace {

// Puts one 3x2 image through four libraries in turn, each writing files into the given folder,
// reading them back and comparing the samples with what went in. The round trips share only the
// folder and a failure count. Results go through check, which prints a line and carries on, so one
// broken library need not hide the state of the next. main turns the count into the exit status.
constexpr int kWidth = 3;
constexpr int kHeight = 2;

int failures = 0;

// Does not stop the run: a failure only raises the count that main looks at last.
void check(bool ok, const std::string &what) {
  std::printf("%s: %s\n", ok ? "ok  " : "FAIL", what.c_str());
  if (!ok) ++failures;
}

using FilePtr = std::unique_ptr<FILE, int (*)(FILE *)>;

// The pointer is null when the file cannot be opened, and unique_ptr does not call its deleter on
// null, so fclose never sees one.
FilePtr open_file(const std::string &path, const char *mode) {
  return FilePtr(std::fopen(path.c_str(), mode), &std::fclose);
}

// OpenEXR: RGBA stored as half or as float, each through a different
// compressor, with the thread pool on so its Windows build runs too. A file
// is written from samples of its own type and read back as float, so the
// half case converts both ways.
void exr_round_trip(const std::string &dir) {
  // 0.1 and 1/3 are not halves: stored as half they must come back as
  // Imath's rounding of them; the rest are exact in both.
  const float values[kHeight][kWidth][4] = {{{0.0f, 0.5f, 1.0f, 1.0f},
                                             {0.1f, -2.0f, 65504.0f, 0.25f},
                                             {1.0f / 3, 4.0f, 1e-3f, 0.0f}},
                                            {{-0.0f, 0.75f, 8.0f, 1.0f},
                                             {3.0f, 2.5f, -1.5f, 0.5f},
                                             {100.0f, 0.125f, 7.0f, 1.0f}}};
  struct Case {
    const char *name;
    Imf::PixelType type;
    Imf::Compression compression;
  };
  const Case cases[] = {{"half", Imf::HALF, Imf::ZIPS_COMPRESSION},
                        {"float", Imf::FLOAT, Imf::PIZ_COMPRESSION}};
  const char *names[4] = {"R", "G", "B", "A"};
  Imf::setGlobalThreadCount(2);

  for (const Case &c : cases) {
    const std::string path = dir + "/smoke-" + c.name + ".exr";
    // OpenEXR reports errors by throwing. Catching inside the loop turns that into a failed line
    // and still lets the other case run.
    try {
      Imf::Header header(kWidth, kHeight);
      header.compression() = c.compression;
      half halves[kHeight][kWidth][4];
      for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
          for (int ch = 0; ch < 4; ++ch)
            halves[y][x][ch] = half(values[y][x][ch]);
      const bool as_half = c.type == Imf::HALF;
      // The slice wants a non-const pointer even for output; writing only reads through it, so
      // casting away the const of values does no harm.
      char *base =
          as_half ? (char *)&halves[0][0][0] : (char *)&values[0][0][0];
      const size_t size = as_half ? sizeof(half) : sizeof(float);
      Imf::FrameBuffer out;
      for (int ch = 0; ch < 4; ++ch) {
        header.channels().insert(names[ch], Imf::Channel(c.type));
        // Channels are interleaved. For half, size is 2: G starts 2 bytes in, pixels are 8 bytes
        // apart and rows 24.
        out.insert(names[ch], Imf::Slice(c.type, base + size * ch, size * 4,
                                         size * 4 * kWidth));
      }
      {
        // The header must have its channels by now, since the file is laid out from it. The inner
        // scope destroys the file, which completes and closes it, before it is opened for reading.
        Imf::OutputFile file(path.c_str(), header);
        file.setFrameBuffer(out);
        file.writePixels(kHeight);
      }

      float back[kHeight][kWidth][4] = {};
      Imf::InputFile file(path.c_str());
      const Imath::Box2i window = file.header().dataWindow();
      Imf::FrameBuffer in;
      for (int ch = 0; ch < 4; ++ch)
        in.insert(names[ch],
                  Imf::Slice(Imf::FLOAT, (char *)&back[0][0][ch],
                             sizeof(float) * 4, sizeof(float) * 4 * kWidth));
      file.setFrameBuffer(in);
      // Both row bounds are inclusive: for two rows they are 0 and 1.
      file.readPixels(window.min.y, window.max.y);

      const Imf::Channel *stored = file.header().channels().findChannel("R");
      // The stored type and compression are compared too, because matching samples alone would not
      // show that the intended compressor ran. The window is inclusive, so its width is 2 - 0 + 1
      // = 3.
      bool same = window.max.x - window.min.x + 1 == kWidth &&
                  window.max.y - window.min.y + 1 == kHeight && stored &&
                  stored->type == c.type &&
                  file.header().compression() == c.compression;
      for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
          for (int ch = 0; ch < 4; ++ch) {
            const float v = values[y][x][ch];
            // 0.1f comes back from half as 0.0999755859375, so the expected value takes the same
            // conversion and the comparison can be exact.
            const float want = as_half ? float(half(v)) : v;
            same = same && back[y][x][ch] == want;
          }
      check(same, std::string("OpenEXR ") + c.name +
                      " RGBA 3x2 written and read back");
    } catch (const std::exception &e) {
      check(false, std::string("OpenEXR ") + c.name + ": " + e.what());
    }
  }
}

// libspng: RGBA at 8 and 16 bits, encoded to memory, written, decoded from
// the file; the 16-bit file must hold its samples big-endian.
void png_round_trip(const std::string &dir) {
  for (int depth : {8, 16}) {
    const std::string label = "libspng RGBA" + std::to_string(depth) + " 3x2";
    const std::string path = dir + "/smoke-" + std::to_string(depth) + ".png";
    const size_t samples = size_t{kWidth} * kHeight * 4;
    std::vector<uint16_t> source(samples);
    // There are 24 samples. At 16 bits the largest is 23 * 2741 + 258 = 63301, which still fits;
    // at 8 bits the mask wraps, so i = 7 gives 264 & 0xff = 8.
    for (size_t i = 0; i < samples; ++i)
      source[i] = static_cast<uint16_t>(depth == 8 ? (i * 37 + 5) & 0xff
                                                   : i * 2741 + 258);
    std::vector<uint8_t> bytes8(source.begin(), source.end());
    const void *image =
        depth == 8 ? static_cast<const void *>(bytes8.data()) : source.data();
    // 24 bytes at depth 8 and 48 at depth 16; bytes8 is used only for the former.
    const size_t image_size = samples * depth / 8;

    std::unique_ptr<spng_ctx, void (*)(spng_ctx *)> enc(
        spng_ctx_new(SPNG_CTX_ENCODER), &spng_ctx_free);
    spng_ihdr ihdr = {};
    ihdr.width = kWidth;
    ihdr.height = kHeight;
    ihdr.bit_depth = static_cast<uint8_t>(depth);
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    // Must come before encoding, since the finished file is fetched from memory below. The first
    // error is kept in err and the steps after it are skipped.
    int err = spng_set_option(enc.get(), SPNG_ENCODE_TO_BUFFER, 1);
    if (!err) err = spng_set_ihdr(enc.get(), &ihdr);
    if (!err)
      err = spng_encode_image(enc.get(), image, image_size, SPNG_FMT_PNG,
                              SPNG_ENCODE_FINALIZE);
    size_t png_size = 0;
    // The encoded buffer belongs to the caller and came from malloc, so it has its own owner apart
    // from the context.
    std::unique_ptr<void, void (*)(void *)> png(
        err ? nullptr : spng_get_png_buffer(enc.get(), &png_size, &err),
        &std::free);
    if (err || !png) {
      check(false, label + " encode: " + spng_strerror(err));
      continue;
    }
    {
      // The scope closes the file, and so flushes it, before decode opens the same path.
      FilePtr f = open_file(path, "wb");
      check(f && std::fwrite(png.get(), 1, png_size, f.get()) == png_size,
            label + " written");
    }

    // decode(FMT): the file decoded to FMT, empty on failure.
    auto decode = [&](int fmt) {
      // Each call opens the file and a context afresh, since a decode uses up its stream. The
      // context is declared after the file and so is destroyed first, while the file it reads from
      // is still open.
      std::vector<uint8_t> out;
      FilePtr f = open_file(path, "rb");
      std::unique_ptr<spng_ctx, void (*)(spng_ctx *)> dec(spng_ctx_new(0),
                                                          &spng_ctx_free);
      size_t size = 0;
      if (!f || spng_set_png_file(dec.get(), f.get()) ||
          spng_decoded_image_size(dec.get(), fmt, &size))
        return out;
      out.resize(size);
      if (spng_decode_image(dec.get(), out.data(), size, fmt, 0)) out.clear();
      return out;
    };
    const std::vector<uint8_t> back =
        decode(depth == 8 ? SPNG_FMT_RGBA8 : SPNG_FMT_RGBA16);
    bool same = back.size() == image_size;
    // A wrong size has already made same false, so the loop never indexes past a short or empty
    // result.
    for (size_t i = 0; same && i < samples; ++i) {
      uint16_t v = back[i];
      if (depth == 16) {
        // SPNG_FMT_RGBA16 delivers samples in host byte order, so two bytes are copied straight
        // into a uint16_t, with no alignment needed.
        uint16_t host;
        std::memcpy(&host, &back[2 * i], 2);
        v = host;
      }
      same = v == source[i];
    }
    check(same, label + " read back");
    if (depth == 16) {
      // SPNG_FMT_RAW skips the conversion to host order. The first sample is 258, or 0x0102, so
      // the file must give 1 and then 2; equal bytes would not reveal the order.
      const std::vector<uint8_t> raw = decode(SPNG_FMT_RAW);
      check(raw.size() == image_size && raw[0] == source[0] >> 8 &&
                raw[1] == (source[0] & 0xff),
            label + " stored big-endian");
    }
  }
}

// libjpeg-turbo: RGB at quality 100 without chroma subsampling, to a file
// and back; lossy, so within a few levels.
void jpeg_round_trip(const std::string &dir) {
  const std::string path = dir + "/smoke.jpg";
  const unsigned char rgb[kHeight][kWidth][3] = {
      {{200, 30, 30}, {30, 200, 30}, {30, 30, 200}},
      {{128, 128, 128}, {250, 250, 250}, {10, 10, 10}}};
  {
    FilePtr f = open_file(path, "wb");
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    // The error manager has to be in place before the create call, which may already report
    // through it. Its standard handler ends the process on a fatal error, so the calls below
    // return no status to test.
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, f.get());
    cinfo.image_width = kWidth;
    cinfo.image_height = kHeight;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // The defaults depend on the input colour space, so that is set first. Quality and sampling
    // come afterwards, or the defaults would overwrite them.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 100, TRUE);
    // Equal factors of 1 keep chroma at full resolution; at this image size, shared chroma would
    // mix the strongly coloured neighbours far beyond the tolerance.
    for (int i = 0; i < cinfo.num_components; ++i)
      cinfo.comp_info[i].h_samp_factor = cinfo.comp_info[i].v_samp_factor = 1;
    jpeg_start_compress(&cinfo, TRUE);
    // The library advances next_scanline with the rows it accepts, which is what ends the loop.
    while (cinfo.next_scanline < cinfo.image_height) {
      JSAMPROW row = const_cast<JSAMPROW>(&rgb[cinfo.next_scanline][0][0]);
      jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
  }

  FilePtr f = open_file(path, "rb");
  jpeg_decompress_struct dinfo;
  jpeg_error_mgr jerr;
  dinfo.err = jpeg_std_error(&jerr);
  jpeg_create_decompress(&dinfo);
  jpeg_stdio_src(&dinfo, f.get());
  jpeg_read_header(&dinfo, TRUE);
  // Reading the header picks a default output space, so this choice must follow it and precede the
  // start of decompression.
  dinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&dinfo);
  bool same = dinfo.output_width == kWidth && dinfo.output_height == kHeight &&
              dinfo.output_components == 3;
  unsigned char back[kHeight][kWidth][3] = {};
  // Rows are read only when the size matches, because back has room for exactly 3x2 RGB pixels.
  while (same && dinfo.output_scanline < dinfo.output_height) {
    JSAMPROW row = &back[dinfo.output_scanline][0][0];
    jpeg_read_scanlines(&dinfo, &row, 1);
  }
  jpeg_finish_decompress(&dinfo);
  jpeg_destroy_decompress(&dinfo);
  // A stored 200 may come back as anything from 196 to 204.
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      for (int c = 0; c < 3; ++c)
        same = same && std::abs(back[y][x][c] - rgb[y][x][c]) <= 4;
  check(same, "libjpeg-turbo RGB 3x2 quality 100 written and read back");
}

// libtiff: 16-bit RGBA in each compression shader-host writes, to a file
// and back; every one must be built in (Deflate is zlib's).
void tiff_round_trip(const std::string &dir) {
  const struct {
    const char *name;
    uint16_t compression;
  } cases[] = {{"none", COMPRESSION_NONE},
               {"LZW", COMPRESSION_LZW},
               {"Deflate", COMPRESSION_ADOBE_DEFLATE},
               {"PackBits", COMPRESSION_PACKBITS}};
  uint16_t rgba[kHeight][kWidth][4];
  // The largest sample is 40000 + 3000 + 21 = 43021, so none wraps in 16 bits.
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      for (int c = 0; c < 4; ++c)
        rgba[y][x][c] = static_cast<uint16_t>(x * 20000 + y * 3000 + c * 7);
  for (const auto &c : cases) {
    const std::string label = std::string("libtiff RGBA16 3x2 ") + c.name;
    const std::string path = dir + "/smoke-" + c.name + ".tif";
    TIFF *out = TIFFOpen(path.c_str(), "w");
    bool same = out != nullptr;
    if (out != nullptr) {
      // RGB accounts for three of the four samples; the fourth has to be declared as an extra one,
      // here alpha that is not premultiplied.
      const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
      // TIFFSetField is variadic and does not convert its arguments, so the braces spell out the
      // type each tag expects.
      TIFFSetField(out, TIFFTAG_IMAGEWIDTH, uint32_t{kWidth});
      TIFFSetField(out, TIFFTAG_IMAGELENGTH, uint32_t{kHeight});
      TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, uint16_t{16});
      TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, uint16_t{4});
      TIFFSetField(out, TIFFTAG_EXTRASAMPLES, uint16_t{1}, &extra);
      TIFFSetField(out, TIFFTAG_PHOTOMETRIC, uint16_t{PHOTOMETRIC_RGB});
      TIFFSetField(out, TIFFTAG_PLANARCONFIG, uint16_t{PLANARCONFIG_CONTIG});
      // Selecting a codec that is not built in fails here. One strip spans both rows, so strip 0
      // carries the whole 48-byte image.
      same = TIFFSetField(out, TIFFTAG_COMPRESSION, c.compression) == 1 &&
             TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, uint32_t{kHeight}) == 1 &&
             TIFFWriteEncodedStrip(out, 0, rgba, sizeof rgba) >= 0;
      // Closing writes out the directory, which the reopening below depends on.
      TIFFClose(out);
    }
    uint16_t back[kHeight][kWidth][4] = {};
    // After a failed write the file is not opened, and the else branch records the failure.
    TIFF *in = same ? TIFFOpen(path.c_str(), "r") : nullptr;
    if (in != nullptr) {
      uint16_t compression = 0;
      TIFFGetField(in, TIFFTAG_COMPRESSION, &compression);
      same = compression == c.compression &&
             TIFFReadEncodedStrip(in, 0, back, sizeof back) ==
                 static_cast<tmsize_t>(sizeof back) &&
             std::memcmp(back, rgba, sizeof back) == 0;
      TIFFClose(in);
    } else {
      same = false;
    }
    check(same, label + " written and read back");
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    (void)std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    // Status 2 keeps a usage mistake apart from 1, which means a round trip failed.
    return 2;
  }
  const std::string dir = argv[1];
  exr_round_trip(dir);
  png_round_trip(dir);
  jpeg_round_trip(dir);
  tiff_round_trip(dir);
  // The count is reduced to 0 or 1 because an exit status may keep only its low 8 bits, where 256
  // would look like success.
  return failures ? 1 : 0;
}
