// OpenEXR: the seeds of each layout read as written or are refused with the
// reason, every bad file is refused by name, float keeps every bit through a
// round trip and half rounds as half does.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "image_io.h"
#include "module_under_test.h"

namespace mirel::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// Most inputs here are files of the fuzz corpus, so replacing or renaming a seed there changes
// what these tests read.
const fs::path kCorpus =
    fs::u8path(MIREL_SOURCE_DIR) / "fuzz" / "corpus" / "image";

// What make_exr_seeds writes at (x, y), channel c.
float Sample(int x, int y, int c) {
  // At (3, 2), channel 1, this is 3 + 20 + 0.25 = 23.25. With x below 4 and c / 4 below 1, each
  // colour sample in the 4 x 3 image differs from the others, so swapped pixels or channels show
  // up. The values are multiples of 0.25 small enough for half to hold exactly, which lets the
  // lossless layouts be compared with ==.
  return c == 3 ? 0.5f
                : static_cast<float>(x + 10 * y) + static_cast<float>(c) / 4.0f;
}

// A file that cannot be opened gives an empty vector, not an error, so the caller has to check the
// size.
Bytes ReadBytes(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  // The empty braces make the end-of-stream iterator.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Comparing bits tells -0 from 0 and one NaN payload from another. With == the two zeros are equal
// and a NaN differs even from itself.
uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

float FromBits(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

TEST(ExrRead, EachLayoutReadsAsWritten) {
  const struct {
    const char *file;
    int channels;
    bool grey;
    // Lossy cases stop after the checks of size and channel count.
    bool lossy;  // B44 and DWAA keep the size, not every sample
  } cases[] = {
      {"rgb-float-zip.exr", 3, false, false},
      {"rgba-half-piz.exr", 4, false, false},
      {"rgb-half-rle.exr", 3, false, false},
      {"rgb-float-pxr24.exr", 3, false, false},
      {"rgba-half-b44.exr", 4, false, true},
      {"rgb-half-dwaa.exr", 3, false, true},
      {"rgb-uint.exr", 3, false, false},  // uint by value: 2.25 stored as 2
      {"grey-y.exr", 3, true, false},
      {"grey-ya.exr", 4, true, false},
      {"window-offset.exr", 3, false, false},
      {"tiled-rgba.exr", 4, false, false},
      {"tiled-mipmap.exr", 4, false, false},
      {"multi-part.exr", 3, false, false},  // the first part
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    const host::ImageResult r = host::ReadImage((kCorpus / c.file).u8string());
    ASSERT_TRUE(r.ok) << r.error;
    const host::Image &image = r.image;
    ASSERT_EQ(4, image.width);
    ASSERT_EQ(3, image.height);
    ASSERT_EQ(c.channels, image.channels);
    // 12 is the 4 x 3 pixels, each with all its channels side by side.
    ASSERT_EQ(size_t{12} * static_cast<size_t>(c.channels),
              image.pixels.size());
    if (c.lossy) continue;
    const bool uint = std::string(c.file) == "rgb-uint.exr";
    for (int y = 0; y < 3; ++y) {
      for (int x = 0; x < 4; ++x) {
        for (int ch = 0; ch < c.channels; ++ch) {
          // A grey file is expected to come back with Y repeated in the three colour channels, so
          // channels 0 to 2 all compare with sample 0. Channel 3, the alpha, still compares with
          // its own 0.5.
          const int from = c.grey && ch < 3 ? 0 : ch;
          float want = Sample(x, y, from);
          // The integer file lost its fractions when it was written: channel 1 at (1, 0) is 1.25
          // and is expected back as 1.
          if (uint) want = std::floor(want);
          EXPECT_EQ(want, image.pixels[(y * 4 + x) * c.channels + ch])
              << "at " << x << "," << y << " channel " << ch;
        }
      }
    }
  }
}

TEST(ExrRead, LayoutsItCannotShowAreRefusedWithTheReason) {
  const struct {
    const char *file, *why;
  } cases[] = {
      {"deep-scanline.exr", "deep data"},
      {"layer-only.exr", "neither R, G, B nor Y (it has diffuse.B"},
      {"subsampled-b.exr", "channel B is subsampled"},
  };
  for (const auto &c : cases) {
    const std::string path = (kCorpus / c.file).u8string();
    const host::ImageResult r = host::ReadImage(path);
    ASSERT_FALSE(r.ok) << c.file;
    // A position of 0 means the message starts with the path, not merely that it holds it
    // somewhere.
    EXPECT_EQ(0u, r.error.find(path + ": ")) << r.error;
    EXPECT_NE(std::string::npos, r.error.find(c.why)) << r.error;
  }
}

// Names and types in an OpenEXR header end in a zero byte, which is the default here.
void Append(Bytes *b, const std::string &s, bool nul = true) {
  b->insert(b->end(), s.begin(), s.end());
  if (nul) b->push_back(0);
}

// Writes the lowest byte first, as OpenEXR stores integers, whatever the byte order of the
// machine: 1 << 24 becomes 0, 0, 0, 1. The copy into an unsigned value keeps the shifts well
// defined for negative numbers.
void AppendInt(Bytes *b, int32_t v) {
  uint32_t u;
  std::memcpy(&u, &v, sizeof u);
  for (int i = 0; i < 4; ++i)
    b->push_back(static_cast<unsigned char>(u >> 8 * i));
}

// The size field counts the value's bytes alone, without the name, the type or itself.
void Attribute(Bytes *b, const std::string &name, const std::string &type,
               const Bytes &value) {
  Append(b, name);
  Append(b, type);
  AppendInt(b, static_cast<int32_t>(value.size()));
  b->insert(b->end(), value.begin(), value.end());
}

// Both corners belong to the box, so Box(0, 0, 0, 7) is one pixel wide and eight lines high.
Bytes Box(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  Bytes b;
  for (int32_t v : {x0, y0, x1, y1}) AppendInt(&b, v);
  return b;
}

// A scanline file's header, every required attribute, around `channels`
// (a chlist's bytes) and `window`; offsets for 8 lines, pointing nowhere.
Bytes HandMadeExr(const Bytes &channels, const Bytes &window) {
  // The four magic bytes, then version 2 with no flags set, which means a single-part file of scan
  // lines.
  Bytes b = {0x76, 0x2f, 0x31, 0x01, 2, 0, 0, 0};
  Attribute(&b, "channels", "chlist", channels);
  // Compression 0 is none, which puts each line in a block of its own. That is why eight lines
  // need eight offsets below.
  Attribute(&b, "compression", "compression", {0});
  Attribute(&b, "dataWindow", "box2i", window);
  Attribute(&b, "displayWindow", "box2i", Box(0, 0, 0, 0));
  Attribute(&b, "lineOrder", "lineOrder", {0});
  Bytes one, centre;
  // 0x3f800000 is the bit pattern of 1.0f.
  AppendInt(&one, 0x3f800000);
  AppendInt(&centre, 0);
  AppendInt(&centre, 0);
  Attribute(&b, "pixelAspectRatio", "float", one);
  Attribute(&b, "screenWindowCenter", "v2f", centre);
  Attribute(&b, "screenWindowWidth", "float", one);
  // A zero byte where the next attribute's name would start ends the header.
  b.push_back(0);
  // Eight offsets of 8 bytes, all zero. The table keeps this length whatever the window says, so a
  // window of more than eight lines asks for more offsets than the file holds.
  b.resize(b.size() + size_t{8} * 8, 0);
  return b;
}

// A chlist of float channels.
Bytes FloatChannels(const std::vector<std::string> &names) {
  // Each entry is the name, the type, a word with the linearity flag and reserved bytes, then the
  // x and y sampling. Names are written in the order given, without sorting.
  Bytes c;
  for (const std::string &name : names) {
    Append(&c, name);
    AppendInt(&c, 2);  // FLOAT
    AppendInt(&c, 0);  // pLinear, reserved
    AppendInt(&c, 1);
    AppendInt(&c, 1);
  }
  // An empty name ends the list, so a chlist of one zero byte is a list with no channels.
  c.push_back(0);
  return c;
}

Bytes FloatChannelR() { return FloatChannels({"R"}); }

TEST(ExrRead, BadFilesAreRefusedByName) {
  const Bytes good = ReadBytes(kCorpus / "rgb-float-zip.exr");
  // This also guards the cuts below: a missing file reads as 0 bytes, and good.size() - 60 would
  // then wrap round to a huge number.
  ASSERT_GT(good.size(), 100u);
  auto cut = [&](size_t n) {
    return Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
  };
  // The size field starts at byte 24: 8 bytes of magic and version, 9 of "channels" with its zero
  // and 7 of "chlist" with its zero. Setting its lowest byte to 0xff and its highest to 0x7f gives
  // at least 0x7f0000ff, a size that is still positive but far longer than the file.
  Bytes wild_size = good;
  // The first attribute's size, after "channels\0chlist\0".
  wild_size[8 + 16] = 0xff, wild_size[8 + 19] = 0x7f;
  // Keeps the magic and version, then adds 300 letters with no zero byte, so the first attribute's
  // name never ends.
  Bytes unterminated(good.begin(), good.begin() + 8);
  unterminated.resize(8 + 300, 'a');
  // Each case must fail for its own reason, so a hand-made file has to get past the checks that
  // come before the one it aims at. The long line is 16777216 pixels x 5 channels x 4 bytes =
  // 335544320 bytes. The window from INT32_MIN to INT32_MAX is 2^32 pixels wide, which a 32-bit
  // width cannot hold.
  const struct {
    const char *name;
    Bytes bytes;
    const char *why;  // the cause the message must give
  } cases[] = {
      {"magic only", cut(4), "truncated"},
      {"cut in the header", cut(40), "truncated"},
      {"cut before the pixels", cut(good.size() - 60), "the file ends early"},
      {"one byte short", cut(good.size() - 1), "the file ends early"},
      {"attribute longer than the file", wild_size, "truncated"},
      {"name with no end", unterminated, "truncated"},
      {"huge data window",
       HandMadeExr(FloatChannelR(), Box(0, 0, 1 << 30, 1 << 30)),
       "pixels accepted"},
      {"inverted data window", HandMadeExr(FloatChannelR(), Box(0, 0, -2, 7)),
       "empty data window"},
      {"data window past int",
       HandMadeExr(FloatChannelR(), Box(INT32_MIN, 0, INT32_MAX, 0)),
       "pixels accepted"},
      {"zero channels", HandMadeExr({0}, Box(0, 0, 0, 7)),
       "empty channel list"},
      // 2^24 pixels, allowed; a line of five float channels is not.
      {"lines too long to decode",
       HandMadeExr(FloatChannels({"R", "G", "B", "A", "Z"}),
                   Box(0, 0, (1 << 24) - 1, 0)),
       "blocks of 335544320 bytes, more than the"},
      // Each line its own block: the table of their offsets is longer
      // than the file.
      {"offset table past the file",
       HandMadeExr(FloatChannelR(), Box(0, 0, 0, (1 << 24) - 1)),
       "a table of 16777216 blocks of pixels, more than the file holds"},
      // R, G and B, or the channels are refused before the offsets are read.
      {"offsets pointing nowhere",
       HandMadeExr(FloatChannels({"B", "G", "R"}), Box(0, 0, 0, 7)),
       "truncated (not every block of pixels is in the file)"},
      {"not an image at all",
       Bytes{'n', 'o', 't', ' ', 'a', 'n', ' ', 'E', 'X', 'R', '\n'},
       "not a PNG, JPEG, HDR, PFM, OpenEXR or TIFF image"},
  };
  const fs::path dir = fs::u8path(BuildFile("exr-scratch"));
  fs::create_directories(dir);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir / "bad.exr").u8string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // ReadImage opens the file. Opening it also empties what the case before left there.
    std::ofstream(fs::u8path(path), std::ios::binary)
        .write(reinterpret_cast<const char *>(c.bytes.data()),
               static_cast<std::streamsize>(c.bytes.size()));
    const host::ImageResult r = host::ReadImage(path);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(0u, r.error.find(path + ": ")) << r.error;
    EXPECT_NE(std::string::npos, r.error.find(c.why)) << r.error;
  }
  fs::remove_all(dir);
}

