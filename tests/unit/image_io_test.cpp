// Image reading: the sample images decode to their sizes; files that are
// corrupt, cut short, or past a limit are refused with a message naming the
// file and the library's reason; what a PNG says of its colour and a JPEG
// of its orientation is honoured, or said to be ignored; and the decodes
// agree with the libraries' own tools to the last bit.
#include "image_io.h"

#include <gtest/gtest.h>
#include <spng.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "image_codecs.h"

namespace mirel::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// The sample images are read straight from the fuzz corpus in the source tree, so renaming or
// replacing a file there changes what these tests see.
const fs::path kCorpus =
    fs::u8path(MIREL_SOURCE_DIR) / "fuzz" / "corpus" / "image";

// Binary mode keeps Windows from translating line ends inside the image data. A file that cannot
// be opened gives no bytes rather than a failure, which is why the band test asserts that its
// input is not empty.
Bytes Load(const std::string &name) {
  std::ifstream f(kCorpus / name, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)),
               std::istreambuf_iterator<char>());
}

// Names the input "in", so errors and warnings are expected to begin with "in: "; the tests below
// look for that prefix at position 0.
host::ImageResult Decode(const Bytes &b) {
  return host::DecodeImage(b.data(), b.size(), "in");
}

// The colour chunks Png is to write. A default-constructed value asks for none, which gives an
// unlabelled PNG.
struct PngLabels {
  std::optional<uint32_t> gama;  // in 1/100000
  bool srgb = false;
  bool iccp = false;
  std::optional<spng_chrm_int> chrm;
};

// In units of 1/100000, as the cHRM chunk stores them, in the order white, red, green, blue, x
// before y: 31270 and 32900 are a white point of 0.3127, 0.3290.
const spng_chrm_int kSrgbPrimaries = {31270, 32900, 64000, 33000,
                                      30000, 60000, 15000, 6000};
// The white point is the same as above, so a warning about this set can come only from the red,
// green and blue primaries.
const spng_chrm_int kWidePrimaries = {31270, 32900, 73470, 26530,
                                      11400, 82600, 15660, 1770};

// An 8-bit RGB PNG of `rgb`, with the colour chunks asked for.
Bytes Png(uint32_t w, uint32_t h, Bytes rgb, const PngLabels &labels = {}) {
  spng_ctx *ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  // Has to be set before the encode: no output stream or file is given to the context, and
  // spng_get_png_buffer below needs the internal buffer.
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = w;
  ihdr.height = h;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  spng_set_ihdr(ctx, &ihdr);
  // The integer setter takes the stored value itself, so 45455 goes into the chunk without passing
  // through a float.
  if (labels.gama) spng_set_gama_int(ctx, *labels.gama);
  if (labels.srgb) spng_set_srgb(ctx, 0);
  // An empty profile, deflated.
  char empty[] = {'\x78', '\x9c', '\x03', '\x00',
                  '\x00', '\x00', '\x00', '\x01'};
  if (labels.iccp) {
    spng_iccp iccp{};
    // The warning for an unapplied profile quotes this name, and the expected text in the table of
    // unusual files contains it.
    std::strcpy(iccp.profile_name, "Wide");
    iccp.profile_len = sizeof empty;
    iccp.profile = empty;
    spng_set_iccp(ctx, &iccp);
  }
  if (labels.chrm) {
    // The setter takes a pointer to a non-const struct, hence a copy of the const label.
    spng_chrm_int c = *labels.chrm;
    spng_set_chrm_int(ctx, &c);
  }
  // SPNG_FMT_PNG means the pixels are laid out as the header above says, so rgb must hold exactly
  // w * h * 3 bytes. The finalize flag also writes the closing IEND chunk.
  EXPECT_EQ(0, spng_encode_image(ctx, rgb.data(), rgb.size(), SPNG_FMT_PNG,
                                 SPNG_ENCODE_FINALIZE));
  size_t len = 0;
  int err = 0;
  // Ownership of the buffer passes to the caller here, so it is copied and then released with
  // free, apart from the context.
  auto *p = static_cast<unsigned char *>(spng_get_png_buffer(ctx, &len, &err));
  Bytes out(p, p + len);
  std::free(p);
  spng_ctx_free(ctx);
  return out;
}

// An APP1 Exif segment giving `orientation`, in either byte order, put
// right after the JPEG's SOI marker.
Bytes WithExif(Bytes jpeg, int orientation, bool big) {
  // One 16-bit value in the byte order of the TIFF data: 0x0112 becomes 01 12 when big, 12 01 when
  // little.
  auto u16 = [big](unsigned v) {
    return big ? Bytes{static_cast<unsigned char>(v >> 8),
                       static_cast<unsigned char>(v)}
               : Bytes{static_cast<unsigned char>(v),
                       static_cast<unsigned char>(v >> 8)};
  };
  // The body comes to 32 bytes: the identifier at 0, byte order at 6, the 42 at 8, IFD offset at
  // 10, entry count at 14, tag at 16, type at 18, value count at 20, value at 24. The
  // malformed-segment test breaks bytes by these positions, so a change of layout here has to be
  // carried over there.
  Bytes body = {'E', 'x', 'i', 'f', 0, 0};
  auto put = [&body](const Bytes &b) {
    body.insert(body.end(), b.begin(), b.end());
  };
  put(big ? Bytes{'M', 'M'} : Bytes{'I', 'I'});
  put(u16(42));
  // The offset counts from the byte order mark, not from the identifier: 8 leads to index 6 + 8 =
  // 14 of the body, where the entry count is put next.
  put(big ? Bytes{0, 0, 0, 8} : Bytes{8, 0, 0, 0});  // IFD0 offset
  put(u16(1));                                       // one entry
  // The orientation tag.
  put(u16(0x0112));
  put(u16(3));                                       // SHORT
  put(big ? Bytes{0, 0, 0, 1} : Bytes{1, 0, 0, 0});  // count
  // A SHORT fills the first two bytes of the four-byte value field in either byte order; the
  // padding that follows makes up the other two.
  put(u16(static_cast<unsigned>(orientation)));
  put({0, 0, 0, 0, 0, 0});  // rest of the value, next IFD
  // A JPEG segment length is big-endian whatever the TIFF data inside uses, and it counts its own
  // two bytes but not the marker: 32 + 2 = 34, written 00 22.
  Bytes segment = {0xff, 0xe1,
                   static_cast<unsigned char>((body.size() + 2) >> 8),
                   static_cast<unsigned char>(body.size() + 2)};
  segment.insert(segment.end(), body.begin(), body.end());
  // Two bytes in is just past SOI, so the input needs at least those two bytes; the
  // malformed-segment test passes nothing more.
  jpeg.insert(jpeg.begin() + 2, segment.begin(), segment.end());
  return jpeg;
}

