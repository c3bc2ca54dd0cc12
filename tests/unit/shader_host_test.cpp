// shader-host as a user runs it: a child process with arguments, an exit
// code and a message. Covers the commands' main paths and every kind of
// bad input, which must give exit 2, name the file, and leave no OUTPUT.
#include <gtest/gtest.h>
#include <spng.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "byte_stream.h"
#include "float_cases.h"
#include "image_codecs.h"
#include "image_io.h"
#include "mirel_version.h"
#include "module_under_test.h"
#include "platform_process.h"

namespace mirel::test {
namespace {

namespace fs = std::filesystem;

// Runs the tool on files made for the one test. Unlike the OpenEXR fixture it prepares no input:
// tests write theirs with WriteBytes or host::WriteImage, call Run, and judge the exit code, the
// text and the files left in dir_.
class ShaderHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test's name alone picks the folder, so it must differ from the names in other fixtures
    // that use tool-scratch. Removing the folder first clears what an earlier failed run left
    // there.
    dir_ = fs::u8path(BuildFile("tool-scratch")) / info->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // A failed test keeps its folder, so its inputs and outputs can be looked at.
    if (!HasFailure()) fs::remove_all(dir_);
  }

  std::string Path(const std::string &name) { return (dir_ / name).u8string(); }

  // Leaves out RunShaderHost's third argument, so tests using this look for warnings and errors in
  // output along with the rest. Tests that need stderr apart call RunShaderHost with true and read
  // errors.
  ToolRun Run(const std::vector<std::string> &args) {
    return RunShaderHost(args, dir_.u8string());
  }

  void WriteBytes(const std::string &name,
                  const std::vector<unsigned char> &b) {
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before the tool is started. An empty vector still creates the file, which is how empty.png
    // is made.
    std::ofstream(fs::u8path(Path(name)), std::ios::binary)
        .write(reinterpret_cast<const char *>(b.data()),
               static_cast<std::streamsize>(b.size()));
  }

  fs::path dir_;
};

// Encodes a PNG in memory with a fixed pattern. Value i is i * 37 mod 256, over 255, so the
// samples run 0, 37, 74, 111, 148, 185, 222, 3. As 37 is odd, the first 256 values all differ,
// which covers the 192 of an 8 x 8 RGB image.
std::vector<unsigned char> SmallPng(int w, int h, int channels = 3) {
  host::Image image;
  image.width = w;
  image.height = h;
  image.channels = channels;
  for (int i = 0; i < w * h * channels; ++i)
    image.pixels.push_back(static_cast<float>(i * 37 % 256) / 255.0f);
  std::vector<unsigned char> png;
  // EXPECT rather than ASSERT, because an ASSERT can only be used in a function returning void.
  // The name serves to pick the format by its extension; no such file is written.
  EXPECT_TRUE(host::EncodeImage("small.png", image, &png));
  return png;
}

// The CRC-32 that PNG chunks carry, worked out bit by bit without a table: start from all ones,
// shift right, and invert at the end. HugePngHeader needs it so that its header is well formed and
// the size is what the tool objects to.
uint32_t Crc32(const unsigned char *p, size_t n) {
  uint32_t crc = 0xffffffffu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    // 0u - (crc & 1) is all ones when the low bit is set and 0 when it is not, so the polynomial
    // is mixed in exactly for the set bits, without a branch.
    for (int k = 0; k < 8; ++k)
      crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// A little-endian TIFF with the first directory's entry for `tag` made a
// LONG of `value`.
std::vector<unsigned char> WithTiffTag(std::vector<unsigned char> tiff,
                                       uint16_t tag, uint32_t value) {
  // Reads n bytes at i as a little-endian number, from the last byte down: 08 00 00 00 gives 8. It
  // does no bounds check, so the bytes must be a well-formed TIFF, as the encoder's own output is.
  auto at = [&](size_t i, int n) {
    uint32_t v = 0;
    for (int k = n - 1; k >= 0; --k) v = v << 8 | tiff[i + k];
    return v;
  };
  auto put = [&](size_t i, uint32_t v, int n) {
    for (int k = 0; k < n; ++k)
      tiff[i + k] = static_cast<unsigned char>(v >> (8 * k));
  };
  // Bytes 4 to 7 of a TIFF header hold the offset of the first directory. A directory starts with
  // a 2-byte count, followed by entries of 12 bytes: tag 2, type 2, count 4, value 4.
  const size_t ifd = at(4, 4);
  for (size_t e = ifd + 2; e < ifd + 2 + size_t{at(ifd, 2)} * 12; e += 12) {
    if (at(e, 2) == tag) {
      // Type, count and value are overwritten in place. A single LONG fits in the entry's own
      // value field, so the file keeps its length and its other offsets stay right.
      put(e + 2, 4, 2);  // LONG
      put(e + 4, 1, 4);
      put(e + 8, value, 4);
      return tiff;
    }
  }
  // Records a failure and hands the bytes back unchanged, so a misspelt tag fails the test here
  // instead of passing as a file that was never altered.
  ADD_FAILURE() << "no tag " << tag;
  return tiff;
}

// A PNG header claiming a 10000 x 10000 image: past the pixel bound, though
// within what the codec itself would try.
// A 10000 x 10000 PNG's signature and header alone, interlaced or not.
std::vector<unsigned char> HugePngHeader(bool interlaced) {
  // 8 bytes of signature, 4 of length, the type IHDR and its 13 bytes of data: 29 in all, with the
  // CRC added below. Each side is 0x2710, which is 10000, in 8-bit RGB; the last data byte is the
  // interlace flag.
  std::vector<unsigned char> b = {0x89,
                                  'P',
                                  'N',
                                  'G',
                                  '\r',
                                  '\n',
                                  0x1a,
                                  '\n',
                                  0,
                                  0,
                                  0,
                                  13,
                                  'I',
                                  'H',
                                  'D',
                                  'R',
                                  0,
                                  0,
                                  0x27,
                                  0x10,
                                  0,
                                  0,
                                  0x27,
                                  0x10,
                                  8,
                                  2,
                                  0,
                                  0,
                                  static_cast<unsigned char>(interlaced)};
  // A chunk's CRC covers its type and data but not its length: 4 + 13 = 17 bytes, from offset 12.
  // PNG stores it with the highest byte first, hence the loop counting down.
  const uint32_t crc = Crc32(b.data() + 12, 17);
  for (int k = 3; k >= 0; --k)
    b.push_back(static_cast<unsigned char>(crc >> (8 * k)));
  return b;
}

// The pixels of a PNG file as 8-bit RGBA, read by libspng itself.
bool ReadPngRgba(const std::string &path, int *w, int *h,
                 std::vector<unsigned char> *rgba) {
  std::ifstream f(fs::u8path(path), std::ios::binary);
  // The whole file is read first because libspng is given a buffer, which has to stay alive until
  // decoding ends.
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(f)),
                                         std::istreambuf_iterator<char>());
  spng_ctx *ctx = spng_ctx_new(0);
  // Zeroed, so the caller gets a size of 0 x 0 when the header cannot be read.
  spng_ihdr ihdr{};
  size_t size = 0;
  // Each step needs the one before it, and && stops at the first that returns an error. The size
  // asked for here is that of the RGBA8 output, so callers can count on 4 bytes per pixel whatever
  // the file's own colour type.
  bool ok = spng_set_png_buffer(ctx, bytes.data(), bytes.size()) == 0 &&
            spng_get_ihdr(ctx, &ihdr) == 0 &&
            spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) == 0;
  if (ok) {
    rgba->resize(size);
    ok = spng_decode_image(ctx, rgba->data(), size, SPNG_FMT_RGBA8, 0) == 0;
  }
  // Reached on success and failure alike, so the context is freed on both paths.
  spng_ctx_free(ctx);
  *w = static_cast<int>(ihdr.width);
  *h = static_cast<int>(ihdr.height);
  return ok;
}

TEST_F(ShaderHostTest, InfoListsEntriesAndFlags) {
  const ToolRun r = Run({"info", ModulePath()});
  EXPECT_EQ(0, r.exit_code) << r.output;
  // The padding between the name and its state is part of what is looked for, so a change to the
  // listing's column width shows up here.
  EXPECT_NE(std::string::npos, r.output.find("VelkShaderShade        found"))
      << r.output;
  EXPECT_NE(std::string::npos,
            r.output.find("0x00000001 (kShaderCapabilityBit0 set)"))
      << r.output;
#if defined(_WIN32)
  EXPECT_NE(std::string::npos, r.output.find("version: Mirel " MIREL_VERSION
                                             " (Mirel shader module)"))
      << r.output;
#endif
}

