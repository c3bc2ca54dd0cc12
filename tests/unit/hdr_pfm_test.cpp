// Radiance HDR and PFM, read and written by the tool's own code: every bad
// file refused with its name and the byte where it goes wrong (never a hang,
// never zeros for missing bytes, never pixels a byte off), the forms and
// orientations that are read, and the round trips: PFM bit for bit, HDR
// the same bytes when written again.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "image_io.h"
#include "pfm.h"
#include "radiance_hdr.h"

namespace mirel::test {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }

Bytes Cat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

host::Image Ramp(int w, int h) {
  host::Image img;
  img.width = w;
  img.height = h;
  img.channels = 3;
  for (int i = 0; i < w * h * 3; ++i) {
    // Runs of equal values and changing ones, for both run-length codes.
    img.pixels.push_back(i % 7 < 4 ? 2.5f : 0.01f * static_cast<float>(i));
  }
  return img;
}

Bytes Encoded(const char *ext, const host::Image &img) {
  Bytes out;
  EXPECT_TRUE(host::EncodeImage(std::string("x") + ext, img, &out));
  return out;
}

const std::string kHdrHead = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n";

struct BadFile {
  const char *what;
  Bytes bytes;
  std::string says;  // the message after "bad: "
};

TEST(HdrPfm, BadFilesAreRefusedByNameAndByteOffset) {
  const Bytes rle = Encoded(".hdr", Ramp(10, 3));  // 8 or more: run-length
  const Bytes flat = Encoded(".hdr", Ramp(4, 3));  // fewer: flat
  const size_t rle_data = kHdrHead.size() + std::string("-Y 3 +X 10\n").size();
  const size_t flat_data = kHdrHead.size() + std::string("-Y 3 +X 4\n").size();
  ASSERT_EQ(flat_data + 48, flat.size());  // 3 rows of 4 pixels of 4 bytes
  const Bytes rle_head = Text(kHdrHead + "-Y 1 +X 8\n");
  const size_t at = rle_head.size();
  const Bytes pfm = Encoded(".pfm", Ramp(3, 2));

  Bytes zero_run = rle;  // the first channel's first count: a run of none
  zero_run[rle_data + 4] = 0;
  Bytes long_run = rle;  // a run of 127 in a scanline of 10
  long_run[rle_data + 4] = 128 + 127;
  Bytes wrong_width = rle;
  wrong_width[rle_data + 3] = 9;

  const BadFile cases[] = {
      // Run-length: the old decoder looped forever on the first two.
      {"run-length cut in a scanline", Bytes(rle.begin(), rle.end() - 5),
       "truncated run-length scanline 2 at byte"},
      {"run-length cut in a run's count", Cat(rle_head, {2, 2, 0, 8, 128 + 8}),
       ("truncated run-length scanline 0 at byte " + std::to_string(at + 5))},
      {"run-length of none", zero_run,
       ("corrupt run-length scanline 0 (a run of none) at byte " +
        std::to_string(rle_data + 4))},
      {"run-length past the scanline", long_run,
       "corrupt run-length scanline 0 (a run past its end) at byte " +
           std::to_string(rle_data + 4)},
      {"run-length width not the image's", wrong_width,
       "corrupt run-length scanline 0 (it gives width 9)"},
      // Flat: refused, not filled with zeros.
      {"flat cut", Bytes(flat.begin(), flat.end() - 1),
       ("truncated flat scanline 2 at byte " +
        std::to_string(flat_data + 44))},  // the last pixel, cut
      {"flat, no pixels", Text(kHdrHead + "-Y 3 +X 4\n"),
       "truncated Radiance pixels (3 scanlines in 0 bytes)"},
      {"old run-length repeat first",
       Cat(Text(kHdrHead + "-Y 1 +X 2\n"), {1, 1, 1, 2, 9, 9, 9, 9}),
       "corrupt scanline 0 (a repeat before any pixel)"},
      {"old run-length repeat too long",
       Cat(Text(kHdrHead + "-Y 1 +X 2\n"), {9, 9, 9, 9, 1, 1, 1, 2}),
       "corrupt scanline 0 (a repeat past its end)"},
      {"xyze pixels",
       Text("#?RADIANCE\nFORMAT=32-bit_rle_xyze\n\n-Y 1 +X 1\n\1\1\1\1"),
       "XYZE pixels (FORMAT=32-bit_rle_xyze) are not read"},
      {"unknown format", Text("#?RADIANCE\nFORMAT=rgb\n\n-Y 1 +X 1\n"),
       "unknown Radiance FORMAT 'rgb' at byte 11"},
      {"header in CR LF", Text("#?RADIANCE\r\n\r\n-Y 1 +X 1\r\n"),
       "Radiance header line ends in CR LF (LF alone) at byte 10"},
      {"header without its end", Text("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n"),
       "truncated Radiance header"},
      {"no resolution line", Text(kHdrHead + "-Y 1 +X 1"),
       "truncated Radiance resolution line"},
      {"columns first", Text(kHdrHead + "+X 1 -Y 1\n"),
       "Radiance orientation '+X 1 -Y 1' (columns first) is not read"},
      {"hex size", Text(kHdrHead + "-Y 0x1 +X 1\n"),
       "bad Radiance resolution line '-Y 0x1 +X 1'"},
      {"signed size", Text(kHdrHead + "-Y +1 +X 1\n"),
       "bad Radiance resolution line"},
      {"zero size", Text(kHdrHead + "-Y 0 +X 1\n"),
       "bad Radiance resolution line"},
      {"a fifth field", Text(kHdrHead + "-Y 1 +X 1 1\n"),
       "bad Radiance resolution line"},
      {"hex exposure", Text("#?RADIANCE\nEXPOSURE=0x1p1\n\n-Y 1 +X 1\n"),
       "bad EXPOSURE '0x1p1'"},
      {"zero exposure", Text("#?RADIANCE\nEXPOSURE=0\n\n-Y 1 +X 1\n"),
       "bad EXPOSURE '0'"},
      {"too large", Text(kHdrHead + "-Y 2000 +X 2000\n"),
       "2000 x 2000 pixels is more than the 1048576 pixels accepted"},
      // PFM: the CR LF header once put every pixel one byte off.
      {"PFM header in CR LF", Text("PF\r\n3 2\r\n-1.0\r\n"),
       "PFM header has a CR (lines end in LF alone) at byte 2"},
      {"PFM CR only at its end", Text("PF\n1 1\n-1.0\r\n0000000000000"),
       "PFM header has a CR (lines end in LF alone) at byte 11"},
      {"PFM magic run on", Text("PFM\n1 1\n-1\n000000000000"),
       "PFM magic not followed by white space at byte 2"},
      {"PFM magic run into a number", Text("Pf1 1\n-1\n0000"),
       "PFM magic not followed by white space"},
      {"PFM hex width", Text("PF\n0x3 2\n-1\n"), "bad PFM width '0x3'"},
      {"PFM signed height", Text("PF\n3 +2\n-1\n"), "bad PFM height '+2'"},
      {"PFM zero width", Text("PF\n0 2\n-1\n"), "bad PFM width '0'"},
      {"PFM scale inf", Text("PF\n1 1\ninf\n"), "bad PFM scale 'inf'"},
      {"PFM scale hex", Text("PF\n1 1\n0x1p0\n"), "bad PFM scale '0x1p0'"},
      {"PFM scale zero", Text("PF\n1 1\n-0.0\n"), "bad PFM scale '-0.0'"},
      {"PFM scale past a double", Text("PF\n1 1\n1e999\n"),
       "bad PFM scale '1e999'"},
      {"PFM header cut", Text("PF\n3 2\n-1.0"), "truncated PFM header"},
      {"PFM pixels cut", Bytes(pfm.begin(), pfm.end() - 1),
       ("truncated PFM pixels (72 bytes from byte " +
        std::to_string(pfm.size() - 72) + ") at byte " +
        std::to_string(pfm.size() - 1))},
      {"PFM bytes after the pixels", Cat(pfm, {0}),
       ("data after the PFM pixels at byte " + std::to_string(pfm.size()))},
      {"PFM too large", Text("PF\n2000 2000\n-1\n"),
       "2000 x 2000 pixels is more than"},
  };
  for (const BadFile &c : cases) {
    const host::ImageResult r =
        host::DecodeImage(c.bytes.data(), c.bytes.size(), "bad", 1u << 20);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(0u, r.error.find("bad: " + c.says)) << c.what << ": " << r.error;
  }
}