// The file turned by its orientation is expected as 17 x 23, the 23 x 17 of its neighbours with
// the sides exchanged.
TEST(ImageIo, SampleImagesDecodeToTheirSizes) {
  const struct {
    const char *file;
    int width, height;
  } cases[] = {{"tiny.png", 4, 3},
               {"tiny16.png", 2, 2},
               {"rgb8.png", 23, 17},
               {"rgba8.png", 23, 17},
               {"rgb16.png", 23, 17},
               {"interlaced.png", 23, 17},
               {"palette.png", 23, 17},
               {"grey-alpha.png", 23, 17},
               {"tiny.jpg", 4, 3},
               {"baseline.jpg", 23, 17},
               {"progressive.jpg", 23, 17},
               {"grey.jpg", 23, 17},
               {"exif-orientation-6.jpg", 17, 23},
               {"tiny.hdr", 4, 3},
               {"tiny.pfm", 3, 2},
               {"grey.pfm", 2, 2}};
  for (const auto &c : cases) {
    const host::ImageResult r = host::ReadImage((kCorpus / c.file).u8string());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(c.width, r.image.width) << c.file;
    EXPECT_EQ(c.height, r.image.height) << c.file;
    // Three values a pixel whatever the file holds: ReadImage expands grey and drops alpha, so a
    // 23 x 17 picture has 1173 values.
    EXPECT_EQ(static_cast<size_t>(c.width * c.height * 3),
              r.image.pixels.size());
    // The message indexes warnings[0], which is sound because gtest evaluates it only when the
    // check has failed, that is when there is a warning.
    EXPECT_TRUE(r.warnings.empty()) << c.file << ": " << r.warnings[0];
  }
}

TEST(ImageIo, CraftedFilesAreRefusedByName) {
  // Each once made a decoder read or write out of bounds, read memory it
  // never set, or allocate gigabytes; the sanitizer builds run this too.
  int seen = 0;
  for (const auto &entry : fs::directory_iterator(kCorpus)) {
    const std::string name = entry.path().filename().u8string();
    // The prefix picks the inputs, so a new crafted file joins this test by its name alone; the
    // ordinary samples in the same directory are passed over.
    if (name.rfind("regression-", 0) != 0) continue;
    ++seen;
    const std::string path = entry.path().u8string();
    const host::ImageResult r = host::ReadImage(path);
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(0u, r.error.find(path + ": ")) << r.error;
  }
  // Without this the loop would pass with nothing tested if the files were moved or renamed.
  EXPECT_GT(seen, 0) << "no regression inputs under " << kCorpus;
}

// The first `keep` bytes of b. A `keep` beyond the size would pad with zeros instead of cutting.
Bytes Cut(Bytes b, size_t keep) {
  b.resize(keep);
  return b;
}

// Toggles one bit, so the byte is sure to differ from what it was; `at` must lie inside b.
Bytes Flipped(Bytes b, size_t at) {
  b[at] ^= 0x40;
  return b;
}

// Stray bytes before a JPEG's EOI marker, which libjpeg finds only
// after the last row.
Bytes WithBytesBeforeTheEnd(Bytes jpeg) {
  // Sixteen zeros go in front of the last two bytes, which takes for granted that the file ends
  // exactly with its EOI marker, ff d9.
  jpeg.insert(jpeg.end() - 2, 16, 0);
  return jpeg;
}

// The baseline JPEG with its frame header claiming `w` x `h`.
Bytes JpegClaiming(unsigned w, unsigned h) {
  Bytes b = Load("baseline.jpg");
  // Starts after SOI and stops early enough that b[i + 8] is still inside the file.
  for (size_t i = 2; i + 9 < b.size(); ++i) {
    if (b[i] == 0xff && b[i + 1] == 0xc0) {
      // The marker is followed by a two-byte length and one byte of precision, so the height is at
      // 5 and the width at 7, both big-endian. For 65535 x 1 the four bytes become 00 01 ff ff.
      // The scan data stays that of the small picture.
      b[i + 5] = static_cast<unsigned char>(h >> 8);
      b[i + 6] = static_cast<unsigned char>(h);
      b[i + 7] = static_cast<unsigned char>(w >> 8);
      b[i + 8] = static_cast<unsigned char>(w);
      return b;
    }
  }
  ADD_FAILURE() << "baseline.jpg has no SOF0";
  return b;
}

