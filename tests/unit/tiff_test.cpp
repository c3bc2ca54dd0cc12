// TIFF: every layout the encoder writes reads back with its layout and the
// values it was given, and written again from what was read keeps both (as
// tiffinfo, libtiff's own tool, says); the seeds libtiff wrote read as
// written, and the layouts not supported are refused with the reason.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "byte_stream.h"
#include "image_codecs.h"
#include "image_io.h"
#include "module_under_test.h"

namespace mirel::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// The seed files read by the TiffRead tests below. u8path takes the source folder's bytes as
// UTF-8, and the tests turn each path back with u8string() before handing it to ReadImage, so a
// folder with a non-ASCII name works on every platform.
const fs::path kSeeds =
    fs::u8path(MIREL_SOURCE_DIR) / "fuzz" / "corpus" / "tiff";

// The tests compare floats by their bits because == would not do: a NaN is unequal to itself, and
// -0.0 equals 0.0. Here a NaN that comes back with the same bits passes, and a lost sign of zero
// fails. memcpy reads the bits without breaking the aliasing rules.
uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

// What a linear value reads back as through `bits`-bit sRGB samples.
float ThroughSamples(float v, int bits) {
  // Both ends clamp: a sample value at or below 0 becomes 0, one at or above 1 becomes the top
  // value. In between it is rounded to the nearest step, so 0.5 at 8 bits is 127.5, rounded to
  // 128, and comes back as the linear value of 128/255.
  const double top = bits == 16 ? 65535.0 : 255.0;
  const float s = host::LinearToSrgb(v);
  // Written as !(s > 0) rather than s <= 0 so that a NaN lands on 0 as well; with s <= 0 it would
  // fail both comparisons and go through std::round as a NaN.
  const double q = !(s > 0.0f) ? 0.0 : s >= 1.0f ? top : std::round(s * top);
  return host::SrgbToLinear(static_cast<float>(q / top));
}

host::Image Picture(int w, int h) {
  host::Image image;
  image.width = w, image.height = h, image.channels = 4;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 4; ++c) {
        image.pixels.push_back(0.03f * static_cast<float>(x) +
                               0.05f * static_cast<float>(y) +
                               0.2f * static_cast<float>(c) - 0.2f);
      }
    }
  }
  // Float keeps what no integer sample can.
  image.pixels[5] = std::numeric_limits<float>::infinity();
  // With four values to a pixel, indices 5 and 6 are green and blue of pixel 1, and 9 is green of
  // pixel 2. Only colour layouts meet these three: a grey layout is compared with red alone.
  image.pixels[6] = std::numeric_limits<float>::quiet_NaN();
  image.pixels[9] = -0.0f;
  return image;
}

// Takes the layout directly, where MakeEncoder works it out from EncodeOptions, so a test can ask
// for an exact layout without an input to copy it from. The sink is declared before the encoder
// that is given its address, and so outlives it.
Bytes Encode(const host::Image &image, const host::TiffLayout &layout) {
  Bytes out;
  host::MemorySink sink(&out);
  const auto encoder = host::TiffEncoder(
      image.width, image.height, image.channels, layout, nullptr, &sink, "x");
  EXPECT_EQ("", host::WriteAllRows(encoder.get(), image));
  return out;
}

// The description and the pixels of one decoding. When opening fails, info stays as default
// constructed, with no tiff in it, so callers assert read.ok before they dereference info.tiff.
struct Decoded {
  host::RowImageInfo info;
  host::ImageResult read;
};

Decoded Decode(const Bytes &bytes, const std::string &name) {
  Decoded d;
  host::MemorySource source(bytes.data(), bytes.size());
  std::string error;
  host::DecoderResult decoder =
      host::OpenImage(&source, name, {SIZE_MAX, SIZE_MAX}, &error);
  // The description is copied before the decoder is moved into ReadAllRows on the next line; after
  // the move it can no longer be asked. An error from opening is passed along too, so a caller
  // finds either kind of failure in d.read.
  if (decoder) d.info = decoder->info();
  d.read = host::ReadAllRows(std::move(decoder), error);
  return d;
}