TEST(ExrRead, AHugeImageIsRefusedBeforeItIsRead) {
  // The window claims 1024 lines, but the file has eight offsets and no pixels. Getting the
  // message about the limit, not one about a truncated file, shows that the size is checked first.
  // The limit passed is 1048575, one less than 1024 x 1024.
  const Bytes b = HandMadeExr(FloatChannelR(), Box(0, 0, 1023, 1023));
  const host::ImageResult r =
      host::DecodeImage(b.data(), b.size(), "big.exr", size_t{1024} * 1024 - 1);
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(
      "big.exr: a data window of 1024 x 1024 pixels is more than the "
      "1048575 pixels accepted",
      r.error);
}

// The number of values must be a multiple of channels, or the division drops the remainder and
// pixels no longer fits the width.
host::Image Row(const std::vector<float> &values, int channels) {
  host::Image image;
  image.channels = channels;
  image.width = static_cast<int>(values.size()) / channels;
  image.height = 1;
  image.pixels = values;
  return image;
}

// Works in memory, with no file. Callers must check ok before they use the image, since a failed
// encode gives a default result.
host::ImageResult RoundTrip(const host::Image &image, host::ImageFormat f) {
  Bytes bytes;
  if (!host::EncodeImage(f, image, &bytes)) return {};
  return host::DecodeImage(bytes.data(), bytes.size(), "round-trip");
}