// Covers three outcomes: refused with a reason, read in silence, and read with one warning. The
// colour cases also fix an order: an unapplied profile falls back to gAMA when there is one and to
// sRGB when not, and an sRGB label silences differing primaries.
TEST(ImageIo, UnusualFilesAreReadOrRefusedWithTheReason) {
  // IEND takes a PNG's last 12 bytes and the checksum of the chunk before it another 4, so the bit
  // flipped at size - 20 falls in that chunk's data rather than in its checksum or in IEND.
  const Bytes png = Load("rgb8.png");
  const Bytes jpeg = Load("baseline.jpg");
  // One flat grey, 1173 bytes for 23 x 17 RGB: the colour cases turn on their labels, not on the
  // pixels.
  const Bytes grey(size_t{23} * 17 * 3, 100);
  const struct {
    const char *what;
    Bytes file;
    bool ok;
    const char *says;  // in the error, or in the one warning; "" for none
  } cases[] = {
      {"PNG wider than 65536", Png(70000, 1, Bytes(size_t{70000} * 3, 7)), true,
       ""},
      {"PNG cut short", Cut(png, png.size() / 2), false,
       "truncated or corrupt PNG (libspng: "},
      {"PNG with a damaged image chunk", Flipped(png, png.size() - 20), false,
       "truncated or corrupt PNG (libspng: "},
      {"JPEG cut short", Cut(jpeg, jpeg.size() / 2), false,
       "truncated or corrupt JPEG (libjpeg-turbo: "},
      {"JPEG without its end", Cut(jpeg, jpeg.size() - 2), false,
       "libjpeg-turbo: "},
      {"JPEG wider than the 65500 libjpeg reads", JpegClaiming(65535, 1), false,
       "65500"},
      {"CMYK JPEG", Load("cmyk.jpg"), false, "CMYK"},
      {"JPEG with bytes before its end marker", WithBytesBeforeTheEnd(jpeg),
       true, "extraneous bytes before marker 0xd9"},
      {"PNG with a profile",
       Png(23, 17, grey, {std::nullopt, false, true, std::nullopt}), true,
       "colour profile (iCCP \"Wide\") is not applied; read as sRGB"},
      {"PNG with a profile and a gamma",
       Png(23, 17, grey, {100000, false, true, std::nullopt}), true,
       "not applied; read as gamma 1.000000 (gAMA)"},
      {"PNG with other primaries",
       Png(23, 17, grey, {std::nullopt, false, false, kWidePrimaries}), true,
       "primaries (cHRM) are not sRGB's"},
      {"PNG with sRGB's primaries",
       Png(23, 17, grey, {std::nullopt, false, false, kSrgbPrimaries}), true,
       ""},
      {"PNG labelled sRGB with other primaries",
       Png(23, 17, grey, {std::nullopt, true, false, kWidePrimaries}), true,
       ""},
  };
  for (const auto &c : cases) {
    const host::ImageResult r = Decode(c.file);
    EXPECT_EQ(c.ok, r.ok) << c.what << ": " << r.error;
    if (!c.ok) {
      EXPECT_EQ(0u, r.error.find("in: ")) << c.what << ": " << r.error;
      EXPECT_NE(std::string::npos, r.error.find(c.says))
          << c.what << ": " << r.error;
    } else if (*c.says == '\0') {
      EXPECT_TRUE(r.warnings.empty()) << c.what << ": " << r.warnings[0];
    } else {
      // Exactly one: a second, unexpected warning fails the case as much as none does. The assert
      // also guards the indexing below.
      ASSERT_EQ(1u, r.warnings.size()) << c.what;
      EXPECT_EQ(0u, r.warnings[0].find("in: ")) << r.warnings[0];
      EXPECT_NE(std::string::npos, r.warnings[0].find(c.says))
          << c.what << ": " << r.warnings[0];
    }
  }
}

// Precedence of the labels: sRGB wins over gAMA, gAMA over the default, and the default is sRGB.
TEST(ImageIo, APngsGammaIsHonoured) {
  // The byte 128 is about 0.502. Read as sRGB it becomes about 0.2159 and with gamma 1/2.2 about
  // 0.2195, close but far enough apart for the comparison below to tell the two curves from each
  // other.
  const float v = 128.0f / 255.0f;
  const struct {
    const char *what;
    PngLabels labels;
    float linear;
  } cases[] = {
      {"unlabelled, so sRGB", {}, host::SrgbToLinear(v)},
      {"gamma 1", {100000, false, false, std::nullopt}, v},
      {"gamma 1/2.2",
       {45455, false, false, std::nullopt},
       static_cast<float>(std::pow(v, 1 / 0.45455))},
      {"sRGB over a gamma",
       {100000, true, false, std::nullopt},
       host::SrgbToLinear(v)},
  };
  for (const auto &c : cases) {
    const host::ImageResult r = Decode(Png(2, 1, Bytes(6, 128), c.labels));
    ASSERT_TRUE(r.ok) << c.what << ": " << r.error;
    // Allows a difference of four units in the last place, as the expected power is worked out in
    // double here and then rounded to float.
    EXPECT_FLOAT_EQ(c.linear, r.image.pixels[0]) << c.what;
  }
}

// Compares corners of the turned picture with those of the untagged one. Three corners pin down
// the turn or mirroring, since the fourth then has one place left.
TEST(ImageIo, AJpegIsTurnedAsItsExifOrientationSays) {
  const Bytes jpeg = Load("baseline.jpg");
  const host::ImageResult plain = Decode(jpeg);
  ASSERT_TRUE(plain.ok) << plain.error;
  const int w = plain.image.width, h = plain.image.height;
  // The first of a pixel's three channels, taken as the mark of a corner.
  auto at = [](const host::Image &im, int x, int y) {
    return im.pixels[(static_cast<size_t>(y) * im.width + x) * 3];
  };
  enum Corner { TL, TR, BL, BR };
  // Looks up the corner in the picture as stored, before any turn.
  auto corner = [&](Corner c) {
    return at(plain.image, c == TR || c == BR ? w - 1 : 0,
              c == BL || c == BR ? h - 1 : 0);
  };
  // Which corner of the stored picture lands top left, top right and
  // bottom left of the one shown.
  const struct {
    // Orientation 6, for example, is shown a quarter turn clockwise: the stored bottom left comes
    // to the top left, the top left to the top right, and the bottom right to the bottom left.
    int orientation;
    Corner tl, tr, bl;
  } cases[] = {{1, TL, TR, BL}, {2, TR, TL, BR}, {3, BR, BL, TR},
               {4, BL, BR, TL}, {5, TL, BL, TR}, {6, BL, TL, BR},
               {7, BR, TR, BL}, {8, TR, BR, TL}};
  for (const auto &c : cases) {
    for (const bool big : {false, true}) {
      const host::ImageResult r = Decode(WithExif(jpeg, c.orientation, big));
      ASSERT_TRUE(r.ok) << r.error;
      // Orientations 5 to 8 exchange rows and columns, so 23 x 17 is shown as 17 x 23; 1 to 4 keep
      // the sides.
      const bool turned = c.orientation >= 5;
      ASSERT_EQ(turned ? h : w, r.image.width) << c.orientation;
      ASSERT_EQ(turned ? w : h, r.image.height) << c.orientation;
      const int rw = r.image.width, rh = r.image.height;
      // Exact equality of floats is meant: a turn moves pixels and must not recompute them.
      EXPECT_EQ(corner(c.tl), at(r.image, 0, 0)) << c.orientation << big;
      EXPECT_EQ(corner(c.tr), at(r.image, rw - 1, 0)) << c.orientation << big;
      EXPECT_EQ(corner(c.bl), at(r.image, 0, rh - 1)) << c.orientation << big;
    }
  }
}