#if defined(MIREL_TIFFINFO)
// What `command` prints.
std::string Output(const std::string &command) {
  std::string out;
  // NOLINTNEXTLINE(cert-env33-c): the tool's path is the build's own
  FILE *f = popen(command.c_str(), "r");
  // A tool that can't be started gives an empty string, in which the expected lines are not found,
  // so the test fails there rather than here.
  if (f == nullptr) return out;
  char buffer[4096];
  size_t n;
  // fread returns the count it got, which may be short of the buffer, and 0 at the end; appending
  // exactly n bytes keeps stale buffer contents out of the text.
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
    out.append(buffer, n);
  pclose(f);
  return out;
}
#endif

// Goes through 3 depths, 3 colours, 4 arrangements and 4 compressions, 144 layouts in all. Each is
// written and read back, checked against the picture, then written again from what was read and
// checked against the first reading.
TEST(TiffRoundTrip, EachLayoutKeepsItsLayoutAndValues) {
  const host::Image picture = Picture(37, 21);
  const struct {
    int bits;
    const char *format;  // as tiffinfo says
  } depths[] = {{8, "unsigned integer"},
                {16, "unsigned integer"},
                {32, "IEEE floating point"}};
  const struct {
    const char *name;
    bool grey, alpha;
  } colours[] = {
      {"grey", true, false}, {"RGB", false, false}, {"RGBA", false, true}};
  const struct {
    int compression;
    const char *name;  // as tiffinfo says
  } compressions[] = {
      {1, "None"}, {5, "LZW"}, {8, "AdobeDeflate"}, {32773, "PackBits"}};
  // Used only when tiffinfo is available, as the tool needs a real file; the encodings themselves
  // stay in memory.
  const fs::path dir = fs::temp_directory_path() / "mirel-tiff-test";
  fs::create_directories(dir);
  for (const auto &depth : depths) {
    for (const auto &colour : colours) {
      // Strips or tiles, of contiguous samples or of planes.
      for (const auto &[tiled, separate] :
           {std::pair(false, false), std::pair(true, false),
            std::pair(false, true), std::pair(true, true)}) {
        for (const auto &compression : compressions) {
          host::TiffLayout layout;
          layout.bits = depth.bits;
          layout.grey = colour.grey;
          layout.alpha = colour.alpha;
          layout.separate = separate;
          // A tile width of 0 means strips, and rows_per_strip of 0 means tiles. Neither size
          // divides the picture: 21 rows in strips of 5 leave a last strip of one row, and 37
          // columns in tiles of 16 leave 5 used columns in the third tile, with 21 of its 32 rows
          // filled. Partial strips and tiles are thus covered in each layout.
          layout.tile_width = tiled ? 16 : 0;
          layout.tile_height = tiled ? 32 : 0;
          layout.rows_per_strip = tiled ? 0 : 5;
          layout.compression = compression.compression;
          const std::string what =
              std::to_string(depth.bits) + "-bit " + colour.name + ", " +
              (tiled ? "tiles" : "strips") + (separate ? " of planes" : "") +
              ", " + compression.name;
          const Bytes first = Encode(picture, layout);
          const Decoded a = Decode(first, "first");
          ASSERT_TRUE(a.read.ok) << what << ": " << a.read.error;
          ASSERT_TRUE(a.info.tiff.has_value()) << what;
          const host::TiffLayout &got = *a.info.tiff;
          EXPECT_EQ(depth.bits, got.bits) << what;
          EXPECT_EQ(colour.grey, got.grey) << what;
          EXPECT_EQ(colour.alpha, got.alpha) << what;
          EXPECT_EQ(separate, got.separate) << what;
          // Alpha is reported by had_alpha only: the image read has three channels whether the
          // file had alpha or not, as the channel check below insists.
          EXPECT_EQ(colour.alpha, a.read.image.had_alpha) << what;
          EXPECT_EQ(layout.tile_width, got.tile_width) << what;
          EXPECT_EQ(layout.tile_height, got.tile_height) << what;
          EXPECT_EQ(tiled ? 0 : 5, got.rows_per_strip) << what;
          EXPECT_EQ(compression.compression, got.compression) << what;
          const host::Image &image = a.read.image;
          ASSERT_EQ(37, image.width) << what;
          ASSERT_EQ(21, image.height) << what;
          ASSERT_EQ(3, image.channels) << what;
          int wrong = 0;
          for (size_t p = 0; p < size_t{37} * 21; ++p) {
            for (size_t c = 0; c < 3; ++c) {
              // The picture has four values to a pixel and the image read has three, hence the two
              // strides. A grey file holds the red channel, which must come back in all three
              // channels.
              const float in = picture.pixels[p * 4 + (colour.grey ? 0 : c)];
              const float want =
                  depth.bits == 32 ? in : ThroughSamples(in, depth.bits);
              // The && skips the increment for values that match, so wrong counts mismatches and
              // only the first three of a layout are printed; the rest would flood the log with up
              // to 2331 lines.
              if (Bits(image.pixels[p * 3 + c]) != Bits(want) && wrong++ < 3) {
                ADD_FAILURE()
                    << what << ": pixel " << p << " channel " << c << " is "
                    << image.pixels[p * 3 + c] << ", not " << want;
              }
            }
          }
          // Into itself: what was read, alpha put back, written with the
          // layout it was read with.
          host::Image again = image;
          again.channels = 4;
          again.pixels.clear();
          for (size_t p = 0; p < size_t{37} * 21; ++p) {
            for (size_t c = 0; c < 3; ++c) {
              again.pixels.push_back(image.pixels[p * 3 + c]);
            }
            // Reading dropped the alpha, so it is taken from the original picture to make up the
            // four channels the encoder is told of.
            again.pixels.push_back(picture.pixels[p * 4 + 3]);
          }
          Bytes second;
          host::MemorySink sink(&second);
          host::EncodeOptions options;
          // The layout reaches the encoder through the description just read, the way a real
          // input's does, not through a TiffLayout passed by hand.
          options.input = &a.info;
          options.grey = colour.grey;  // as a grey filter leaves it
          const auto encoder = host::MakeEncoder(
              host::ImageFormat::kTiff, 37, 21, 4, &sink, "second", options);
          ASSERT_EQ("", host::WriteAllRows(encoder.get(), again)) << what;
          const Decoded b = Decode(second, "second");
          ASSERT_TRUE(b.read.ok) << what << ": " << b.read.error;
          // Compared with the first reading, not with the picture: integer samples were rounded
          // once already, and a value on a sample step must land on the same step again. The sizes
          // are compared first so that memcmp stays within both buffers, and bytes are compared
          // because of the NaN.
          EXPECT_TRUE(b.read.image.pixels.size() == image.pixels.size() &&
                      std::memcmp(b.read.image.pixels.data(),
                                  image.pixels.data(),
                                  image.pixels.size() * sizeof(float)) == 0)
              << what << ": read again, the values differ";
#if defined(MIREL_TIFFINFO)
          const fs::path file = dir / "second.tif";
          {
            // The inner block closes the stream, and so flushes it, before tiffinfo opens the
            // file.
            std::ofstream out(file, std::ios::binary);
            out.write(reinterpret_cast<const char *>(second.data()),
                      static_cast<std::streamsize>(second.size()));
          }
          // Standard error is joined in so that a complaint from the tool appears in the failure
          // message.
          const std::string said = Output(std::string(MIREL_TIFFINFO) + " '" +
                                          file.string() + "' 2>&1");
          // Grey gives 1 sample, RGB 3 and RGBA 4; no case here has grey with alpha.
          const int samples = (colour.grey ? 1 : 3) + (colour.alpha ? 1 : 0);
          std::vector<std::string> expected = {
              "Bits/Sample: " + std::to_string(depth.bits),
              std::string("Sample Format: ") + depth.format,
              "Samples/Pixel: " + std::to_string(samples),
              std::string("Compression Scheme: ") + compression.name,
              colour.grey ? "Photometric Interpretation: min-is-black"
                          : "Photometric Interpretation: RGB color",
              tiled ? "Tile Width: 16 Tile Length: 32" : "Rows/Strip: 5",
              separate ? "Planar Configuration: separate image planes"
                       : "Planar Configuration: single image plane"};
          if (colour.alpha)
            expected.emplace_back("Extra Samples: 1<unassoc-alpha>");
          for (const std::string &line : expected) {
            EXPECT_NE(std::string::npos, said.find(line))
                << what << ": tiffinfo does not say " << line << ":\n"
                << said;
          }
          // A tiled file must not carry the strip tag as well, which a search for expected lines
          // alone would not notice.
          if (tiled) {
            EXPECT_EQ(std::string::npos, said.find("Rows/Strip")) << what;
          }
#endif
        }
      }
    }
  }
  fs::remove_all(dir);
}