TEST_F(ShaderHostTest, InfoShowsWhatAHostTakesOn) {
  ToolRun r = Run({"info", ModulePath()});
  EXPECT_EQ(0, r.exit_code) << r.output;
  // Taken from the module on disk, so the expected line follows the module as it grows or shrinks.
  const std::string size =
      std::to_string(fs::file_size(fs::u8path(ModulePath())));
  EXPECT_NE(std::string::npos, r.output.find("\nsize:    " + size + " bytes\n"))
      << r.output;
  if (FreestandingBuild()) {
    // The four lines are sought as one string: they have to stand together and in this order, each
    // saying none.
    EXPECT_NE(std::string::npos,
              r.output.find("\nimports: none\nat load: none\n"
                            "writable: none\nW+X:     none\n"))
        << r.output;
  }
  // A module built with the C runtime runs its start-up code at load.
  r = Run({"info", BuildFile("fixtures/PrintsAtLoad.shd")});
  EXPECT_EQ(0, r.exit_code) << r.output;
  // The same report on a module that does have start-up code. Without it, a tool that printed none
  // for everything would pass the checks above.
  EXPECT_EQ(std::string::npos, r.output.find("\nat load: none\n")) << r.output;
  EXPECT_EQ(std::string::npos, r.output.find("\nwritable: none\n")) << r.output;
#if defined(_WIN32)
  EXPECT_NE(std::string::npos,
            r.output.find("\nimports: KERNEL32.dll, msvcrt.dll\n"))
      << r.output;
  EXPECT_NE(std::string::npos, r.output.find("\nat load: entry point at RVA "))
      << r.output;
#else
  EXPECT_NE(std::string::npos, r.output.find("(DT_INIT_ARRAY)")) << r.output;
#endif
  EXPECT_EQ(std::string::npos, r.output.find("malformed")) << r.output;
}

// The listing is still printed in full, with each missing entry marked, though the exit code is 2.
// The message at the end must name both of the absent entries, not just the first one met.
TEST_F(ShaderHostTest, InfoNamesMissingEntriesAndRefusesTheModule) {
  const ToolRun r = Run({"info", BuildFile("fixtures/MissingEntries.shd")});
  EXPECT_EQ(2, r.exit_code) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("VelkShaderFinish       MISSING"))
      << r.output;
  EXPECT_NE(std::string::npos,
            r.output.find("missing entries: VelkShaderHostInfo, "
                          "VelkShaderFinish"))
      << r.output;
}

TEST_F(ShaderHostTest, CheckPassesMirel) {
  const ToolRun r = Run({"check", ModulePath()});
  EXPECT_EQ(0, r.exit_code) << r.output;
  // The number of checks passed is left out of the phrase, so adding a check does not break this
  // test.
  EXPECT_NE(std::string::npos, r.output.find(" passed, 0 failed")) << r.output;
}

TEST_F(ShaderHostTest, CheckOnlyAndListAndSeed) {
  // --list takes no module. The phrase looked for is a check's name followed by a new line and an
  // indent of four spaces.
  ToolRun r = Run({"check", "--list"});
  EXPECT_EQ(0, r.exit_code);
  EXPECT_NE(std::string::npos, r.output.find("shade-alpha-bits\n    "))
      << r.output;
  // The run is narrowed to one check in one process, so the whole summary can be foretold: seed 7,
  // 1 job, 1 passed.
  r = Run({"check", ModulePath(), "--only", "shade-values", "--seed", "7",
           "--in-process"});
  EXPECT_EQ(0, r.exit_code) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("(seed 7, 1 job)")) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("1 passed, 0 failed\n"))
      << r.output;
  // Whole numbers are decimal: a leading zero does not make octal.
  r = Run({"check", ModulePath(), "--only", "entries-load", "--seed", "010"});
  EXPECT_EQ(0, r.exit_code) << r.output;
  // Read as octal, 010 would be seed 8. The job count is not matched here, as this run goes
  // without --in-process.
  EXPECT_NE(std::string::npos, r.output.find("(seed 10, ")) << r.output;
}

TEST_F(ShaderHostTest, ShadeProductsRoundTripExactlyThroughPfm) {
  // Pixel values that matter: ordinary, negative, above one, subnormal,
  // infinite and NaN, written as a PFM so they reach the module exactly.
  const float values[] = {0.5f,
                          -3.0f,
                          2.0f,
                          1e-30f,
                          0x1p-140f,
                          7.25f,
                          -0.0f,
                          1.1f,
                          std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::quiet_NaN(),
                          1e30f,
                          0.0f};
  // 5 x 3 pixels of 3 channels make 45 values, so the list of 12 goes round almost four times.
  const int w = 5, h = 3;
  host::Image in;
  in.width = w;
  in.height = h;
  in.channels = 3;
  for (int i = 0; i < w * h * 3; ++i) {
    // The scale goes from 1 for the first run to 4 for the last. As 12 is a multiple of 3, a given
    // entry meets the same filter channel on each round: the subnormal always meets -2. The scale
    // is what makes the rounds differ, and 1e30 times 4 still fits a float.
    const int scale = 1 + i / 12;  // each run of 12 values brighter
    in.pixels.push_back(values[i % 12] * static_cast<float>(scale));
  }
  ASSERT_EQ("", host::WriteImage(Path("in.pfm"), in));

  const ToolRun r =
      Run({"shade", ModulePath(), Path("in.pfm"), Path("out.pfm"), "--filter",
           "0.5,-2,3", "--alpha", "0.25", "--threads", "3"});
  ASSERT_EQ(0, r.exit_code) << r.output;
  const host::ImageResult out = host::ReadImage(Path("out.pfm"));
  ASSERT_TRUE(out.ok) << out.error;
  ASSERT_EQ(w, out.image.width);
  ASSERT_EQ(h, out.image.height);
  // Must stay the same as the text passed to --filter above, since the expected products are
  // computed from it.
  const float filter[3] = {0.5f, -2.0f, 3.0f};
  for (size_t i = 0; i < in.pixels.size(); ++i) {
    const uint32_t want =
        host::Bits(host::OracleProduct(in.pixels[i], filter[i % 3]));
    // Compared through bits and ProductMatches, not as floats: NaN is unequal to itself, and -0.0
    // would pass for 0.0.
    EXPECT_TRUE(host::ProductMatches(host::Bits(out.image.pixels[i]), want))
        << "value " << i << ": got " << out.image.pixels[i];
  }

  // The same through PNG: alpha as given, 0.25 -> 64 of 255, written in
  // decimal or as a hex float.
  for (const char *alpha : {"0.25", "0x1p-2"}) {
    // 0.25 * 255 = 63.75, which rounds to 64. 0x1p-2 is the same number in hex, so both spellings
    // must give the same byte.
    ASSERT_EQ(0, Run({"shade", ModulePath(), Path("in.pfm"), Path("out.png"),
                      "--alpha", alpha})
                     .exit_code)
        << alpha;
    int pw = 0, ph = 0;
    std::vector<unsigned char> px;
    ASSERT_TRUE(ReadPngRgba(Path("out.png"), &pw, &ph, &px)) << alpha;
    EXPECT_EQ(w, pw);
    // Alpha is the fourth byte of a pixel. The first and the last pixel are checked; the last
    // one's alpha is byte 14 * 4 + 3 = 59.
    EXPECT_EQ(64, px[3]) << alpha;
    EXPECT_EQ(64, px[(w * h - 1) * 4 + 3]) << alpha;
  }
}

TEST_F(ShaderHostTest, DemoWritesTheChartBeforeAndAfterAsOnePng) {
  const ToolRun r = Run({"demo", ModulePath(), Path("preview.png")});
  ASSERT_EQ(0, r.exit_code) << r.output;
  int w = 0, h = 0;
  std::vector<unsigned char> px;
  ASSERT_TRUE(ReadPngRgba(Path("preview.png"), &w, &h, &px));
  // Two charts 480 wide and a gap of 16. The height is that of one chart, as they stand side by
  // side.
  ASSERT_EQ(2 * 480 + 16, w);
  ASSERT_EQ(320, h);
  // Each swatch after (right) is the one before (left) times the filter in
  // linear light. Both halves are 8-bit sRGB, so the left one times the
  // filter is written as a PNG too and compared in its 8-bit values: within
  // one, for the rounding of the left swatch. Grey and green, in 0..1 where
  // the PNG does not clip, tell the filter's channels apart.
  const host::ImageResult before = host::ReadImage(Path("preview.png"));
  ASSERT_TRUE(before.ok) << before.error;
  const struct {
    const char *what;
    int x, y;
  } swatches[] = {{"grey step 4", 180, 140},
                  {"grey step 8", 340, 140},
                  {"white", 460, 140},
                  {"green ramp", 240, 45},
                  {"light square", 30, 230}};
  // What demo applies when no --filter is given. Alpha is not compared here, only these three
  // channels.
  const float filter[3] = {1.0f, 0.6f, 0.3f};
  const int right = 480 + 16;
  // One row with a pixel for each swatch, so that swatch i is pixel i when the row is read back.
  host::Image want;
  want.width = static_cast<int>(std::size(swatches));
  want.height = 1;
  want.channels = 3;
  for (const auto &s : swatches) {
    // The row is widened to size_t before it is multiplied. The white swatch at 460, 140 is pixel
    // 140 * 976 + 460 = 137100. The stride comes from the image read, which may have three
    // channels or four.
    const size_t at = (static_cast<size_t>(s.y) * w + s.x) *
                      static_cast<size_t>(before.image.channels);
    for (int c = 0; c < 3; ++c)
      want.pixels.push_back(before.image.pixels[at + c] * filter[c]);
  }
  // Written as a PNG so the expected values go through the same curve and rounding as the tool's.
  // A full green of 255 times 0.6 in linear light is 203 in sRGB, not the 153 that scaling the
  // byte would give.
  ASSERT_EQ("", host::WriteImage(Path("want.png"), want));
  int ww = 0, wh = 0;
  std::vector<unsigned char> wanted;
  ASSERT_TRUE(ReadPngRgba(Path("want.png"), &ww, &wh, &wanted));
  for (size_t i = 0; i < std::size(swatches); ++i) {
    const auto &s = swatches[i];
    for (int c = 0; c < 3; ++c) {
      // Used in the failure message alone; the comparison is between the right-hand swatch and the
      // value from want.png. Both come from ReadPngRgba, hence the stride of 4 in each.
      const int left = px[(static_cast<size_t>(s.y) * w + s.x) * 4 + c];
      const int got = px[(static_cast<size_t>(s.y) * w + right + s.x) * 4 + c];
      const int expected = wanted[i * 4 + c];
      EXPECT_LE(std::abs(got - expected), 1)
          << s.what << " channel " << c << ": before " << left << ", after "
          << got << ", want " << expected;
    }
  }
}