TEST(ExrRoundTrip, FloatKeepsEveryBit) {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> values = {0.0f,
                               -0.0f,
                               1.0f,
                               -1.0f,
                               0.1f,
                               1e30f,
                               -3.5e-3f,
                               std::numeric_limits<float>::max(),
                               std::numeric_limits<float>::lowest(),
                               std::numeric_limits<float>::min(),
                               std::numeric_limits<float>::denorm_min(),
                               inf,
                               -inf,
                               FromBits(0x7fc00000u),   // the usual NaN
                               FromBits(0xffc12345u),   // negative, a payload
                               FromBits(0x7fa00001u)};  // signalling
  for (int channels : {3, 4}) {
    SCOPED_TRACE(channels);
    std::vector<float> samples = values;
    const size_t n = static_cast<size_t>(channels);
    // Cuts the list to whole pixels. Of the 16 values, three channels use 15, which leaves out the
    // signalling NaN at the end; four channels use all 16.
    samples.resize(values.size() / n * n);
    const host::Image image = Row(samples, channels);
    const host::ImageResult r = RoundTrip(image, host::ImageFormat::kExr);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(image.width, r.image.width);
    ASSERT_EQ(channels, r.image.channels);
    ASSERT_EQ(samples.size(), r.image.pixels.size());
    for (size_t i = 0; i < samples.size(); ++i) {
      EXPECT_EQ(Bits(samples[i]), Bits(r.image.pixels[i])) << "sample " << i;
    }
  }
}