TEST(ImageIo, AMalformedExifSegmentGivesNoOrientation) {
  // The segment WithExif writes, orientation 6, little-endian, then broken.
  const Bytes jpeg = WithExif({0xff, 0xd8}, 6, false);
  // Drops SOI, the APP1 marker and the segment length, two bytes each, so that index 0 is the E of
  // the identifier, which is where ExifOrientation expects its data to begin.
  const Bytes good(jpeg.begin() + 6, jpeg.end());
  // Changes one byte of a fresh copy, so each case has a single fault. The positions are those of
  // the body WithExif lays out.
  auto with = [&good](size_t at, unsigned char v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  // Some cases by number: an IFD offset of 200 points beyond the 32 bytes; two entries of 12 bytes
  // need 24 after index 16, where 16 are left; a cut at 20 ends inside the entry, which runs from
  // 16 to 27.
  const struct {
    const char *what;
    Bytes segment;
    // 0 stands for no orientation found, which no valid value uses, as those run from 1 to 8.
    int orientation;
  } cases[] = {
      {"well formed", good, 6},
      {"not Exif", with(0, 'X'), 0},
      {"no byte order", with(6, 'X'), 0},
      {"not TIFF", with(8, 43), 0},
      {"IFD past the end", with(10, 200), 0},
      {"more entries than bytes", with(14, 2), 0},
      {"not a SHORT", with(18, 4), 0},
      {"two values", with(20, 2), 0},
      {"no such orientation", with(24, 9), 0},
      {"cut inside the entry", Cut(good, 20), 0},
      {"cut inside the header", Cut(good, 9), 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.orientation,
              host::ExifOrientation(c.segment.data(), c.segment.size()))
        << c.what;
  }
}

// A sink that cannot seek, as a pipe is: an encoder that goes back in its
// file has to keep it whole and write it at the end.
class PipeSink final : public host::ByteSink {
 public:
  // Keeps the pointer, not a copy, so the bytes must outlive the sink. They should start empty,
  // because position() reports their total size.
  explicit PipeSink(Bytes *out) : out_(out) {}
  bool seekable() const override { return false; }
  // An empty string means success, the convention the encoders' own Write and Finish follow too.
  std::string Write(const void *data, size_t n) override {
    const auto *p = static_cast<const unsigned char *>(data);
    out_->insert(out_->end(), p, p + n);
    return {};
  }
  // An encoder that seeks without asking seekable() first gets an error here instead of a file
  // quietly written out of order.
  std::string Seek(uint64_t) override { return "pipe: cannot seek"; }
  uint64_t position() const override { return out_->size(); }

 private:
  Bytes *out_;
};

enum class Codec { kPng, kJpeg, kExr };

// Null means refused, with the reason in *error. The decoder is given the source by pointer, so
// callers declare the source first and it is destroyed last.
host::DecoderResult Open(Codec codec, host::ByteSource *source,
                         std::string *error) {
  // The library's threads too, as shade has them.
  host::DecodeLimits limits;
  limits.threads = 4;
  switch (codec) {
    case Codec::kPng: return host::OpenPng(source, "in", limits, error);
    case Codec::kJpeg: return host::OpenJpeg(source, "in", limits, error);
    case Codec::kExr: return host::OpenExr(source, "in", limits, error);
  }
  // Not reached for the three codecs above; it gives the function a value on the path after the
  // switch.
  return nullptr;
}

// Every row read in bands of `band` rows (0: all at once), or the first
// error, from Open or a Read.
std::vector<float> ReadInBands(Codec codec, const Bytes &file, int band,
                               std::string *error) {
  host::MemorySource source(file.data(), file.size());
  const host::DecoderResult decoder = Open(codec, &source, error);
  if (!decoder) return {};
  const host::RowImageInfo &info = decoder->info();
  // Counted in floats, not bytes, and by the file's own channel count, so grey or alpha changes
  // the stride.
  const size_t row =
      static_cast<size_t>(info.width) * static_cast<size_t>(info.channels);
  std::vector<float> pixels(row * static_cast<size_t>(info.height));
  const int step = band == 0 ? info.height : band;
  for (int y = 0; y < info.height; y += step) {
    // The last band may be short: 17 rows in bands of 7 are read as 7, 7 and 3.
    const int rows = std::min(step, info.height - y);
    *error = decoder->Read(y, rows, pixels.data() + row * y);
    // Rows already read are thrown away on an error, so an empty result is the sign of failure and
    // callers never compare half a picture.
    if (!error->empty()) return {};
  }
  return pixels;
}

// kPng leaves the sample type to the encoder, kPng16 asks for 16 bits, and the two EXR writers
// differ in the flag that chooses half samples.
enum class Writer { kPng, kPng16, kExrFloat, kExrHalf };

// `image` written in bands of `band` rows (0: one band), every band's
// Prepare done before any Write, on four threads at once, the last band
// first.
Bytes WriteInBands(Writer writer, const host::Image &image, int band,
                   bool pipe) {
  Bytes out;
  host::MemorySink memory(&out);
  PipeSink pipe_sink(&out);
  // Both sinks append to the same vector but one of them is used. The casts give the two arms of
  // the conditional a common type.
  host::ByteSink *sink = pipe ? static_cast<host::ByteSink *>(&pipe_sink)
                              : static_cast<host::ByteSink *>(&memory);
  const int w = image.width, h = image.height, c = image.channels;
  // The library's threads too, as shade has them.
  host::EncodeOptions options;
  options.threads = 4;
  options.has_data_type = writer == Writer::kPng16;
  options.data_type = host::SampleType::kUint16;
  const bool png = writer == Writer::kPng || writer == Writer::kPng16;
  const std::unique_ptr<host::RowEncoder> encoder =
      png ? host::PngEncoder(w, h, c, options, sink, "out")
          : host::ExrEncoder(w, h, c, writer == Writer::kExrHalf, sink, "out",
                             options);
  const int step = band == 0 ? h : band;
  const size_t row = static_cast<size_t>(w) * static_cast<size_t>(c);
  // One slot a band, rounded up: 17 rows in steps of 7 give (17 + 6) / 7 = 3. The vector is sized
  // before the threads start and never grows, so references to its slots stay good.
  std::vector<std::vector<unsigned char>> prepared((h + step - 1) / step);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it; everything else is shared by
    // reference, which holds because the threads are joined before this function returns.
    threads.emplace_back([&, t] {
      // Counts down with an unsigned index: the test comes before the decrement, so band 0 is
      // still handled and the loop then ends.
      for (size_t b = prepared.size(); b-- > 0;) {
        // Shares the bands out by remainder, so each slot is written by one thread and needs no
        // lock. With nine bands, thread 0 prepares 8, 4 and 0.
        if (b % 4 != t) continue;
        const int y = static_cast<int>(b) * step;
        encoder->Prepare(y, std::min(step, h - y),
                         image.pixels.data() + row * y, &prepared[b]);
      }
    });
  }
  // All the prepared bytes must be complete before the first Write reads them.
  for (std::thread &thread : threads) thread.join();
  // Writing, unlike preparing, goes from the top band down on one thread, with each band's pixels
  // and its prepared bytes handed over together.
  for (size_t b = 0; b < prepared.size(); ++b) {
    const int y = static_cast<int>(b) * step;
    const std::string error = encoder->Write(
        y, std::min(step, h - y), image.pixels.data() + row * y, prepared[b]);
    EXPECT_EQ("", error);
  }
  // Some of a file may be written only here, so the bytes in `out` are whole once Finish has
  // returned.
  EXPECT_EQ("", encoder->Finish());
  return out;
}