TEST_F(ShaderHostTest, ShadeSaysWhatOfAnInputItDoesNotApply) {
  const std::string in =
      (fs::u8path(MIREL_SOURCE_DIR) / "fuzz" / "corpus" / "image" / "iccp.png")
          .u8string();
  const ToolRun r = Run({"shade", ModulePath(), in, Path("out.pfm")});
  // A profile that is not applied is a warning and not an error: the output is still written and
  // the exit code stays 0.
  EXPECT_EQ(0, r.exit_code) << r.output;
  EXPECT_NE(std::string::npos,
            r.output.find("warning: " + in +
                          ": its colour profile (iCCP \"Wide\") is not "
                          "applied; read as sRGB"))
      << r.output;
}

TEST_F(ShaderHostTest, DemoWithoutOutputWritesIntoTheCurrentDirectory) {
  // The tool knows nothing of a source tree: no build/ folder of its own.
  const fs::path was = fs::current_path();
  // The child process starts in the current folder, so this process has to move there first. It
  // moves back right after the run, before an assertion can leave the test and strand later ones
  // in a folder about to be removed.
  fs::current_path(dir_);
  const ToolRun r = Run({"demo", ModulePath()});
  fs::current_path(was);
  ASSERT_EQ(0, r.exit_code) << r.output;
  EXPECT_TRUE(fs::exists(dir_ / "mirel-preview.png")) << r.output;
  // A folder named build must not appear beside the output, even though this test itself runs from
  // a build tree.
  EXPECT_FALSE(fs::exists(dir_ / "build"));
}

// One row of the table below: a command line that has to be refused with exit 2 and the reason
// expected for it.
struct BadRun {
  const char *what;
  std::vector<std::string> args;  // "@name" is a file in the scratch folder
  const char *says;               // a phrase of the message
};