// Another format's image becomes float, every bit kept, RGB or RGBA as it
// has, Deflate, in strips.
TEST(TiffRoundTrip, AnotherFormatsImageIsWrittenFloatDeflate) {
  for (const int channels : {3, 4}) {
    host::Image picture = Picture(9, 5);
    if (channels == 3) {
      picture.channels = 3;
      std::vector<float> rgb;
      for (size_t i = 0; i < picture.pixels.size(); ++i) {
        // Drops each fourth value, the alpha, turning 180 floats into 135. The infinity, NaN and
        // -0.0 are in green and blue, so they stay in the picture.
        if (i % 4 != 3) rgb.push_back(picture.pixels[i]);
      }
      picture.pixels = rgb;
    }
    Bytes bytes;
    // No format is passed, only a name, so the .tif ending is what selects TIFF here.
    ASSERT_TRUE(host::EncodeImage("out.tif", picture, &bytes));
    const Decoded d = Decode(bytes, "out.tif");
    ASSERT_TRUE(d.read.ok) << d.read.error;
    const host::TiffLayout &got = *d.info.tiff;
    EXPECT_EQ(32, got.bits);
    EXPECT_FALSE(got.grey);
    EXPECT_EQ(channels == 4, got.alpha);
    EXPECT_EQ(0, got.tile_width);
    EXPECT_EQ(8, got.compression);
    for (size_t p = 0; p < size_t{9} * 5; ++p) {
      for (size_t c = 0; c < 3; ++c) {
        // The source is stepped by its own channel count and the result by 3. Comparing bits shows
        // that float samples are neither clamped nor sent through the sRGB curve.
        EXPECT_EQ(Bits(picture.pixels[p * static_cast<size_t>(channels) + c]),
                  Bits(d.read.image.pixels[p * 3 + c]))
            << p << ", " << c;
      }
    }
  }
}