// A file of noise, `height` rows: more than a ZIP block's 16 lines, or a
// PNG whose pixels libspng does not read all at once.
Bytes Made(Writer writer, int width, int height) {
  host::Image image;
  image.width = width;
  image.height = height;
  image.channels = 4;
  // A fixed seed: the same size gives the same pixels on every run, so a failure can be repeated.
  uint32_t state = 1;
  image.pixels.resize(static_cast<size_t>(width) * height * 4);
  for (float &v : image.pixels) {
    // The unsigned arithmetic wraps modulo 2^32, as a linear congruential generator needs.
    state = state * 1664525u + 1013904223u;
    // The upper 24 bits fit a float exactly and are scaled to 0 up to 2, then shifted to -0.5 up
    // to 1.5, so some values lie outside 0 to 1. The first state is 1015568748, which shifts to
    // 3967065 and gives about -0.027.
    v = static_cast<float>(state >> 8) * 0x1p-23f - 0.5f;
  }
  return WriteInBands(writer, image, 0, false);
}

// Each input is read whole as a reference, then read in bands, written by each writer in bands,
// and read again with its end cut off. The band sizes are one row, seven rows, which divide few of
// the heights, and the whole picture.
TEST(ImageIo, BandsOfAnySizeReadAndWriteAsOneWholeImage) {
  // Two segments of deflated rows (a quarter of a MiB each), bands cutting
  // them; three of 16-bit rows.
  const Bytes made_png = Made(Writer::kPng, 256, 300);
  // 256 pixels of four 16-bit samples are 2048 bytes a row, so 300 rows make 614400, over two
  // quarter-MiB segments and into a third. The 8-bit file has half of that, just past one segment.
  const Bytes made_png16 = Made(Writer::kPng16, 256, 300);
  // Forty rows fall into ZIP blocks of 16, 16 and 8 lines, so bands of seven start and end inside
  // blocks and the last block is a short one.
  const Bytes made_float = Made(Writer::kExrFloat, 5, 40);
  const Bytes made_half = Made(Writer::kExrHalf, 5, 40);
  const struct {
    const char *file;  // in the corpus, unless made here
    const Bytes *made;
    Codec codec;
    bool whole;      // read whole at Open, rather than streamed
    bool cut_opens;  // cut short, it still opens: a Read finds the cut
  } cases[] = {
      {"tiny.png", nullptr, Codec::kPng, false, false},
      {"tiny16.png", nullptr, Codec::kPng, false, false},
      {"rgb8.png", nullptr, Codec::kPng, false, false},
      {"rgba8.png", nullptr, Codec::kPng, false, false},
      {"rgb16.png", nullptr, Codec::kPng, false, false},
      {"palette.png", nullptr, Codec::kPng, false, false},
      {"grey-alpha.png", nullptr, Codec::kPng, false, false},
      {"gama-chrm.png", nullptr, Codec::kPng, false, false},
      {"iccp.png", nullptr, Codec::kPng, false, false},
      {"interlaced.png", nullptr, Codec::kPng, true, false},
      {"noise.png", &made_png, Codec::kPng, false, true},
      {"noise16.png", &made_png16, Codec::kPng, false, true},
      {"tiny.jpg", nullptr, Codec::kJpeg, false, false},
      {"baseline.jpg", nullptr, Codec::kJpeg, false, true},
      {"grey.jpg", nullptr, Codec::kJpeg, false, true},
      {"progressive.jpg", nullptr, Codec::kJpeg, true, false},
      {"exif-orientation-6.jpg", nullptr, Codec::kJpeg, true, false},
      {"rgb-float-zip.exr", nullptr, Codec::kExr, false, true},
      {"rgba-half-piz.exr", nullptr, Codec::kExr, false, false},
      {"rgb-half-dwaa.exr", nullptr, Codec::kExr, false, false},
      {"grey-ya.exr", nullptr, Codec::kExr, false, false},
      {"window-offset.exr", nullptr, Codec::kExr, false, true},
      {"multi-part.exr", nullptr, Codec::kExr, false, false},
      {"tiled-rgba.exr", nullptr, Codec::kExr, true, false},
      {"tiled-mipmap.exr", nullptr, Codec::kExr, true, false},
      {"noise-float.exr", &made_float, Codec::kExr, false, true},
      {"noise-half.exr", &made_half, Codec::kExr, false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes file = c.made != nullptr ? *c.made : Load(c.file);
    ASSERT_FALSE(file.empty());
    host::MemorySource source(file.data(), file.size());
    std::string error;
    host::DecoderResult decoder = Open(c.codec, &source, &error);
    ASSERT_TRUE(decoder) << error;
    EXPECT_EQ(c.whole, decoder->info().whole);
    // Takes the decoder over; the banded reads below open the file afresh. The pixels keep the
    // file's own channel count, which the writers then get.
    const host::ImageResult whole = host::ReadAllRows(std::move(decoder), "");
    ASSERT_TRUE(whole.ok) << whole.error;

    for (const int band : {1, 7, 0}) {
      const std::vector<float> got = ReadInBands(c.codec, file, band, &error);
      ASSERT_EQ(whole.image.pixels.size(), got.size()) << band << ": " << error;
      // Compares bits rather than values, so a changed sign of zero is noticed and a NaN can equal
      // itself. The sizes were asserted equal just above.
      EXPECT_EQ(0, std::memcmp(got.data(), whole.image.pixels.data(),
                               got.size() * sizeof(float)))
          << "bands of " << band;
    }

    for (const Writer writer :
         {Writer::kPng, Writer::kPng16, Writer::kExrFloat, Writer::kExrHalf}) {
      // The file written as one band is the reference for the banded ones, which must match it
      // byte for byte.
      const Bytes one = WriteInBands(writer, whole.image, 0, false);
      ASSERT_FALSE(one.empty());
      for (const int band : {1, 7}) {
        EXPECT_EQ(one, WriteInBands(writer, whole.image, band, false))
            << "writer " << static_cast<int>(writer) << ", bands of " << band;
      }
      // A PNG cannot hold the source floats exactly, so the source is not compared with what is
      // read back. After the first write the values are ones PNG can store, and a second round
      // trip must return them unchanged.
      if (writer == Writer::kPng || writer == Writer::kPng16) {
        // The bytes each value was written as read back, and written again
        // the same: the rows filtered and deflated as PNG has them.
        const host::ImageResult once = Decode(one);
        ASSERT_TRUE(once.ok) << once.error;
        const host::ImageResult twice =
            Decode(WriteInBands(writer, once.image, 7, false));
        ASSERT_TRUE(twice.ok) << twice.error;
        EXPECT_EQ(once.image.pixels, twice.image.pixels);
      } else {
        // The pipe refuses every seek, so the encoder has to take its other path there and still
        // produce the bytes the seekable sink got.
        EXPECT_EQ(one, WriteInBands(writer, whole.image, 7, true))
            << "writer " << static_cast<int>(writer) << " into a pipe";
      }
    }

    // Cut inside the pixels: refused at Open, or by a Read, never rows of
    // whatever the decoder had.
    const Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(
                                                     file.size() * 3 / 4));
    {
      // A file that is read whole at Open must be refused there already; a streamed one may open
      // and fail later, as cut_opens says.
      host::MemorySource cut_source(cut.data(), cut.size());
      EXPECT_EQ(c.cut_opens, Open(c.codec, &cut_source, &error) != nullptr)
          << error;
    }
    for (const int band : {1, 0}) {
      // ReadInBands returns nothing whether Open or a Read refused, so this covers both. Had the
      // read succeeded, the error would be empty and the prefix check below would fail as well.
      EXPECT_TRUE(ReadInBands(c.codec, cut, band, &error).empty());
      EXPECT_EQ(0u, error.find("in: ")) << error;
    }
  }
}