// Makes all the damaged files first, then runs the whole table against the same folder. Each case
// is meant to have one thing wrong, so most pair a bad file with good arguments, or the good image
// with a bad option.
TEST_F(ShaderHostTest, BadInputGivesExit2AMessageAndNoOutput) {
  const std::vector<unsigned char> png = SmallPng(8, 8);
  WriteBytes("good.png", png);
  // Half the file keeps the signature and header, so the input is recognised as a PNG and fails
  // later, in its data.
  WriteBytes("truncated.png", std::vector<unsigned char>(
                                  png.data(), png.data() + png.size() / 2));
  // Cut after the last IDAT's data: all rows are there, the file is not.
  // The 12 bytes of IEND end every PNG written here.
  WriteBytes("idat-crc-cut.png",
             std::vector<unsigned char>(png.begin(), png.end() - 12 - 2));
  // IEND has no data, so its 12 bytes are length, type and CRC. The file above loses two bytes
  // more, which come out of the CRC of the chunk before it.
  WriteBytes("no-iend.png",
             std::vector<unsigned char>(png.begin(), png.end() - 12));
  std::ifstream jpeg_file(fs::u8path(MIREL_SOURCE_DIR) / "fuzz" / "corpus" /
                              "image" / "baseline.jpg",
                          std::ios::binary);
  const std::vector<unsigned char> jpeg(
      (std::istreambuf_iterator<char>(jpeg_file)),
      std::istreambuf_iterator<char>());
  WriteBytes("truncated.jpg", std::vector<unsigned char>(
                                  jpeg.data(), jpeg.data() + jpeg.size() / 2));
  // The name says PNG but the content is text, so the message must come from looking at the bytes
  // and not at the extension.
  WriteBytes("notes.png", {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'g'});
  WriteBytes("empty.png", {});
  WriteBytes("huge.png", HugePngHeader(false));
  WriteBytes("huge-interlaced.png", HugePngHeader(true));
  WriteBytes("not-a-module.shd", {'h', 'i'});
  // A 10 x 2 HDR (run-length) and a 4 x 2 one (flat), cut short; a PFM
  // whose header ends its lines in CR LF.
  host::Image ramp;
  ramp.width = 10, ramp.height = 2, ramp.channels = 3;
  for (int i = 0; i < 60; ++i)
    ramp.pixels.push_back(0.1f * static_cast<float>(i % 9));
  std::vector<unsigned char> hdr;
  ASSERT_TRUE(host::EncodeImage("x.hdr", ramp, &hdr));
  // Radiance scanlines are run-length coded from a width of 8 up, so the image 10 wide gives that
  // form and the one 4 wide, made next, the flat form. Cutting the end hits the second row, which
  // the messages call scanline 1 as they count from 0.
  WriteBytes("cut-rle.hdr",
             std::vector<unsigned char>(hdr.begin(), hdr.end() - 3));
  // 24 values are 4 x 2 pixels of 3 channels; the width and the number of values have to change
  // together.
  ramp.width = 4, ramp.pixels.resize(24);
  ASSERT_TRUE(host::EncodeImage("x.hdr", ramp, &hdr));
  WriteBytes("cut-flat.hdr",
             std::vector<unsigned char>(hdr.begin(), hdr.end() - 1));
  // A grey PFM of 1 x 1 whose only oddity is its line ends. The first CR is at offset 2, after the
  // two letters, and the expected message names that byte.
  std::vector<unsigned char> crlf = {'P',  'f',  '\r', '\n', '1',  ' ', '1',
                                     '\r', '\n', '-',  '1',  '\r', '\n'};
  // One float for the one pixel, so the file is not short of data and the header is what gets
  // refused.
  crlf.resize(crlf.size() + 4, 0);
  WriteBytes("crlf.pfm", crlf);
  // A 16 x 16 DWAB file whose windows say 262144 x 256: the library would
  // reserve a gigabyte for its one block before finding the data short.
  fs::copy_file(fs::u8path(MIREL_SOURCE_DIR) / "fuzz" / "corpus" / "image" /
                    "regression-exr-huge-window-dwab.exr",
                dir_ / "huge-window.exr");
  // TIFF: the 4 x 2 ramp, float RGB, Deflate, one strip at byte 8, the
  // directory after it: cut in half, within the directory; its strip's
  // zlib header spoilt; a header stating sides past an int, a strip of
  // 24 GiB, 2^31 - 1 strips (of a pixel, within what 32 bits can count).
  std::vector<unsigned char> tiff;
  ASSERT_TRUE(host::EncodeImage("x.tif", ramp, &tiff));
  WriteBytes("cut.tif",
             std::vector<unsigned char>(
                 tiff.begin(),
                 tiff.begin() + static_cast<std::ptrdiff_t>(tiff.size() / 2)));
  std::vector<unsigned char> spoilt = tiff;
  // Overwrites the first four bytes of the strip, which starts right after the 8-byte header. The
  // directory is untouched, so the file opens and fails only when its pixels are inflated.
  std::fill(spoilt.begin() + 8, spoilt.begin() + 12, 0xff);
  WriteBytes("corrupt.tif", spoilt);
  // Tags 256 and 257 are the width and height, and 278 below is the number of rows in a strip.
  // 0xffffffff is the 4294967295 in the expected message.
  WriteBytes("huge-sides.tif",
             WithTiffTag(WithTiffTag(tiff, 256, 0xffffffff), 257, 0xffffffff));
  // 2^30 pixels across, 2 rows, 3 channels of 4 bytes: 24 * 2^30 = 25769803776 bytes for the one
  // strip, as the message must say. The file itself stays tiny.
  WriteBytes("huge-strip.tif", WithTiffTag(tiff, 256, 1u << 30));
  // One pixel wide, 2^31 - 1 rows and one row to a strip give 2147483647 strips, while each strip
  // alone is small. This one has to be refused for the count and not for the size.
  WriteBytes(
      "many-strips.tif",
      WithTiffTag(WithTiffTag(WithTiffTag(tiff, 256, 1), 257, 0x7fffffff), 278,
                  1));
  // Folders with the names of a module, an image and a second frame, so that a name which exists
  // but is no file is tried in each of these places.
  fs::create_directories(dir_ / "folder.shd");
  fs::create_directories(dir_ / "folder.png");
  fs::create_directories(dir_ / "out.0002.png");
#if defined(_WIN32)
  fs::copy_file(fs::u8path(BuildFile("shader-host.exe")), dir_ / "program.shd");
#else
  // The tool itself serves as a genuine executable that is not a library, so this needs no extra
  // fixture.
  fs::copy_file(fs::u8path(BuildFile("shader-host")), dir_ / "program.shd");
#endif
  const std::string mod = ModulePath();
  const std::string missing = BuildFile("fixtures/MissingEntries.shd");
  // Sequences of good frames, so that only the pattern or range is wrong.
  for (const char *frame : {"in.0001.png", "in.0002.png", "x1.png", "x11.png"})
    WriteBytes(frame, png);

  // The phrases pin the reason for each refusal as well as the exit code, since many of these
  // command lines could fail for more than one reason. Where the input is also absent, as in the
  // missing output folder case, the phrase shows which check comes first.
  const BadRun cases[] = {
    {"absent module", {"info", "@absent.shd"}, "absent.shd: no such file"},
    {"module is a folder", {"info", "@folder.shd"}, "is a directory"},
    {"module not a library",
     {"shade", "@not-a-module.shd", "@good.png", "@out.png"},
     "not a dynamic library"},
    {"module is a program",
     {"shade", "@program.shd", "@good.png", "@out.png"},
     "executable, not a"},
    {"module lacks entries",
     {"shade", missing, "@good.png", "@out.png"},
     "missing entries: VelkShaderHostInfo, VelkShaderFinish"},
    {"input absent",
     {"shade", mod, "@absent.png", "@out.png"},
     "absent.png: no such file"},
    {"input truncated",
     {"shade", mod, "@truncated.png", "@out.png"},
     "truncated.png: truncated or corrupt PNG (libspng: "},
    {"PNG cut in its last IDAT's CRC",
     {"shade", mod, "@idat-crc-cut.png", "@out.png"},
     "idat-crc-cut.png: truncated or corrupt PNG (libspng: "},
    {"PNG without IEND",
     {"shade", mod, "@no-iend.png", "@out.png"},
     "no-iend.png: truncated or corrupt PNG (libspng: "},
    {"JPEG input truncated",
     {"shade", mod, "@truncated.jpg", "@out.png"},
     "truncated.jpg: truncated or corrupt JPEG (libjpeg-turbo: "},
    {"input not an image",
     {"shade", mod, "@notes.png", "@out.png"},
     "notes.png: not a PNG, JPEG, HDR, PFM, OpenEXR or TIFF image"},
    {"input empty",
     {"shade", mod, "@empty.png", "@out.png"},
     "empty.png: empty file, not an image"},
    {"HDR run-length cut short",
     {"shade", mod, "@cut-rle.hdr", "@out.png"},
     "cut-rle.hdr: truncated run-length scanline 1 at byte"},
    {"HDR flat cut short",
     {"shade", mod, "@cut-flat.hdr", "@out.png"},
     "cut-flat.hdr: truncated flat scanline 1 at byte"},
    {"PFM header in CR LF",
     {"shade", mod, "@crlf.pfm", "@out.png"},
     "crlf.pfm: PFM header has a CR (lines end in LF alone) at byte 2"},
    {"TIFF cut short",
     {"shade", mod, "@cut.tif", "@out.tif"},
     "cut.tif: truncated or corrupt TIFF (its first directory is cut "
     "short)"},
    {"TIFF strip corrupt",
     {"shade", mod, "@corrupt.tif", "@out.tif"},
     "corrupt.tif: truncated or corrupt TIFF (libtiff: ZIPDecode: "},
    {"TIFF of absurd sides",
     {"shade", mod, "@huge-sides.tif", "@out.tif"},
     "huge-sides.tif: 4294967295 x 4294967295 pixels is more than 2147483647 "
     "a side"},
    {"TIFF strip asking for gigabytes",
     {"shade", mod, "@huge-strip.tif", "@out.tif"},
     "huge-strip.tif: strips of 25769803776 bytes, more than the"},
    {"TIFF of absurd strip count",
     {"shade", mod, "@many-strips.tif", "@out.tif"},
     "many-strips.tif: 2147483647 strips, more than the file holds"},
    {"OpenEXR header asking for a gigabyte",
     {"shade", mod, "@huge-window.exr", "@out.exr"},
     "huge-window.exr: blocks of 1073741824 bytes, more than the"},
    // Streamed, a large image is bounded only by its format; one that has
    // to be held whole, by memory.
    {"large input cut short",
     {"shade", mod, "@huge.png", "@out.png"},
     "huge.png: truncated or corrupt PNG"},
    {"input too large to hold whole",
     {"shade", mod, "@huge-interlaced.png", "@out.png"},
     "huge-interlaced.png: 10000 x 10000 pixels is more than"},
    {"unknown output format",
     {"shade", mod, "@good.png", "@out.xyz"},
     "unknown output format"},
    // Found before anything is loaded, read or shaded.
    {"output folder missing",
     {"shade", mod, "@absent.png", "@no-folder/out.png"},
     "no-folder/out.png: its folder"},
    {"output is a folder",
     {"shade", mod, "@good.png", "@folder.png"},
     "folder.png: is a directory"},
    {"demo output folder missing",
     {"demo", mod, "@no-folder/out.png"},
     "no-folder/out.png: its folder"},
    {"filter with two parts",
     {"shade", mod, "@good.png", "@out.png", "--filter", "1,2"},
     "usage: shader-host shade"},
    {"filter not numbers",
     {"shade", mod, "@good.png", "@out.png", "--filter=a,b,c"},
     "usage: shader-host shade"},
    {"alpha not a number",
     {"shade", mod, "@good.png", "@out.png", "--alpha", "half"},
     "usage: shader-host shade"},
    {"JPEG quality 0",
     {"shade", mod, "@good.png", "@out.jpg", "--quality", "0"},
     "--quality takes a whole number from 1 to 100"},
    {"JPEG quality past 100",
     {"shade", mod, "@good.png", "@out.jpg", "--quality", "101"},
     "--quality takes a whole number from 1 to 100"},
    {"zero threads",
     {"shade", mod, "@good.png", "@out.png", "--threads", "0"},
     "usage: shader-host shade"},
    {"unknown option",
     {"shade", mod, "@good.png", "@out.png", "--fast"},
     "unknown option --fast"},
    {"missing operand",
     {"shade", mod, "@good.png"},
     "usage: shader-host shade"},
    {"unknown check",
     {"check", mod, "--only", "no-such-check"},
     "no check named 'no-such-check'"},
    {"unknown command", {"render", mod}, "unknown command 'render'"},
    {"no command", {}, "no command given"},
    {"help for an unknown command",
     {"help", "bogus"},
     "unknown command 'bogus'"},
    {"repeated option",
     {"shade", mod, "@good.png", "@out.png", "--threads", "2", "--threads=3"},
     "--threads given twice"},
    {"repeated flag",
     {"check", mod, "--json", "--only", "entries-load", "--json"},
     "--json given twice"},
    {"value given to a flag",
     {"check", mod, "--only", "entries-load", "--strict=true"},
     "--strict takes no value"},
    {"missing value",
     {"shade", mod, "@good.png", "@out.png", "--alpha"},
     "--alpha needs a value"},
    // Not the next argument taken for it.
    {"empty value",
     {"check", mod, "--only", "entries-load", "--junit=", "--json"},
     "--junit needs a value"},
    {"hex number",
     {"check", mod, "--only", "entries-load", "--seed", "0x10"},
     "--seed takes a whole number"},
    // 2^64 + 10: it must not wrap around to 10.
    {"number past 64 bits",
     {"check", mod, "--only", "entries-load", "--seed", "18446744073709551626"},
     "--seed takes a whole number"},
    {"filter past a float",
     {"shade", mod, "@good.png", "@out.png", "--filter", "1e40,1,1"},
     "--filter takes three numbers"},
    // Nonzero, but 0 as a float: refused as 1e40 is, not made 0.
    {"filter below a float",
     {"shade", mod, "@good.png", "@out.png", "--filter", "1,1e-50,1"},
     "--filter takes three numbers"},
    {"alpha below a float",
     {"shade", mod, "@good.png", "@out.png", "--alpha", "-0x1p-200"},
     "--alpha takes a number"},
    // Sequences: each found before any frame is read.
    {"a pattern with no frame field",
     {"shade", mod, "@good.png", "@out.png", "--frames", "1-2"},
     "good.png: a pattern with no frame field"},
    {"output pattern with no frame field",
     {"shade", mod, "@good.png", "@out.#.png"},
     "good.png: a pattern with no frame field, and OUTPUT has one ('#')"},
    {"a frame range the other way round",
     {"shade", mod, "@in.#.png", "@out.#.png", "--frames", "2-1"},
     "--frames '2-1': the range runs backwards"},
    {"an output pattern that maps two frames to one file",
     {"shade", mod, "@in.#.png", "@out.png", "--frames", "1-2"},
     "out.png: no frame field, so every frame of"},
    {"one frame's output another's input",
     {"shade", mod, "@x%d.png", "@x1%d.png", "--frames", "1,11"},
     "x11.png: frame 1's output is frame 11's input"},
    {"two frame fields",
     {"shade", mod, "@in.#.#.png", "@out.#.png"},
     "in.#.#.png: more than one frame field ('#' and '#')"},
    {"a field that pads with spaces",
     {"shade", mod, "@in.%4d.png", "@out.#.png"},
     "'%4d' pads with spaces"},
    {"no frames on disk",
     {"shade", mod, "@none.#.png", "@out.#.png"},
     "none.#.png: no frames on disk match it"},
    {"frames missing",
     {"shade", mod, "@in.#.png", "@out.#.png", "--frames", "1-3,5"},
     "in.#.png: no input for frames 3, 5 ("},
    {"a sequence's output folder missing",
     {"shade", mod, "@in.#.png", "@no-folder/out.#.png"},
     "no-folder/out.0001.png: its folder"},
    // Its first frame's output is fine: each is checked.
    {"a frame's output is a folder",
     {"shade", mod, "@in.#.png", "@out.#.png", "--frames", "1-2"},
     "out.0002.png: is a directory"},
    {"empty --frames",
     {"shade", mod, "@in.#.png", "@out.#.png", "--frames="},
     "--frames needs a value"},
#if defined(_WIN32)
    {"reserved device name as output",
     {"shade", mod, "@good.png", "@NUL.png"},
     "NUL.png: is a reserved device name"},
    {"reserved device name in any case",
     {"shade", mod, "@good.png", "@com1.pfm"},
     "com1.pfm: is a reserved device name"},
#endif
  };
  // Copied into a vector so that a case for one platform can be added below.
  std::vector<BadRun> all(std::begin(cases), std::end(cases));
#if !defined(_WIN32)
  // A 32-bit Windows DLL header: this host says which tool loads it.
  std::vector<unsigned char> pe(512, 0);
  // The number at 0x3c gives the offset of the PE signature, here 0x80. The file header follows
  // its four bytes, which puts the machine type at 0x84, the characteristics at 0x80 + 22 and the
  // optional header at 0x80 + 24. The characteristics read 0x2102, where 0x2000 marks a DLL.
  pe[0] = 'M', pe[1] = 'Z', pe[0x3c] = 0x80, pe[0x80] = 'P', pe[0x81] = 'E';
  pe[0x84] = 0x4c, pe[0x85] = 0x01;            // i386
  pe[0x80 + 22] = 0x02, pe[0x80 + 23] = 0x21;  // a DLL
  pe[0x80 + 24] = 0x0b, pe[0x80 + 25] = 0x01;  // PE32
  WriteBytes("windows.shd", pe);
  all.push_back({"a Windows module on Linux",
                 {"info", "@windows.shd"},
                 "a 32-bit Windows DLL needs the Windows shader-host.exe"});
#endif
  for (const BadRun &c : all) {
    std::vector<std::string> args;
    for (const std::string &a : c.args) {
      // A leading '@' is swapped for the scratch folder's path, so "@out.#.png" becomes out.#.png
      // in that folder. Other arguments go through as they are, which is why options and the
      // module's full path carry no '@'.
      args.push_back(!a.empty() && a[0] == '@' ? Path(a.substr(1)) : a);
    }
    const ToolRun r = Run(args);
    EXPECT_EQ(2, r.exit_code) << c.what << "\n" << r.output;
    EXPECT_NE(std::string::npos, r.output.find(c.says)) << c.what << "\n"
                                                        << r.output;
    // Looked for after every case, so the message names the first command that left something.
    // These names must not be used for inputs, or each case would seem to have written one.
    EXPECT_FALSE(fs::exists(dir_ / "out.png")) << c.what << " left an OUTPUT";
    EXPECT_FALSE(fs::exists(dir_ / "out.jpg")) << c.what << " left an OUTPUT";
    EXPECT_FALSE(fs::exists(dir_ / "out.0001.png")) << c.what << " left one";
  }
  // Nothing half-written beside the output either.
  for (const auto &entry : fs::directory_iterator(dir_)) {
    // The tool's unfinished outputs are recognised by ".tmp" in their name, so no input made here
    // may contain it.
    EXPECT_EQ(std::string::npos,
              entry.path().filename().u8string().find(".tmp"))
        << entry.path();
  }
}

