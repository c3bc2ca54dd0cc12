// shader-host with OpenEXR and --output-format, as a user runs it: what each
// format writes, that EXR carries the module's floats untouched, demo --hdr,
// and the mistakes that give exit 2 and no output.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "float_cases.h"
#include "image_io.h"
#include "module_under_test.h"

namespace mirel::test {
namespace {

namespace fs = std::filesystem;

// Gives each test a scratch folder with a small float image, in.pfm, already in it. A test runs
// the tool through Run, then reads the output back with Head for its first bytes or
// host::ReadImage for its pixels.
class ShaderHostExrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The folder is named by the test alone, without its suite, so a test needs a name that no
    // other fixture writing under tool-scratch uses. It is emptied first because a failed run
    // leaves its files behind.
    dir_ = fs::u8path(BuildFile("tool-scratch")) / info->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Values a PNG or RGBE would change: above 1, negative, tiny.
    host::Image in;
    in.width = 3;
    in.height = 2;
    in.channels = 3;
    // 3 x 2 pixels of 3 channels make 18 values. 65504 is the largest finite half and 1e6 lies
    // past it, so the exr-half output cannot keep them all; that case is checked for its size
    // alone.
    in.pixels = {0.1f,  2.5f,   -1.0f, 1e-3f, 100.0f, 0.5f,
                 -0.0f, 7.0f,   0.25f, 1.0f,  3e-9f,  65504.0f,
                 3.0f,  1e-30f, 0.75f, 8.0f,  -0.5f,  1e6f};
    // WriteImage returns a message, empty on success. A fatal failure in SetUp makes GoogleTest
    // skip the test's body, so no test runs without its input.
    ASSERT_EQ("", host::WriteImage(Path("in.pfm"), in));
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir_);
  }

  std::string Path(const std::string &name) { return (dir_ / name).u8string(); }

  ToolRun Run(const std::vector<std::string> &args) {
    return RunShaderHost(args, dir_.u8string());
  }

  // Returns the first n bytes, or fewer if the file is shorter. A file that cannot be opened gives
  // an empty string, so the comparison fails with a readable difference.
  std::string Head(const std::string &name, size_t n) {
    std::ifstream in(fs::u8path(Path(name)), std::ios::binary);
    std::string head(n, '\0');
    in.read(&head[0], static_cast<std::streamsize>(n));
    head.resize(static_cast<size_t>(in.gcount()));
    return head;
  }

  fs::path dir_;
};

// The names and formats disagree on purpose: png.exr must start as a PNG and half.img as an
// OpenEXR file. Only the case with an empty format lets the extension decide.
TEST_F(ShaderHostExrTest, OutputFormatOutranksTheExtension) {
  const std::string exr("\x76\x2f\x31\x01", 4);
  const struct {
    const char *output;
    const char *format;  // "" for none
    std::string magic;
  } cases[] = {
      {"by-extension.exr", "", exr}, {"half.img", "exr-half", exr},
      {"float.img", "exr", exr},     {"png.exr", "png", "\x89PNG"},
      {"pfm", "pfm", "PF\n"},        {"radiance.dat", "hdr", "#?"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.output);
    std::vector<std::string> args = {"shade", ModulePath(), Path("in.pfm"),
                                     Path(c.output)};
    if (*c.format != '\0')
      args.insert(args.end(), {"--output-format", c.format});
    const ToolRun r = Run(args);
    ASSERT_EQ(0, r.exit_code) << r.output;
    EXPECT_EQ(c.magic, Head(c.output, c.magic.size()));
    // Reading back has to go by content, as "pfm" has no extension and png.exr holds a PNG.
    const host::ImageResult back = host::ReadImage(Path(c.output));
    ASSERT_TRUE(back.ok) << back.error;
    EXPECT_EQ(3, back.image.width);
    EXPECT_EQ(2, back.image.height);
  }
}