float Bits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

TEST(HdrPfm, PfmRoundTripsBitForBit) {
  host::Image img;
  img.width = 3;
  img.height = 2;
  img.channels = 3;
  const float inf = std::numeric_limits<float>::infinity();
  // Top row: signs, infinities, NaN payloads, a denormal. Bottom row, the
  // first written: its first pixel begins LF CR LF space, so only the one
  // white-space character after the scale may end the header.
  img.pixels = {1.0f,
                -2.5f,
                0.0f,
                -0.0f,
                inf,
                -inf,
                Bits(0x7fc12345u),
                Bits(0xffa00001u),
                Bits(1u),
                Bits(0x200a0d0au),
                1e-30f,
                0.1f,
                7.0f,
                8.0f,
                9.0f,
                10.0f,
                11.0f,
                12.0f};
  const Bytes once = Encoded(".pfm", img);
  const host::ImageResult r =
      host::DecodeImage(once.data(), once.size(), "rt.pfm");
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(img.pixels.size(), r.image.pixels.size());
  EXPECT_EQ(0, std::memcmp(img.pixels.data(), r.image.pixels.data(),
                           img.pixels.size() * 4));
  EXPECT_EQ(once, Encoded(".pfm", r.image));
}

// A 2 x 2 PFM, rows bottom first, in either byte order or as grey.
TEST(HdrPfm, PfmByteOrderRowsAndGrey) {
  const Bytes big = Cat(Text("PF 2 1 1.0\n"),
                        {0x3f, 0x80, 0, 0, 0x40, 0,    0, 0, 0x40, 0x40, 0, 0,
                         0x40, 0x80, 0, 0, 0x40, 0xa0, 0, 0, 0x40, 0xc0, 0, 0});
  host::ImageResult r = host::DecodeImage(big.data(), big.size(), "big.pfm");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ((std::vector<float>{1, 2, 3, 4, 5, 6}), r.image.pixels);

  // Bottom row first: 1 then 2 on top.
  const Bytes grey =
      Cat(Text("Pf\n1 2\n-1\n"), {0, 0, 0x80, 0x3f, 0, 0, 0, 0x40});
  r = host::DecodeImage(grey.data(), grey.size(), "grey.pfm");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ((std::vector<float>{2, 2, 2, 1, 1, 1}), r.image.pixels);
}