#if defined(MIREL_DJPEG) && defined(MIREL_PNGTOPAM)
// A width of 0 marks a tool that gave no readable header; callers check it before using the
// values.
struct Pnm {
  int width = 0, height = 0, channels = 0, maxval = 0;
  std::vector<int> values;
};

// What `command` writes as a binary PGM or PPM.
Pnm RunPnm(const std::string &command) {
  Pnm p;
  // NOLINTNEXTLINE(cert-env33-c): the tool's path is the build's own
  FILE *f = popen(command.c_str(), "r");
  if (f == nullptr) return p;
  // Room for the two characters that %2s admits and the terminator.
  char magic[3] = {};
  // The sizes are checked below: a tool that failed gives none.
  // NOLINTNEXTLINE(cert-err34-c)
  if (std::fscanf(f, "%2s %d %d %d", magic, &p.width, &p.height, &p.maxval) ==
          4 &&
      std::fgetc(f) != EOF) {
    // P6 is a binary PPM with three samples a pixel; the other kind expected here is a PGM with
    // one. The single fgetc in the condition above has consumed the one whitespace byte that ends
    // the header, so the samples start right here.
    p.channels = std::strcmp(magic, "P6") == 0 ? 3 : 1;
    const size_t n = static_cast<size_t>(p.width) * p.height * p.channels;
    const int bytes = p.maxval > 255 ? 2 : 1;
    for (size_t i = 0; i < n; ++i) {
      int v = std::fgetc(f);
      // Samples of a PNM with a maximum above 255 take two bytes, the more significant first.
      if (bytes == 2) v = (v << 8) | std::fgetc(f);
      p.values.push_back(v);
    }
  }
  pclose(f);
  return p;
}