// --data-type takes the place of the input's bits (or of another format's
// float), the rest of the layout kept; an input's ICC profile is tagged.
TEST(TiffRoundTrip, DataTypeAsksTheBitsAndTheProfileIsKept) {
  const host::Image picture = Picture(9, 5);
  host::RowImageInfo tiff_input;
  // The optional has to be given a layout before its fields can be set. png_input leaves it empty,
  // which is how an input that was not a TIFF looks to the encoder.
  tiff_input.tiff = host::TiffLayout{};
  tiff_input.tiff->bits = 16;
  tiff_input.tiff->compression = 5;
  tiff_input.tiff->tile_width = tiff_input.tiff->tile_height = 16;
  host::RowImageInfo png_input;
  png_input.icc_profile = {'p', 'r', 'o', 'f', 0, 1, 2, 3};
  // The first case gives kFloat with has_type false and still expects 16 bits: the type counts
  // only when the flag is set. The last has no layout to inherit, so it expects the defaults,
  // Deflate (8) and strips (tile width 0), with only the bits changed.
  const struct {
    const char *what;
    const host::RowImageInfo *input;
    bool has_type;
    host::SampleType type;
    int bits, compression, tile_width;
  } cases[] = {
      {"16-bit kept", &tiff_input, false, host::SampleType::kFloat, 16, 5, 16},
      {"16-bit as 8", &tiff_input, true, host::SampleType::kUint8, 8, 5, 16},
      {"16-bit as float", &tiff_input, true, host::SampleType::kFloat, 32, 5,
       16},
      {"another format's as 16", &png_input, true, host::SampleType::kUint16,
       16, 8, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    host::EncodeOptions options;
    options.input = c.input;
    options.has_data_type = c.has_type;
    options.data_type = c.type;
    Bytes bytes;
    host::MemorySink sink(&bytes);
    const auto encoder =
        host::MakeEncoder(host::ImageFormat::kTiff, picture.width,
                          picture.height, 4, &sink, "out.tif", options);
    ASSERT_EQ("", host::WriteAllRows(encoder.get(), picture));
    const Decoded d = Decode(bytes, "out.tif");
    ASSERT_TRUE(d.read.ok) << d.read.error;
    EXPECT_EQ(c.bits, d.info.tiff->bits);
    EXPECT_EQ(c.compression, d.info.tiff->compression);
    EXPECT_EQ(c.tile_width, d.info.tiff->tile_width);
    // This also covers the TIFF input, which has no profile: none may appear in the output.
    EXPECT_EQ(c.input->icc_profile, d.info.icc_profile);
    // Asked with the same options the encoder got, so that what the host says an output keeps
    // agrees with what was written: float keeps values above 1 and below 0, integer samples do
    // not.
    const host::OutputKeeps keeps =
        host::KeepsOf(host::ImageFormat::kTiff, options);
    EXPECT_EQ(c.bits == 32, keeps.above_one && keeps.below_zero);
  }
}

// A TIFF's descriptive tags come back from a TIFF written from it, as
// libtiff's own tiffinfo reads them; another format is told it loses them.
TEST(TiffRoundTrip, DescriptiveTagsAreKept) {
  const host::Image picture = Picture(9, 5);
  // Copies a value's bytes in the machine's own order, so the comparison below also requires the
  // decoder to return numbers in that order.
  auto bytes_of = [](const auto &v) {
    const auto *p = reinterpret_cast<const unsigned char *>(&v);
    return std::vector<unsigned char>(p, p + sizeof v);
  };
  // The text goes in without a terminating zero, and must come back without one to be equal.
  auto text = [](const std::string &t) {
    return std::vector<unsigned char>(t.begin(), t.end());
  };
  host::RowImageInfo input;
  input.tiff = host::TiffLayout{};
  // The order matters: the attributes are compared by position below, and the message for PNG
  // lists the names in this same order.
  input.desc.attributes = {
      {"ImageDescription", "string", text("plate 12, take 3")},
      {"Orientation", "uint16", bytes_of(uint16_t{6})},
      {"XResolution", "float", bytes_of(300.0f)},
      {"YResolution", "float", bytes_of(150.0f)},
      {"ResolutionUnit", "uint16", bytes_of(uint16_t{2})},
      {"Software", "string", text("comp 4.2")},
      {"Artist", "string", text("A. N. Artist")},
  };
  host::EncodeOptions options;
  options.input = &input;
  Bytes first;
  host::MemorySink sink(&first);
  auto encoder = host::MakeEncoder(host::ImageFormat::kTiff, picture.width,
                                   picture.height, 4, &sink, "a.tif", options);
  ASSERT_EQ("", host::WriteAllRows(encoder.get(), picture));
  const Decoded a = Decode(first, "a.tif");
  ASSERT_TRUE(a.read.ok) << a.read.error;
  // An assertion, not an expectation, since the loop indexes both lists by the length of the
  // first.
  ASSERT_EQ(input.desc.attributes.size(), a.info.desc.attributes.size());
  for (size_t k = 0; k < input.desc.attributes.size(); ++k) {
    const host::Attribute &want = input.desc.attributes[k];
    const host::Attribute &got = a.info.desc.attributes[k];
    EXPECT_EQ(want.name, got.name);
    EXPECT_EQ(want.type, got.type) << want.name;
    EXPECT_EQ(want.value, got.value) << want.name;
  }
#if defined(MIREL_TIFFINFO)
  const fs::path file = fs::temp_directory_path() / "mirel-tiff-tags.tif";
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char *>(first.data()),
              static_cast<std::streamsize>(first.size()));
  }
  const std::string said =
      Output(std::string(MIREL_TIFFINFO) + " '" + file.string() + "'");
  fs::remove(file);
  // The numeric tags appear as tiffinfo words them: orientation 6 as "row 0 rhs, col 0 top", and
  // unit 2 as "pixels/inch" after the two resolutions.
  for (const char *line :
       {"ImageDescription: plate 12, take 3", "Software: comp 4.2",
        "Artist: A. N. Artist", "Resolution: 300, 150 pixels/inch",
        "Orientation: row 0 rhs, col 0 top"}) {
    EXPECT_NE(std::string::npos, said.find(line)) << line << "\n" << said;
  }