TEST(HdrPfm, HdrWrittenAgainGivesTheSameBytes) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Widths either side of the run-length form's bounds.
  for (const int w : {1, 7, 8, 40, 300}) {
    host::Image img = Ramp(w, 3);
    const float odd[] = {inf,    nan,    -1.0f, 0x1p127f, 3.0e38f,
                         1e-38f, 1e-45f, 0.5f,  1.0f,     65504.0f,
                         0.1f,   -0.0f,  1e30f, 2.0f,     1e-20f};
    for (size_t i = 0; i < img.pixels.size(); ++i) {
      if (i % 3 == 0) img.pixels[i] = odd[(i / 3) % 15];
    }
    const Bytes once = Encoded(".hdr", img);
    const host::ImageResult r =
        host::DecodeImage(once.data(), once.size(), "rt.hdr");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(once, Encoded(".hdr", r.image)) << "width " << w;
    for (size_t i = 0; i < img.pixels.size(); ++i) {
      const float in = img.pixels[i], out = r.image.pixels[i];
      float top = 0;
      for (size_t c = i / 3 * 3; c < i / 3 * 3 + 3; ++c) {
        if (img.pixels[c] > top) top = img.pixels[c];
      }
      top = std::fmin(top, host::LargestRgbeValue());
      if (!(in > 0.0f)) {
        EXPECT_EQ(0.0f, out) << in;  // negatives and NaN
      } else if (in >= 0x1p127f) {
        EXPECT_EQ(host::LargestRgbeValue(), out) << in;  // not black
      } else {
        // Within a step of 8 bits of the pixel's largest channel.
        EXPECT_NEAR(in, out, top / 128) << in;
      }
    }
  }
}