// Shades one input twice with the same filter and alpha, then takes the PFM result as the
// reference for the OpenEXR one. Nothing here computes the products itself.
TEST_F(ShaderHostExrTest, ExrCarriesTheModulesFloatsUntouched) {
  // PFM keeps every bit; so must EXR, alpha aside.
  for (const char *out : {"out.pfm", "out.exr"}) {
    ASSERT_EQ(0, Run({"shade", ModulePath(), Path("in.pfm"), Path(out),
                      "--filter", "0.5,-2,3", "--alpha", "0.25"})
                     .exit_code)
        << out;
  }
  const host::ImageResult pfm = host::ReadImage(Path("out.pfm"));
  const host::ImageResult exr = host::ReadImage(Path("out.exr"));
  ASSERT_TRUE(pfm.ok) << pfm.error;
  ASSERT_TRUE(exr.ok) << exr.error;
  ASSERT_EQ(4, exr.image.channels);
  for (size_t i = 0; i < 6; ++i) {
    for (int c = 0; c < 3; ++c) {
      // Compared as bits, because == takes -0.0 for 0.0. The third pixel's red is -0.0, and times
      // 0.5 it must keep its sign. The strides differ: the last blue is value 17 in the PFM and 22
      // in the EXR.
      uint32_t a, b;
      std::memcpy(&a, &pfm.image.pixels[i * 3 + c], 4);
      std::memcpy(&b, &exr.image.pixels[i * 4 + c], 4);
      EXPECT_EQ(a, b) << "pixel " << i << " channel " << c;
    }
    EXPECT_EQ(0.25f, exr.image.pixels[i * 4 + 3]);
  }
}

TEST_F(ShaderHostExrTest, DemoHdrWritesExrIntoTheCurrentDirectory) {
  const fs::path was = fs::current_path();
  fs::current_path(dir_);
  const ToolRun r = Run({"demo", ModulePath(), "--hdr"});
  // Restored before the first assertion can return, or later tests in this process would start in
  // a folder that TearDown removes.
  fs::current_path(was);
  ASSERT_EQ(0, r.exit_code) << r.output;
  const host::ImageResult back = host::ReadImage(Path("mirel-preview.exr"));
  ASSERT_TRUE(back.ok) << back.error;
  // Two charts 480 wide with a gap of 16 between them: 976 in all, and the right one starts at
  // 496.
  ASSERT_EQ(2 * 480 + 16, back.image.width);
  ASSERT_EQ(4, back.image.channels);
  // The chart's swatches out of 0..1, kept as they are on the left and
  // times the filter, to the bit, on the right. Their channels differ, so
  // a filter ignored or its channels swapped shows.
  const struct {
    int x;
    float before[3];
  } swatches[] = {{150, {4.0f, 2.0f, 1.0f}},
                  {330, {-1.0f, 0.5f, 1.0f}},
                  {390, {0.5f, -0.25f, 2.0f}},
                  {450, {1.2f, 0.8f, -0.3f}}};
  // The run gives no --filter, so these are the factors demo has to apply by itself.
  const float filter[3] = {1.0f, 0.6f, 0.3f};
  const int y = 190, right = 480 + 16;
  // Reads channel c at column x of row 190. For x = 150 that is pixel 190 * 976 + 150 = 185590,
  // and its red is value 742360. The stride of 4 is why the channel count is asserted above.
  const auto at = [&](int x, int c) {
    return back.image
        .pixels[(static_cast<size_t>(y) * back.image.width + x) * 4 + c];
  };
  for (const auto &s : swatches) {
    for (int c = 0; c < 3; ++c) {
      SCOPED_TRACE("swatch at " + std::to_string(s.x) + ", channel " +
                   std::to_string(c));
      EXPECT_EQ(host::Bits(s.before[c]), host::Bits(at(s.x, c)));
      const float want = host::OracleProduct(s.before[c], filter[c]);
      EXPECT_EQ(host::Bits(want), host::Bits(at(right + s.x, c)))
          << "got " << at(right + s.x, c) << ", want " << want;
    }
  }
}

// One line names what the output cannot hold of the input, and only then.
TEST_F(ShaderHostExrTest, WhatAnOutputCannotHoldIsNamedInOneWarning) {
  // Inputs are read from the source tree where they lie; only outputs go to the scratch folder.
  // Several inputs appear with two outputs, which shows that the output's format decides whether
  // something is lost.
  const fs::path corpus = fs::u8path(MIREL_SOURCE_DIR) / "fuzz" / "corpus";
  const struct {
    const char *input;
    const char *output;
    const char *says;  // "" for no such line
  } cases[] = {
      {"image/window-offset.exr", "out.png",
       "the data window's place in the display window"},
      {"image/window-offset.exr", "out.exr", ""},
      {"image/rgba-half-piz.exr", "out.exr", ""},
      {"image/multi-part.exr", "out.exr", ""},
      {"image/multi-part.exr", "out.png", "part 2 (only the first is read)"},
      {"image/tiled-rgba.exr", "out.exr", ""},
      {"image/tiled-mipmap.exr", "out.exr",
       "the smaller levels of its tiles (the full resolution alone is read)"},
      {"image/rgb8.png", "out.exr", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.input) + " to " + c.output);
    const fs::path in = corpus / fs::u8path(c.input);
    const ToolRun r =
        Run({"shade", ModulePath(), in.u8string(), Path(c.output)});
    ASSERT_EQ(0, r.exit_code) << r.output;
    const size_t at = r.output.find("cannot hold");
    if (*c.says == '\0') {
      EXPECT_EQ(std::string::npos, at) << r.output;
    } else {
      EXPECT_NE(std::string::npos, r.output.find(c.says)) << r.output;
      // The first and last occurrence coincide when there is one. They also do when there is none,
      // both being npos, so the check above for the phrase itself is needed too.
      EXPECT_EQ(at, r.output.rfind("cannot hold")) << "one line: " << r.output;
    }
  }
}