#endif
  EXPECT_EQ(std::vector<std::string>{},
            host::NotKept(a.info, host::ImageFormat::kTiff, false));
  // The adjacent literals join into one string, so a single message naming all seven tags is
  // expected, not seven messages.
  EXPECT_EQ(std::vector<std::string>{"tags ImageDescription, Orientation, "
                                     "XResolution, YResolution, "
                                     "ResolutionUnit, Software, Artist"},
            host::NotKept(a.info, host::ImageFormat::kPng, false));
}

// What make_tiff_seeds writes at (x, y), sample c, as linear light.
float Seed(int x, int y, int c, int bits) {
  // The pattern wraps at 256: at (36, 20), sample 2, it is 252 + 260 + 100 = 612, which leaves
  // 100. A float seed then holds 100 / 64 - 1 = 0.5625, already linear, and the range runs from -1
  // to just under 3.
  const int v = (x * 7 + y * 13 + c * 50) % 256;
  if (bits == 32) return static_cast<float>(v) / 64.0f - 1.0f;
  const double top = bits == 16 ? 65535.0 : 255.0;
  // 65535 is 255 * 257, so a 16-bit seed stands for the same fraction as the 8-bit one: 100 * 257
  // / 65535 equals 100 / 255.
  const double q = bits == 16 ? v * 257.0 : v;
  return host::SrgbToLinear(static_cast<float>(q / top));
}