// One successful run, with what it must print. It keeps stdout and stderr apart, since the summary
// belongs on one and warnings on the other.
struct ShadeRun {
  const char *what;
  std::vector<std::string> options;
  int channels;                    // of the 8 x 16 input PNG
  std::vector<const char *> says;  // in the summary line, on stdout
  const char *warns;               // on stderr, or null for nothing
  std::vector<float> filter;  // if given, each product is checked bit for bit
};

TEST_F(ShaderHostTest, ShadeSaysWhatItDidAndWhatBecameOfAlpha) {
  WriteBytes("rgb.png", SmallPng(8, 16, 3));
  WriteBytes("rgba.png", SmallPng(8, 16, 4));
  // The input has 8 x 16 = 128 pixels in 16 rows. That is where 16 threads out of 64 come from,
  // and why a NaN alpha counts 128 non-finite values: one for each pixel, with the colours still
  // finite.
  const ShadeRun cases[] = {
      {"plain",
       {},
       3,
       {"shaded 8 x 16 pixels", "0 non-finite", "Mpixel/s"},
       nullptr,
       {}},
      {"input alpha dropped",
       {},
       4,
       {"shaded 8 x 16"},
       "has an alpha channel",
       {}},
      // Never more threads than rows reported: those are all that ran.
      {"threads past the rows",
       {"--threads", "64"},
       3,
       {"with 16 threads"},
       nullptr,
       {}},
      {"leading zero is decimal",
       {"--threads", "010"},
       3,
       {"with 10 threads"},
       nullptr,
       {}},
      {"one thread", {"--threads", "1"}, 3, {"with 1 thread in"}, nullptr, {}},
      // PFM has no alpha: one that is not 1 is lost, and said.
      {"NaN products counted",
       {"--alpha", "nan"},
       3,
       {"128 non-finite"},
       "out.pfm cannot hold: alpha\n",
       {}},
      // Its products are subnormal too: flushed to 0 anywhere on the way,
      // they would still be finite.
      {"subnormal filter taken",
       {"--filter", "1e-40,0,0"},
       3,
       {"0 non-finite"},
       nullptr,
       {1e-40f, 0.0f, 0.0f}},
  };
  // The input as the tool reads it, kept as the reference for the products checked below.
  const host::ImageResult rgb = host::ReadImage(Path("rgb.png"));
  ASSERT_TRUE(rgb.ok) << rgb.error;
  for (const ShadeRun &c : cases) {
    std::vector<std::string> args = {
        "shade", ModulePath(), Path(c.channels == 4 ? "rgba.png" : "rgb.png"),
        Path("out.pfm")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // The last argument asks for stderr separately, in errors.
    const ToolRun r = RunShaderHost(args, dir_.u8string(), true);
    EXPECT_EQ(0, r.exit_code) << c.what << "\n" << r.output << r.errors;
    for (const char *phrase : c.says) {
      EXPECT_NE(std::string::npos, r.output.find(phrase))
          << c.what << ": " << phrase << "\n"
          << r.output;
    }
    if (c.warns != nullptr) {
      EXPECT_NE(std::string::npos, r.errors.find(c.warns)) << c.what << "\n"
                                                           << r.errors;
      // The dropped alpha is a matter of the input, so the warning has to name that file; the lost
      // NaN alpha names the output instead.
      if (c.channels == 4) {
        EXPECT_NE(std::string::npos, r.errors.find("rgba.png")) << r.errors;
      }
    } else {
      // Stderr must be wholly empty, so a small image must bring neither a warning nor a progress
      // line.
      EXPECT_EQ("", r.errors) << c.what;
    }
    if (!c.filter.empty()) {
      // PFM keeps every bit of the module's products. The oracle is not
      // flushed to zero here, so neither may they be.
      ASSERT_NE(0.0f, host::OracleProduct(1.0f, c.filter[0])) << c.what;
      const host::ImageResult out = host::ReadImage(Path("out.pfm"));
      ASSERT_TRUE(out.ok) << c.what << ": " << out.error;
      // The loop indexes both images by the same i, which holds only while both have three
      // channels.
      ASSERT_EQ(rgb.image.pixels.size(), out.image.pixels.size()) << c.what;
      for (size_t i = 0; i < out.image.pixels.size(); ++i) {
        // 1e-40 lies below the smallest normal float, about 1.18e-38, and samples of at most 1
        // keep the products there. Comparing bits catches a flush to 0 that a count of non-finite
        // values would not.
        const float want =
            host::OracleProduct(rgb.image.pixels[i], c.filter[i % 3]);
        EXPECT_EQ(host::Bits(want), host::Bits(out.image.pixels[i]))
            << c.what << ": value " << i << " of " << rgb.image.pixels[i]
            << ", got " << out.image.pixels[i] << ", want " << want;
      }
    }
  }
}

// What the output cannot hold is named in one line, only when something is
// lost: the module's alpha where it is not 1, values it made outside 0..1,
// an input's Exif or profile; everything, for a format that keeps it. A
// TIFF holds what the layout it is written in holds: its TIFF input's.
TEST_F(ShaderHostTest, OneLineNamesWhatTheOutputCannotHold) {
  WriteBytes("rgb.png", SmallPng(8, 16, 3));
  host::Image small;
  small.width = 8, small.height = 4, small.channels = 4;
  // 0.5 lies within 0..1 in any layout, so what a run loses comes from the options and not from
  // this input.
  small.pixels.assign(size_t{8} * 4 * 4, 0.5f);
  // Three layouts of the same picture: 8-bit without alpha, 16-bit with it, and float with it.
  // They are encoded through TiffEncoder because the bits and the alpha have to be chosen, which
  // EncodeImage as used here does not offer.
  for (const auto &[name, bits, alpha] :
       {std::tuple("rgb8.tif", 8, false), std::tuple("rgba16.tif", 16, true),
        std::tuple("rgbaf.tif", 32, true)}) {
    host::TiffLayout layout;
    layout.bits = bits;
    layout.alpha = alpha;
    std::vector<unsigned char> tiff;
    host::MemorySink sink(&tiff);
    const auto encoder = host::TiffEncoder(small.width, small.height, 4, layout,
                                           nullptr, &sink, name);
    // The vector behind the sink is read after this call, once the rows have all been written.
    ASSERT_EQ("", host::WriteAllRows(encoder.get(), small));
    WriteBytes(name, tiff);
  }
  const std::string corpus =
      (fs::u8path(MIREL_SOURCE_DIR) / "fuzz" / "corpus" / "image").u8string();
  const std::string iccp = corpus + "/iccp.png";
  const std::string exif = corpus + "/exif-orientation-6.jpg";
  // The same options, alpha 2 and the filter -1,9,1, go to several formats. They break every limit
  // at once: alpha is not 1, red turns negative and green can pass 1. What each format names is
  // then exactly what it cannot keep. The filter starts with a dash and must still be taken as a
  // value.
  const struct {
    const char *what;
    std::string input;
    const char *output;
    std::vector<std::string> options;
    const char *lost;  // after "OUTPUT cannot hold: ", or null for no line
  } cases[] = {
      {"all of it into JPEG", Path("rgb.png"), "out.jpg", {}, nullptr},
      {"alpha into JPEG",
       Path("rgb.png"),
       "out.jpg",
       {"--alpha", "0.5"},
       "alpha"},
      {"alpha into HDR", Path("rgb.png"), "out.hdr", {"--alpha", "0"}, "alpha"},
      {"alpha into PNG",
       Path("rgb.png"),
       "out.png",
       {"--alpha", "0.5"},
       nullptr},
      {"above 1 into PNG",
       Path("rgb.png"),
       "out.png",
       {"--filter", "3,1,1"},
       "values above 1"},
      {"above 1 into HDR",
       Path("rgb.png"),
       "out.hdr",
       {"--filter", "3,1,1"},
       nullptr},
      {"below 0 into HDR",
       Path("rgb.png"),
       "out.hdr",
       {"--filter", "1,-1,1"},
       "values below 0"},
      {"below 0 into PFM",
       Path("rgb.png"),
       "out.pfm",
       {"--filter", "1,-1,1"},
       nullptr},
      {"outside 0..1 into 8-bit TIFF",
       Path("rgb.png"),
       "out.tif",
       {"--filter", "1,-1,3", "--data-type", "uint8"},
       "values above 1, values below 0"},
      {"profile into TIFF", iccp, "out.tif", {}, nullptr},
      {"profile into PNG", iccp, "out.png", {}, "an ICC profile"},
      {"profile into JPEG", iccp, "out.jpg", {}, nullptr},
      {"Exif into OpenEXR", exif, "out.exr", {}, "Exif"},
      {"everything into JPEG",
       exif,
       "out.jpg",
       {"--alpha", "2", "--filter", "-1,9,1"},
       "alpha, values above 1, values below 0"},
      {"everything into PFM",
       iccp,
       "out.pfm",
       {"--alpha", "2", "--filter", "-1,9,1"},
       "alpha, an ICC profile"},
      {"everything into 8-bit RGB TIFF",
       Path("rgb8.tif"),
       "out.tif",
       {"--alpha", "2", "--filter", "-1,9,1"},
       "alpha, values above 1, values below 0"},
      {"everything into 16-bit RGBA TIFF",
       Path("rgba16.tif"),
       "out.tif",
       {"--alpha", "2", "--filter", "-1,9,1"},
       "values above 1, values below 0"},
      {"everything into float RGBA TIFF",
       Path("rgbaf.tif"),
       "out.tif",
       {"--alpha", "2", "--filter", "-1,9,1"},
       nullptr},
      {"everything into TIFF from PNG",
       Path("rgb.png"),
       "out.tif",
       {"--alpha", "2", "--filter", "-1,9,1"},
       nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"shade", ModulePath(), c.input,
                                     Path(c.output)};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ToolRun r = RunShaderHost(args, dir_.u8string(), true);
    EXPECT_EQ(0, r.exit_code) << r.output << r.errors;
    // The whole line is built, up to its line end, so one item too many or in another order fails.
    // The test for null matters even in cases that expect no line, since adding a null pointer to
    // a string is undefined.
    const std::string line = "shader-host: warning: " + Path(c.output) +
                             " cannot hold: " + (c.lost ? c.lost : "") + "\n";
    const size_t at = r.errors.find("cannot hold");
    if (c.lost == nullptr) {
      EXPECT_EQ(std::string::npos, at) << r.errors;
    } else {
      EXPECT_NE(std::string::npos, r.errors.find(line)) << r.errors;
      // The first and last occurrence are the same, so the warning was given once.
      EXPECT_EQ(at, r.errors.rfind("cannot hold")) << r.errors;
    }
  }
}

// A picture large enough for progress to be shown: it must carry on through
// the encode and the write, not stand at 100% meanwhile. PFM is read by the
// workers themselves, PNG by a reader thread ahead of them: each stage's
// count is told either way.
TEST_F(ShaderHostTest, ProgressCoversWritingTheOutput) {
  host::Image big;
  big.width = big.height = 2048;
  big.channels = 3;
  // About 12.6 million floats, 48 MiB. The first factor is a size_t so the product is computed in
  // that type.
  big.pixels.assign(size_t{2048} * 2048 * 3, 0.25f);
  for (const char *input : {"big.pfm", "big.png"}) {
    SCOPED_TRACE(input);
    ASSERT_EQ("", host::WriteImage(Path(input), big));
    // Progress is looked for on stderr, hence the separate streams. The output is a PFM in both
    // rounds; only the way the input is read differs.
    const ToolRun r =
        RunShaderHost({"shade", ModulePath(), Path(input), Path("out.pfm")},
                      dir_.u8string(), true);
    EXPECT_EQ(0, r.exit_code) << r.errors;
    // 100% may show once, and in the line that says all 2048 rows were read, shaded and written.
    // If it appeared when shading ended, it would stand there twice or with a smaller count of
    // rows written.
    const size_t full = r.errors.find("100%");
    ASSERT_NE(std::string::npos, full) << r.errors;
    EXPECT_EQ(r.errors.find("100%"), r.errors.rfind("100%")) << r.errors;
    EXPECT_EQ(full, r.errors.find("100% (read 2048, shaded 2048, written 2048 "
                                  "of 2048 rows)\n"))
        << r.errors;
  }
}

TEST_F(ShaderHostTest, TheReplayLineQuotesTheModulePathForTheShell) {
#if defined(_WIN32)
  const std::string folder = "a dir", quoted = "\"";
#else
  // An apostrophe, a space and a dollar sign each mean something to a POSIX shell. On Windows a
  // space in double quotes is tried instead, as an apostrophe does not quote there.
  const std::string folder = "it's a $dir", quoted = "'";
#endif
  fs::create_directories(dir_ / fs::u8path(folder));
  const std::string module = Path(folder + "/ClampsColors.shd");
  // This fixture fails the check, and the replay line is printed for a failure. It is copied so
  // that the path given to the tool contains the awkward folder.
  fs::copy_file(fs::u8path(BuildFile("fixtures/ClampsColors.shd")),
                fs::u8path(module));
  const ToolRun r = Run({"check", module, "--only", "shade-values"});
  // Exit 1 is for a check that failed, apart from the 2 for input that cannot be used.
  EXPECT_EQ(1, r.exit_code) << r.output;
  std::string word = module;
#if !defined(_WIN32)
  // Inside single quotes an apostrophe is written by closing the quote, escaping one and opening
  // it again: it's becomes it'\''s. The first apostrophe in the whole path is replaced, so the
  // path of the scratch folder must not have one of its own.
  word.replace(word.find('\''), 1, "'\\''");
#endif
  EXPECT_NE(std::string::npos,
            r.output.find("replay with: shader-host check " + quoted + word +
                          quoted + " --seed "))
      << r.output;
}

TEST_F(ShaderHostTest, AFailedRunLeavesAnExistingOutputAlone) {
  const std::vector<unsigned char> png = SmallPng(8, 8);
  // 40 bytes hold the 8-byte signature and the 25-byte header chunk whole, and 7 bytes of the next
  // chunk. The failure so comes after the header was accepted, when the tool might already have
  // started on the output.
  WriteBytes("truncated.png",
             std::vector<unsigned char>(png.begin(), png.begin() + 40));
  WriteBytes("out.png", {'k', 'e', 'e', 'p'});
  const ToolRun r =
      Run({"shade", ModulePath(), Path("truncated.png"), Path("out.png")});
  EXPECT_EQ(2, r.exit_code) << r.output;
  std::ifstream in(fs::u8path(Path("out.png")), std::ios::binary);
  std::string kept((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  // The old file must keep its content, so an output may replace it only once the run has
  // succeeded.
  EXPECT_EQ("keep", kept);
}

TEST_F(ShaderHostTest, HelpAndVersion) {
  // The first element spells out its type because the loop's braced list needs one to deduce; the
  // others convert to it.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"--help"},
        {"shade", "--help"},
        {"check", "-h"},
        {"info", "--help"},
        {"demo", "--help"},
        {"bench", "--help"}}) {
    const ToolRun r = Run(args);
    EXPECT_EQ(0, r.exit_code) << args[0];
    EXPECT_NE(std::string::npos, r.output.find("usage: shader-host"))
        << r.output;
  }
  const ToolRun v = Run({"--version"});
  EXPECT_EQ(0, v.exit_code);
  // Position 0: the version text must start the output, with nothing printed before it.
  EXPECT_EQ(0u, v.output.find("shader-host ")) << v.output;
  // `help COMMAND` is that command's --help.
  EXPECT_EQ(Run({"check", "--help"}).output, Run({"help", "check"}).output);
  // What becomes of an input's alpha is said where shade is explained.
  EXPECT_NE(std::string::npos,
            Run({"shade", "--help"}).output.find("alpha channel is not passed"))
      << Run({"shade", "--help"}).output;
}

// Frame sequences: a small PFM a frame, each frame's values its own, so
// that an output shaded from the wrong input is found.
class ShaderHostSequenceTest : public ShaderHostTest {
 protected:
  // Value i of a frame is (frame + 100) / 100 + i / 1000, so frames differ by 0.01 at any given
  // place. Frame 1 starts at 1.01 and frame -1 at 0.99. The 100 keeps small negative frames
  // positive.
  static host::Image FrameImage(int frame, int w = 4, int h = 2) {
    host::Image image;
    image.width = w, image.height = h, image.channels = 3;
    for (int i = 0; i < w * h * 3; ++i) {
      image.pixels.push_back(static_cast<float>(frame + 100) * 0.01f +
                             static_cast<float>(i) * 0.001f);
    }
    return image;
  }
  // A fatal failure here ends this helper alone and not the test that called it.
  void WriteFrame(const std::string &name, int frame, int w = 4, int h = 2) {
    ASSERT_EQ("", host::WriteImage(Path(name), FrameImage(frame, w, h)));
  }
  // `name` holds frame `frame` times 2, every value as the module makes it.
  void ExpectShaded(const std::string &name, int frame, int w = 4, int h = 2) {
    const host::ImageResult out = host::ReadImage(Path(name));
    ASSERT_TRUE(out.ok) << name << ": " << out.error;
    const host::Image in = FrameImage(frame, w, h);
    // Checked before the loop, which reads both images by the same index.
    ASSERT_EQ(in.pixels.size(), out.image.pixels.size()) << name;
    for (size_t i = 0; i < in.pixels.size(); ++i) {
      // The factor is fixed at 2, so a test using this has to pass --filter 2,2,2. The result is
      // compared bit for bit.
      ASSERT_EQ(host::Bits(host::OracleProduct(in.pixels[i], 2.0f)),
                host::Bits(out.image.pixels[i]))
          << name << " value " << i;
    }
  }
  // Collects the names of unfinished outputs in the scratch folder and the folders below it.
  // Returning the names rather than a count lets a failed comparison show which files stayed.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> tmp;
    for (const auto &entry : fs::recursive_directory_iterator(dir_)) {
      const std::string name = entry.path().filename().u8string();
      if (name.find(".tmp") != std::string::npos) tmp.push_back(name);
    }
    return tmp;
  }
};