TEST_F(ShaderHostExrTest, MistakesGiveExit2AndNoOutput) {
  {
    std::ofstream bad(fs::u8path(Path("cut.exr")), std::ios::binary);
    // The length is given because the text contains NULs. These 24 bytes end just after the first
    // attribute's type name, before its size. The enclosing block closes the stream, so the bytes
    // are on disk before the tool runs.
    bad.write("\x76\x2f\x31\x01\x02\0\0\0channels\0chlist\0", 24);
  }
  const std::string mod = ModulePath();
  const struct {
    const char *what;
    std::vector<std::string> args;
    const char *says;
  } cases[] = {
      {"unknown format",
       {"shade", mod, Path("in.pfm"), Path("out.exr"), "--output-format",
        "webp"},
       "--output-format takes one of png, jpeg, hdr, pfm, exr, exr-half, "
       "tiff"},
      {"format given twice",
       {"shade", mod, Path("in.pfm"), Path("out.exr"), "--output-format", "exr",
        "--output-format", "png"},
       "--output-format given twice"},
      {"extension no writer knows",
       {"shade", mod, Path("in.pfm"), Path("out.webp")},
       "unknown output format"},
      {"cut EXR input",
       {"shade", mod, Path("cut.exr"), Path("out.exr")},
       "cut.exr: truncated or corrupt OpenEXR header"},
      {"compression for a PNG",
       {"shade", mod, Path("in.pfm"), Path("out.png"), "--compression", "zip"},
       "--compression zip: OpenEXR outputs take none, rle, zips, zip, piz"},
      {"compression unknown",
       {"shade", mod, Path("in.pfm"), Path("out.exr"), "--compression", "lz4"},
       "--compression lz4: OpenEXR outputs take"},
      {"data type OpenEXR cannot hold",
       {"shade", mod, Path("in.pfm"), Path("out.exr"), "--data-type", "uint8"},
       "--data-type uint8: OpenEXR outputs take half or float"},
      {"data type unknown",
       {"shade", mod, Path("in.pfm"), Path("out.exr"), "--data-type", "int"},
       "--data-type int: OpenEXR outputs take half or float"},
      {"data type PNG cannot hold",
       {"shade", mod, Path("in.pfm"), Path("out.png"), "--data-type", "half"},
       "--data-type half: PNG outputs take uint8 or uint16"},
      {"data type TIFF cannot hold",
       {"shade", mod, Path("in.pfm"), Path("out.tif"), "--data-type", "half"},
       "--data-type half: TIFF outputs take uint8, uint16 or float"},
      {"data type for Radiance",
       {"shade", mod, Path("in.pfm"), Path("out.hdr"), "--data-type", "float"},
       "--data-type float: Radiance HDR outputs have one kind of sample of "
       "their own"},
      {"demo --hdr to PNG",
       {"demo", mod, Path("out.png"), "--hdr"},
       "--hdr needs a format that keeps values above 1"},
  };
  // Each case must fail with exit 2 and its own phrase, so that a run refused for another reason
  // does not pass.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const ToolRun r = Run(c.args);
    EXPECT_EQ(2, r.exit_code) << r.output;
    EXPECT_NE(std::string::npos, r.output.find(c.says)) << r.output;
  }
  // Looked at once, after all the runs. A case that writes to a new name needs that name added to
  // this list.
  for (const char *out :
       {"out.exr", "out.webp", "out.png", "out.tif", "out.hdr"}) {
    EXPECT_FALSE(fs::exists(dir_ / out)) << out;
  }
}

}  // namespace
}  // namespace mirel::test