TEST(HdrPfm, HdrFormsOrientationsAndExposureReadAlike) {
  // Two pixels: (1, 0.5, 0.25) then (2, 2, 2), in RGBE.
  const Bytes a = {128, 64, 32, 129}, b = {128, 128, 128, 130};
  const std::vector<float> ab = {1.0f, 0.5f, 0.25f, 2.0f, 2.0f, 2.0f};
  auto read = [](const Bytes &bytes) {
    const host::ImageResult r =
        host::DecodeImage(bytes.data(), bytes.size(), "f.hdr");
    EXPECT_TRUE(r.ok) << r.error;
    return r.image.pixels;
  };
  // Within a step of the pixel's largest channel.
  auto near = [&](const std::vector<float> &want, const std::vector<float> &got,
                  const char *what) {
    ASSERT_EQ(want.size(), got.size()) << what;
    for (size_t i = 0; i < want.size(); ++i) {
      const size_t p = i / 3 * 3;
      const float top = std::fmax(want[p], std::fmax(want[p + 1], want[p + 2]));
      EXPECT_NEAR(want[i], got[i], top / 128) << what << " " << i;
    }
  };
  near(ab, read(Cat(Text(kHdrHead + "-Y 1 +X 2\n"), Cat(a, b))), "flat");
  near({ab[3], ab[4], ab[5], ab[0], ab[1], ab[2]},
       read(Cat(Text(kHdrHead + "-Y 1 -X 2\n"), Cat(a, b))), "right to left");
  near(ab, read(Cat(Text(kHdrHead + "+Y 2 +X 1\n"), Cat(b, a))), "bottom up");
  // The old runs: a, then a repeated 2 + 256 * 1 times.
  const std::vector<float> many = read(
      Cat(Text(kHdrHead + "-Y 1 +X 259\n"), Cat(a, {1, 1, 1, 2, 1, 1, 1, 1})));
  ASSERT_EQ(259u * 3, many.size());
  EXPECT_EQ(many[0], many[774]);  // the last pixel
  // Exposures multiply; the values are divided by their product.
  near(
      {0.125f, 0.0625f, 0.03125f},
      read(Cat(Text("#?RGBE\nEXPOSURE= 2\nEXPOSURE=4.0e0 \n\n-Y 1 +X 1\n"), a)),
      "exposure");
  // The sample written by another program reads.
  near(ab,
       read(Cat(Text("#?RADIANCE\n# made elsewhere\nGAMMA=1\n"
                     "FORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 2\n"),
                Cat(a, b))),
       "other header lines");
}

TEST(HdrPfm, NothingIsWrittenThatCouldNotBeReadBack) {
  host::Image wide;  // the size alone is looked at before the pixels
  wide.width = static_cast<int>(host::kMaxImagePixels) + 1;
  wide.height = 1;
  wide.channels = 3;
  const std::string error = host::WriteImage("never-written.pfm", wide);
  EXPECT_NE(std::string::npos, error.find("pixels is more than the")) << error;
}

}  // namespace
}  // namespace mirel::test