TEST_F(ShaderHostSequenceTest, ShadesEachFrameAndUpdateSkipsThoseUpToDate) {
  // Frames -1 to 3, named in.-0001.pfm, in.0000.pfm and on. The minus sign stands before four
  // digits, as '#' matches them.
  for (int f = -1; f <= 3; ++f) {
    WriteFrame("in." + std::string(f < 0 ? "-000" : "000") +
                   std::to_string(f < 0 ? -f : f) + ".pfm",
               f);
  }
  const std::string mod = ModulePath();
  // The frames on disk, found and shaded, as %02d names them.
  ToolRun r = Run({"shade", mod, Path("in.#.pfm"), Path("out.%02d.pfm"),
                   "--filter", "2,2,2", "--threads", "3"});
  ASSERT_EQ(0, r.exit_code) << r.output;
  // Five frames of 4 x 2 pixels make the 40 in the summary.
  EXPECT_NE(std::string::npos,
            r.output.find("shaded 5 of 5 frames (0 skipped as up to date, "
                          "0 failed), 40 pixels with 3 threads"))
      << r.output;
  // Frame -1 is expected as out.-01.pfm: the field pads the digits to two and puts the sign in
  // front. printf's own %02d would count the sign and give -1.
  for (int f = -1; f <= 3; ++f) {
    ExpectShaded(std::string(f < 0 ? "out.-0" : "out.0") +
                     std::to_string(f < 0 ? -f : f) + ".pfm",
                 f);
  }

  // A stepped range, with '@' fields.
  r = Run({"shade", mod, Path("in.@@@@.pfm"), Path("step.@.pfm"), "--filter",
           "2,2,2", "--frames", "-1-3x2"});
  ASSERT_EQ(0, r.exit_code) << r.output;
  // -1-3x2 runs from -1 to 3 in steps of 2: -1, 1 and 3. A single '@' pads to one digit, while the
  // input's four match the same files as '#' did. Frames 0 and 2 are on disk, so their absence
  // below is due to the step.
  ExpectShaded("step.-1.pfm", -1);
  ExpectShaded("step.1.pfm", 1);
  ExpectShaded("step.3.pfm", 3);
  EXPECT_FALSE(fs::exists(dir_ / "step.0.pfm"));
  EXPECT_FALSE(fs::exists(dir_ / "step.2.pfm"));

  // --update: an output older than its input is made again, a missing one
  // made, the rest left as they are.
  const auto old =
      fs::last_write_time(dir_ / "in.0001.pfm") - std::chrono::hours(1);
  // Set an hour before its input, well beyond the resolution of file times, so that frame 1 is out
  // of date without waiting.
  fs::last_write_time(dir_ / "out.01.pfm", old);
  fs::remove(dir_ / "out.03.pfm");
  // Noted before the second run, to show afterwards that a frame skipped as up to date was not
  // written again.
  const auto kept = fs::last_write_time(dir_ / "out.02.pfm");
  r = Run({"shade", mod, Path("in.#.pfm"), Path("out.%02d.pfm"), "--filter",
           "2,2,2", "--update"});
  ASSERT_EQ(0, r.exit_code) << r.output;
  // The two made are frame 1, which is older than its input, and frame 3, whose output was
  // removed. Frames -1, 0 and 2 are skipped.
  EXPECT_NE(std::string::npos,
            r.output.find("shaded 2 of 5 frames (3 skipped as up to date"))
      << r.output;
  EXPECT_NE(old, fs::last_write_time(dir_ / "out.01.pfm"));
  EXPECT_EQ(kept, fs::last_write_time(dir_ / "out.02.pfm"));
  ExpectShaded("out.01.pfm", 1);
  ExpectShaded("out.03.pfm", 3);
  EXPECT_EQ(std::vector<std::string>{}, Leftovers());
}