// Expected values follow round to nearest. 65520 lies midway between 65504 and 65536, the next
// step, and goes to infinity. The smallest subnormal is 2^-24, about 5.96e-8, so 1e-8 is below
// half of it and becomes 0, while 3e-8 is just above half and rounds up.
TEST(ExrRoundTrip, HalfRoundsAsHalfDoes) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float in, out;
  } cases[] = {
      {0.0f, 0.0f},         {-2.5f, -2.5f},
      {0.1f, 0x1.998p-4f},  {1.0f / 3, 0x1.554p-2f},
      {65504.0f, 65504.0f},  // the largest half
      {65519.0f, 65504.0f},  // below the halfway point to the next power
      {65520.0f, inf},       // at it: too large for half
      {1e-8f, 0.0f},         // below half the smallest subnormal
      {3e-8f, 0x1p-24f},     // above it: the smallest subnormal
      {-inf, -inf},         {1e30f, inf},
  };
  std::vector<float> in;
  // Each case fills the three colour channels of one pixel, with alpha 1, so case i starts at
  // sample i * 4.
  for (const auto &c : cases) in.insert(in.end(), {c.in, c.in, c.in, 1.0f});
  // One more pixel, after all the cases, carries a NaN. It stays out of the table because it
  // cannot be compared by exact bits there.
  in.insert(in.end(), {std::nanf(""), 0.0f, 0.0f, 0.0f});
  const host::ImageResult r =
      RoundTrip(Row(in, 4), host::ImageFormat::kExrHalf);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(in.size(), r.image.pixels.size());
  for (size_t i = 0; i < std::size(cases); ++i) {
    for (int ch = 0; ch < 3; ++ch) {
      EXPECT_EQ(Bits(cases[i].out), Bits(r.image.pixels[i * 4 + ch]))
          << cases[i].in << " came back as " << r.image.pixels[i * 4 + ch];
    }
  }
  // The NaN pixel follows the 11 cases, at sample 44. Only its being a NaN is checked, since half
  // has fewer bits for a payload.
  EXPECT_TRUE(std::isnan(r.image.pixels[std::size(cases) * 4]));
}

TEST(ImageFormats, NamesAndExtensionsMeanTheSameWriters) {
  using host::ImageFormat;
  // The two halves of a row are separate lookups. Names match in lower case only, while extensions
  // match in any case. In "dir.exr/a" the dot belongs to the folder, so the path has no extension.
  const struct {
    const char *name;
    ImageFormat named;
    const char *path;
    ImageFormat by_path;
  } cases[] = {
      {"png", ImageFormat::kPng, "a.PNG", ImageFormat::kPng},
      {"hdr", ImageFormat::kHdr, "dir.x/a.hdr", ImageFormat::kHdr},
      {"pfm", ImageFormat::kPfm, "a.pfm", ImageFormat::kPfm},
      {"exr", ImageFormat::kExr, "a.Exr", ImageFormat::kExr},
      // Half is asked for by name: a half file is still .exr.
      {"exr-half", ImageFormat::kExrHalf, "a.exr-half", ImageFormat::kNone},
      {"tiff", ImageFormat::kTiff, "a.tiff", ImageFormat::kTiff},
      // .tif is an extension, not a name.
      {"tif", ImageFormat::kNone, "a.TIF", ImageFormat::kTiff},
      {"webp", ImageFormat::kNone, "a.webp", ImageFormat::kNone},
      {"EXR", ImageFormat::kNone, "dir.exr/a", ImageFormat::kNone},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.named, host::ImageFormatNamed(c.name)) << c.name;
    EXPECT_EQ(c.by_path, host::ImageFormatOfPath(c.path)) << c.path;
  }
}

}  // namespace
}  // namespace mirel::test