TEST(TiffRead, SeedsReadAsWritten) {
  const struct {
    const char *file;
    int bits;
    bool grey, alpha;
    const char *warning;  // or null
  } cases[] = {
      {"grey8.tif", 8, true, false, nullptr},
      {"grey-alpha16-lzw.tif", 16, true, true, nullptr},
      {"rgb8-packbits-big-endian.tif", 8, false, false, nullptr},
      {"rgba16-deflate-tiled-big-endian.tif", 16, false, true, nullptr},
      {"rgb-float-lzw-tiled.tif", 32, false, false, nullptr},
      {"rgba-float-deflate.tif", 32, false, true, nullptr},
      {"rgb16-planar.tif", 16, false, false, nullptr},
      {"rgb8-planar-tiled-lzw.tif", 8, false, false, nullptr},
      {"icc.tif", 8, false, false,
       "icc.tif: its colour profile (ICC) is not applied; read as sRGB"},
  };
  for (const auto &k : cases) {
    // Reads from the file by path, where the round trips decode from memory. The path comes before
    // the file name in messages, which is why they are searched for a part instead of compared
    // whole.
    const host::ImageResult r = host::ReadImage((kSeeds / k.file).u8string());
    ASSERT_TRUE(r.ok) << k.file << ": " << r.error;
    ASSERT_EQ(37, r.image.width) << k.file;
    ASSERT_EQ(21, r.image.height) << k.file;
    EXPECT_EQ(k.alpha, r.image.had_alpha) << k.file;
    // A null warning demands that there be none at all, so a new warning on a plain file fails the
    // test.
    if (k.warning != nullptr) {
      ASSERT_EQ(1u, r.warnings.size()) << k.file;
      EXPECT_NE(std::string::npos, r.warnings[0].find(k.warning)) << k.file;
    } else {
      EXPECT_TRUE(r.warnings.empty()) << k.file;
    }
    int wrong = 0;
    for (int y = 0; y < 21; ++y) {
      for (int x = 0; x < 37; ++x) {
        for (int c = 0; c < 3; ++c) {
          // Grey seeds have one sample, so all three channels are expected to hold sample 0.
          const float want = Seed(x, y, k.grey ? 0 : c, k.bits);
          // Rows are stored from the top, three floats to a pixel: channel 1 at (1, 2) is at (2 *
          // 37 + 1) * 3 + 1 = 226.
          const float got =
              r.image.pixels[(static_cast<size_t>(y) * 37 + x) * 3 + c];
          if (Bits(got) != Bits(want) && wrong++ < 3) {
            ADD_FAILURE() << k.file << ": (" << x << ", " << y << ") channel "
                          << c << " is " << got << ", not " << want;
          }
        }
      }
    }
  }
}

TEST(TiffRead, UnsupportedLayoutsAreRefusedWithTheReason) {
  const struct {
    const char *file;
    const char *error;
  } cases[] = {
      {"palette.tif",
       "palette.tif: photometric interpretation 3 (palette, CMYK, YCbCr, Lab "
       "or other) is not supported"},
      {"bilevel.tif", "bilevel.tif: 1-bit samples of format 1 are not"},
  };
  for (const auto &k : cases) {
    // The refusal must come as a result with ok false and a message naming the file and the cause.
    // The expected texts are only parts of it; the one for bilevel.tif stops before the end of its
    // sentence.
    const host::ImageResult r = host::ReadImage((kSeeds / k.file).u8string());
    EXPECT_FALSE(r.ok) << k.file;
    EXPECT_NE(std::string::npos, r.error.find(k.error))
        << k.file << ": " << r.error;
  }
}

}  // namespace
}  // namespace mirel::test