// What the outputs cannot hold is named once for the sequence, all that
// any frame lost: frame 20's values go above 1, frame -1's do not.
TEST_F(ShaderHostSequenceTest, OneLineNamesWhatAnyFrameCannotHold) {
  // Times 0.9, frame 20 starts at 1.2 * 0.9 = 1.08, while frame -1 reaches at most 1.013 * 0.9,
  // about 0.91. The loss above 1 so comes from one frame and the lost alpha from both.
  WriteFrame("in.-0001.pfm", -1);
  WriteFrame("in.0020.pfm", 20);
  const ToolRun r =
      Run({"shade", ModulePath(), Path("in.#.pfm"), Path("out.#.jpg"),
           "--filter", "0.9,0.9,0.9", "--alpha", "0.5", "--frames", "-1,20"});
  ASSERT_EQ(0, r.exit_code) << r.output;
  // The warning names the output pattern as it was given, not the file of one frame.
  const std::string line = "shader-host: warning: " + Path("out.#.jpg") +
                           " cannot hold: alpha, values above 1\n";
  const size_t at = r.output.find(line);
  EXPECT_NE(std::string::npos, at) << r.output;
  // Taking the phrase's offset within the line from its last position must lead back to the line's
  // start, so no other such warning follows it.
  EXPECT_EQ(at, r.output.rfind("cannot hold") - line.find("cannot hold"))
      << r.output;
}