TEST(ImageIo, DecodesAgreeWithTheLibrariesOwnTools) {
  const struct {
    const char *file;
    const char *tool;
  } cases[] = {{"rgb8.png", MIREL_PNGTOPAM},
               {"rgba8.png", MIREL_PNGTOPAM},
               {"rgb16.png", MIREL_PNGTOPAM},
               {"interlaced.png", MIREL_PNGTOPAM},
               {"palette.png", MIREL_PNGTOPAM},
               {"grey-alpha.png", MIREL_PNGTOPAM},
               {"tiny.png", MIREL_PNGTOPAM},
               {"baseline.jpg", MIREL_DJPEG " -pnm"},
               {"progressive.jpg", MIREL_DJPEG " -pnm"},
               {"grey.jpg", MIREL_DJPEG " -pnm"},
               {"tiny.jpg", MIREL_DJPEG " -pnm"}};
  for (const auto &c : cases) {
    const std::string path = (kCorpus / c.file).u8string();
    // The path is quoted for the shell popen runs, so a source directory with spaces in its name
    // still works.
    const Pnm want = RunPnm(std::string(c.tool) + " '" + path + "'");
    ASSERT_GT(want.width, 0) << c.tool << " could not read " << c.file;
    const host::ImageResult got = host::ReadImage(path);
    ASSERT_TRUE(got.ok) << got.error;
    ASSERT_EQ(want.width, got.image.width) << c.file;
    ASSERT_EQ(want.height, got.image.height) << c.file;
    int differ = 0;
    for (size_t i = 0; i < got.image.pixels.size(); ++i) {
      // Takes the linear float back to the integer the file stored: 128 of 255 was read as about
      // 0.2159, encodes to 0.502 again, and rounds to 128. With a maximum of 65535 the same is
      // asked of 16-bit samples.
      const int v =
          static_cast<int>(std::lround(host::LinearToSrgb(got.image.pixels[i]) *
                                       static_cast<float>(want.maxval)));
      // A grey PGM has one value a pixel where the decoded image has three, so values 0, 1 and 2
      // are all held against the first.
      const int w = want.values[want.channels == 3 ? i : i / 3];
      // Every difference is counted but just the first three are printed, so a picture that is
      // wrong throughout does not flood the log.
      if (v != w && differ++ < 3) {
        ADD_FAILURE() << c.file << " value " << i << ": " << v << ", " << c.tool
                      << " gives " << w;
      }
    }
    EXPECT_EQ(0, differ) << c.file;
  }
}
#endif

// A JPEG's markers before its first scan whose code is `code`: their bodies.
std::vector<Bytes> JpegMarkers(const Bytes &jpeg, int code) {
  std::vector<Bytes> out;
  // Past SOI, which has no length and would not parse as a segment.
  size_t i = 2;
  // Stops at the start of scan, da, because entropy-coded data follows it and is not divided into
  // segments. The size test keeps the marker and its length readable.
  while (i + 4 <= jpeg.size() && jpeg[i] == 0xff && jpeg[i + 1] != 0xda) {
    // The length is big-endian and counts itself but not the marker. A quantisation table segment
    // of length 67 thus has a body of 65 bytes, and the next marker is 69 bytes on.
    const size_t n = size_t{jpeg[i + 2]} << 8 | jpeg[i + 3];
    // A length below 2 would make the body's size negative, and one past the end would read beyond
    // the file; both end the walk with what was found so far.
    if (n < 2 || i + 2 + n > jpeg.size()) break;
    const auto body = jpeg.begin() + static_cast<std::ptrdiff_t>(i + 4);
    if (jpeg[i + 1] == code) {
      out.emplace_back(body, body + static_cast<std::ptrdiff_t>(n - 2));
    }
    i += 2 + n;
  }
  return out;
}

int Srgb8(float linear) {
  const float v = host::LinearToSrgb(linear);
  // Written as a negated comparison so that a NaN gives 0 instead of reaching lround. Out-of-range
  // values clamp: 2.0 becomes 255 and -1.0 becomes 0.
  return !(v > 0.0f) ? 0
         : v >= 1.0f ? 255
                     : static_cast<int>(std::lround(v * 255.0f));
}