TEST_F(ShaderHostSequenceTest, ADamagedFrameLeavesNoOutputOfItsOwn) {
  for (int f = 1; f <= 6; ++f) {
    WriteFrame("in.000" + std::to_string(f) + ".pfm", f);
  }
  // Frames 2 and 5 cut short: shaded in parallel with the others.
  for (const char *name : {"in.0002.pfm", "in.0005.pfm"}) {
    // Five bytes fewer leave the header whole and the pixels short, so each bad frame is found
    // while its data is read.
    fs::resize_file(dir_ / name, fs::file_size(dir_ / name) - 5);
  }
  const std::string mod = ModulePath();
  ToolRun r = Run({"shade", mod, Path("in.#.pfm"), Path("out.#.pfm"),
                   "--filter", "2,2,2", "--threads", "4"});
  // The run fails as a whole even though four frames were written, so a calling script cannot miss
  // the two that were not.
  EXPECT_EQ(2, r.exit_code) << r.output;
  for (const char *says :
       {"frame 2 failed: ", "in.0002.pfm: truncated PFM pixels",
        "frame 5 failed: ", "in.0005.pfm: truncated PFM pixels",
        "shaded 4 of 6 frames (0 skipped as up to date, 2 failed)",
        "frames 2, 5 of "}) {
    EXPECT_NE(std::string::npos, r.output.find(says)) << says << "\n"
                                                      << r.output;
  }
  // The good frames must be complete and right in spite of their neighbours, including 3, 4 and 6,
  // which come after a damaged one.
  for (int f : {1, 3, 4, 6}) {
    ExpectShaded("out.000" + std::to_string(f) + ".pfm", f);
  }
  EXPECT_FALSE(fs::exists(dir_ / "out.0002.pfm"));
  EXPECT_FALSE(fs::exists(dir_ / "out.0005.pfm"));
  EXPECT_EQ(std::vector<std::string>{}, Leftovers());

  // With --skip-bad-frames, warnings: unless no frame could be written.
  r = Run({"shade", mod, Path("in.#.pfm"), Path("skip.#.pfm"),
           "--skip-bad-frames"});
  // The same damage now gives exit 0, and the message for the frame turns into a warning.
  EXPECT_EQ(0, r.exit_code) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("warning: frame 2 failed: "))
      << r.output;
  EXPECT_TRUE(fs::exists(dir_ / "skip.0006.pfm"));
  // Only the two damaged frames are asked for, so nothing can be written and the exit code is 2
  // again, whatever the option says.
  r = Run({"shade", mod, Path("in.#.pfm"), Path("skip.#.pfm"),
           "--skip-bad-frames", "--frames", "2,5"});
  EXPECT_EQ(2, r.exit_code) << r.output;
  EXPECT_NE(std::string::npos,
            r.output.find("frames 2, 5 of " + Path("in.#.pfm") +
                          " failed: every frame"))
      << r.output;
}

TEST_F(ShaderHostSequenceTest, MissingInputsAreFoundBeforeAnyWork) {
  // Frame 3 is a gap and 5 to 7 lie past the end. The message must join neighbours into a range,
  // "3, 5-7", and give the path of the first one missing.
  for (int f : {1, 2, 4}) WriteFrame("in.000" + std::to_string(f) + ".pfm", f);
  const ToolRun r = Run({"shade", ModulePath(), Path("in.#.pfm"),
                         Path("out.#.pfm"), "--frames", "1-7"});
  EXPECT_EQ(2, r.exit_code) << r.output;
  EXPECT_NE(std::string::npos,
            r.output.find("in.#.pfm: no input for frames 3, 5-7 (" +
                          Path("in.0003.pfm") + ": no such file"))
      << r.output;
  // Not even the frames that are there.
  EXPECT_FALSE(fs::exists(dir_ / "out.0001.pfm"));
  // No summary line either: the run stops before shading starts.
  EXPECT_EQ(std::string::npos, r.output.find("shaded")) << r.output;
}

// A file that is there by a name with a field in it is one image, as it
// was before sequences: its output's name is taken as it is too.
TEST_F(ShaderHostSequenceTest, AFileNamedWithAFieldIsOneImage) {
  // The '@' would be a frame field in a pattern, but this file exists under exactly that name, and
  // that comes first.
  WriteFrame("icon@2x.pfm", 7);
  const ToolRun r = Run({"shade", ModulePath(), Path("icon@2x.pfm"),
                         Path("icon@2x-out.pfm"), "--filter", "2,2,2"});
  ASSERT_EQ(0, r.exit_code) << r.output;
  // The wording for a single image; a sequence would report a number of frames instead.
  EXPECT_NE(std::string::npos, r.output.find("shaded 4 x 2 pixels"))
      << r.output;
  ExpectShaded("icon@2x-out.pfm", 7);
}

// As a farm's tasks do: four processes at once on disjoint ranges of one
// sequence, in one folder. Each frame is shaded by its task alone, and
// appears whole.
TEST_F(ShaderHostSequenceTest, FarmTasksOnDisjointRangesWriteEachFrameOnce) {
  // 32 frames over four tasks are 8 for each. The pictures are larger than in the other sequence
  // tests, 64 x 64, and FrameImage gets the same size again when the results are checked.
  const int frames = 32, w = 64, h = 64;
  fs::create_directories(dir_ / "shot");
  char name[32];
  for (int f = 1; f <= frames; ++f) {
    (void)std::snprintf(name, sizeof name, "shot/in.%04d.pfm", f);
    WriteFrame(name, f, w, h);
  }
  // Sized before the threads start, so each writes its own element and none moves; that is why no
  // lock is needed.
  std::vector<ToolRun> runs(4);
  std::vector<std::thread> tasks;
  for (int t = 0; t < 4; ++t) {
    // Each run gets a folder of its own to pass to RunShaderHost, as four running at once must not
    // share one. The images themselves are all in shot.
    const std::string logs = Path("task" + std::to_string(t));
    fs::create_directories(fs::u8path(logs));
    // Task 0 takes frames 1-8, task 3 takes 25-32: together all 32, with none in two ranges.
    const std::string range =
        std::to_string(t * 8 + 1) + "-" + std::to_string(t * 8 + 8);
    // t, logs and range are copied because they end with this round of the loop, while the thread
    // may still be running. The rest is taken by reference and outlives the join below.
    tasks.emplace_back([&, t, logs, range] {
      runs[t] = RunShaderHost(
          {"shade", ModulePath(), Path("shot/in.#.pfm"), Path("shot/out.#.pfm"),
           "--filter", "2,2,2", "--threads", "2", "--frames", range},
          logs);
    });
  }
  // The results may be read only after all four threads have ended.
  for (std::thread &t : tasks) t.join();
  for (const ToolRun &r : runs) {
    EXPECT_EQ(0, r.exit_code) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("shaded 8 of 8 frames"))
        << r.output;
  }
  for (int f = 1; f <= frames; ++f) {
    (void)std::snprintf(name, sizeof name, "shot/out.%04d.pfm", f);
    // Every value of every frame is checked, so a file only partly written or shaded from another
    // frame's input is found.
    ExpectShaded(name, f, w, h);
  }
  size_t files = 0;
  for (const auto &entry : fs::directory_iterator(dir_ / "shot")) {
    (void)entry;
    ++files;
  }
  // 32 inputs and 32 outputs, 64 files: no frame is missing and nothing else was left in the
  // shared folder.
  EXPECT_EQ(2u * frames, files);
  EXPECT_EQ(std::vector<std::string>{}, Leftovers());
}

}  // namespace
}  // namespace mirel::test