// JPEGs written from PNG and JPEG inputs, RGB and grey, at low, high and
// full quality: baseline, subsampled as said, quantised as the quality
// asks; read back, by this reader and by djpeg alike, within what the
// quality loses of the 8-bit sRGB values written.
TEST(ImageIo, JpegWritesReadBackCloseToWhatWasWritten) {
  // Smooth colour and a hard edge, and a value past 1 and one below 0,
  // which are written clamped.
  host::Image made;
  made.width = 61, made.height = 37, made.channels = 3;
  for (int y = 0; y < made.height; ++y) {
    for (int x = 0; x < made.width; ++x) {
      made.pixels.push_back(static_cast<float>(x) / 60.0f);
      made.pixels.push_back(x < 30 ? 0.1f : 0.8f);
      made.pixels.push_back(x == y       ? 2.0f
                            : x == y + 1 ? -1.0f
                                         : static_cast<float>(y) / 40.0f);
    }
  }
  const struct {
    const char *file;  // in the corpus, or null for `made`
    int quality;
    bool grey;
    // Follows from libjpeg's scaling of the standard table, whose first step is 16: quality 50
    // keeps 16, quality 95 scales by 10 percent to 2 after rounding, and quality 100 scales to 0,
    // which is raised to 1.
    int dc_step;   // the first luminance quantiser step
    // Horizontal factor in the upper four bits, vertical in the lower. 0x22 beside chroma of 1 x 1
    // is 4:2:0; 0x11 is no subsampling, also used for grey, which has no chroma.
    int sampling;  // the first component's factors, as the frame says
    // In decibels: 40 allows a mean square error of 65025 / 10000, about 6.5, or some 2.5 steps of
    // 255. It bounds the average, while max_error bounds the worst single value.
    double min_psnr;
    int max_error;
  } cases[] = {
      // The one-pixel diagonal of blue is lost to 4:2:0 at quality 50.
      {nullptr, 50, false, 16, 0x22, 22.0, 230},
      {nullptr, 95, false, 2, 0x11, 40.0, 20},
      {nullptr, 100, false, 1, 0x11, 50.0, 5},
      {"rgb8.png", 95, false, 2, 0x11, 36.5, 20},
      {"baseline.jpg", 50, false, 16, 0x22, 23.5, 90},
      {"grey.jpg", 95, true, 2, 0x11, 48.0, 6},
      {"grey.jpg", 50, true, 16, 0x11, 30.5, 45},
  };
  for (const auto &c : cases) {
    const std::string what = std::string(c.file != nullptr ? c.file : "made") +
                             " at quality " + std::to_string(c.quality);
    SCOPED_TRACE(what);
    host::Image source = made;
    host::RowImageInfo info;
    if (c.file != nullptr) {
      const Bytes file = Load(c.file);
      host::MemorySource in(file.data(), file.size());
      std::string error;
      host::DecoderResult decoder = host::OpenImage(&in, c.file, {}, &error);
      ASSERT_TRUE(decoder) << error;
      // Copied now, because the decoder is moved into ReadAllRows on the next line.
      info = decoder->info();
      const host::ImageResult read = host::ReadAllRows(std::move(decoder), "");
      ASSERT_TRUE(read.ok) << read.error;
      source = read.image;
    }
    // For the made picture this checks the default of `grey`, as no decoder has filled in info.
    ASSERT_EQ(c.grey, info.grey);
    host::EncodeOptions options;
    options.quality = c.quality;
    options.grey = info.grey;
    Bytes jpeg;
    host::MemorySink sink(&jpeg);
    const std::unique_ptr<host::RowEncoder> encoder =
        host::MakeEncoder(host::ImageFormat::kJpeg, source.width, source.height,
                          source.channels, &sink, "out", options);
    ASSERT_EQ("", host::WriteAllRows(encoder.get(), source));

    const std::vector<Bytes> sof = JpegMarkers(jpeg, 0xc0);  // baseline
    // A progressive JPEG would start its frame with another marker, c2, and leave this list empty.
    ASSERT_EQ(1u, sof.size());
    // The frame body is precision, height, width (five bytes together), the component count at 5,
    // then for the first component its identifier at 6 and its factors at 7.
    EXPECT_EQ(c.grey ? 1 : 3, sof[0][5]);
    EXPECT_EQ(c.sampling, sof[0][7]);
    const std::vector<Bytes> dqt = JpegMarkers(jpeg, 0xdb);
    ASSERT_FALSE(dqt.empty());
    // Byte 0 of the table segment holds the precision and table number, so the first step is at 1.
    EXPECT_EQ(c.dc_step, dqt[0][1]);

    const host::ImageResult back = Decode(jpeg);
    ASSERT_TRUE(back.ok) << back.error;
    ASSERT_EQ(source.width, back.image.width);
    ASSERT_EQ(source.height, back.image.height);
    double squares = 0;
    int worst = 0;
    const size_t n = static_cast<size_t>(source.width) * source.height;
    for (size_t i = 0; i < n; ++i) {
      // The stride is the source's own channel count, while what is read back has three values a
      // pixel.
      const float *p = &source.pixels[i * source.channels];
      for (size_t k = 0; k < 3; ++k) {
        const int want =
            c.grey ? Srgb8(0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2])
                   : Srgb8(p[k]);
        const int got = Srgb8(back.image.pixels[i * 3 + k]);
        squares += static_cast<double>((got - want) * (got - want));
        worst = std::max(worst, std::abs(got - want));
      }
    }
    const double mse = squares / static_cast<double>(n * 3);
    // Identical pictures have no error to divide by, so 99 stands for a perfect match and passes
    // every minimum in the table.
    const double psnr = mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
    EXPECT_GE(psnr, c.min_psnr);
    EXPECT_LE(worst, c.max_error);
#if defined(MIREL_DJPEG)
    // Quality and source name together keep the cases from using one another's file.
    const fs::path path = fs::temp_directory_path() /
                          ("mirel-jpeg-write-" + std::to_string(c.quality) +
                           (c.file != nullptr ? c.file : "made.jpg"));
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before djpeg opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(jpeg.data()),
               static_cast<std::streamsize>(jpeg.size()));
    const Pnm theirs =
        RunPnm(std::string(MIREL_DJPEG) + " -pnm '" + path.u8string() + "'");
    // Removed before the checks, as a failed assert returns at once and would leave the file
    // behind.
    fs::remove(path);
    ASSERT_EQ(source.width, theirs.width);
    ASSERT_EQ(c.grey ? 1 : 3, theirs.channels);
    int differ = 0;
    for (size_t i = 0; i < n * 3; ++i) {
      const int w = theirs.values[c.grey ? i / 3 : i];
      // Agreement with djpeg is exact, unlike the comparison with the source: both decode the same
      // bytes, so no coding loss lies between them.
      if (Srgb8(back.image.pixels[i]) != w && differ++ < 3) {
        ADD_FAILURE() << "value " << i << ": " << Srgb8(back.image.pixels[i])
                      << ", djpeg gives " << w;
      }
    }
#endif
  }
}

}  // namespace
}  // namespace mirel::test
