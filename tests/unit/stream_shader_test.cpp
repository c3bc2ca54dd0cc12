// Shading a file a band at a time: for every format in and out, at one
// thread and at several, in bands of every size, the file written is the
// one shading the whole image in memory writes, byte for byte; and a run
// that fails half way (the input cut short, the disk full) leaves neither
// the output nor a temporary file.
#include "stream_shader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>
#endif

#include "byte_stream.h"
#include "image_codecs.h"
#include "image_io.h"
#include "image_shader.h"
#include "module_under_test.h"

namespace mirel::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

const fs::path kCorpus = fs::u8path(MIREL_SOURCE_DIR) / "fuzz" / "corpus";

// The module's product, in the host's own code: the pipeline is what is
// under test here, not the module.
extern "C" int32_t MIREL_CALL MultiplyShade(ShadeCall *call) {
  for (int c = 0; c < 3; ++c) {
    call->sample->filteredColor[c] =
        call->sample->color[c] * call->source->color[c];
  }
  call->sample->alpha = call->source->alpha;
  return 0;
}

Bytes Contents(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)),
               std::istreambuf_iterator<char>());
}

void Put(const fs::path &path, const Bytes &bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// A picture with values past 1, below 0 and not finite, in every format
// written, so that each writer meets what it has to clamp or keep.
host::Image Gradient(int w, int h) {
  host::Image image;
  image.width = w;
  image.height = h;
  image.channels = 3;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      image.pixels.push_back(static_cast<float>(x) / static_cast<float>(w) * 3);
      image.pixels.push_back(std::sin(static_cast<float>(x * y)) * 0.7f);
      image.pixels.push_back(x == y ? INFINITY : static_cast<float>(y) / 50);
    }
  }
  return image;
}

// What `file` tells an encoder, as ShadeFile hands it on.
host::RowImageInfo InfoOf(const fs::path &file) {
  const Bytes bytes = Contents(file);
  host::MemorySource source(bytes.data(), bytes.size());
  std::string error;
  const host::DecoderResult decoder =
      host::OpenImage(&source, "in", {}, &error);
  EXPECT_TRUE(decoder) << error;
  return decoder ? decoder->info() : host::RowImageInfo();
}

// The whole image encoded at once, carrying `input`'s Exif and profile.
Bytes EncodeWhole(host::ImageFormat format, const host::Image &image,
                  const host::RowImageInfo &input) {
  Bytes out;
  host::MemorySink sink(&out);
  host::EncodeOptions options;
  options.input = &input;
  const std::unique_ptr<host::RowEncoder> encoder = host::MakeEncoder(
      format, image.width, image.height, image.channels, &sink, "out", options);
  EXPECT_EQ("", host::WriteAllRows(encoder.get(), image));
  return out;
}

class StreamShaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::u8path(BuildFile("stream-scratch")) / info->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir_);
  }
  fs::path Path(const std::string &name) const {
    return dir_ / fs::u8path(name);
  }
  // What the folder holds, by name.
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(dir_)) {
      out.push_back(e.path().filename().u8string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
};

host::ShadeFileOptions Options(host::ImageFormat format, unsigned threads,
                               int band_rows) {
  host::ShadeFileOptions options;
  options.format = format;
  options.band_rows = band_rows;
  options.shading.threads = threads;
  options.shading.filter[0] = 0.5f;
  options.shading.filter[1] = 2.0f;
  options.shading.filter[2] = -0.25f;
  return options;
}

TEST_F(StreamShaderTest, EveryFormatStreamsToTheBytesOfTheWholeImage) {
  // Generated inputs, tall enough for many bands and for OpenEXR more than
  // one run of rows through its library; and the sample files of
  // each layout a decoder treats apart (interlaced, progressive, tiled,
  // turned, stored bottom first, grey, big-endian).
  const host::Image picture = Gradient(70, 150);
  const struct {
    const char *name;
    host::ImageFormat format;
  } made[] = {{"made.png", host::ImageFormat::kPng},
              {"made.hdr", host::ImageFormat::kHdr},
              {"made.pfm", host::ImageFormat::kPfm},
              {"made.exr", host::ImageFormat::kExr},
              {"made.tif", host::ImageFormat::kTiff}};
  std::vector<fs::path> inputs;
  for (const auto &m : made) {
    ASSERT_EQ("", host::WriteImage(Path(m.name).u8string(), picture, m.format));
    inputs.push_back(Path(m.name));
  }
  for (const char *sample : {"image/rgb16.png",
                             "image/interlaced.png",
                             "image/palette.png",
                             "image/baseline.jpg",
                             "image/progressive.jpg",
                             "image/exif-orientation-6.jpg",
                             "image/grey.jpg",
                             "hdr/rle.hdr",
                             "hdr/flat.hdr",
                             "hdr/old-rle.hdr",
                             "hdr/bottom-up-right-left.hdr",
                             "pfm/rgb-little.pfm",
                             "pfm/grey-big.pfm",
                             "image/rgba-half-piz.exr",
                             "image/tiled-rgba.exr",
                             "image/window-offset.exr",
                             "image/grey-ya.exr",
                             "tiff/grey-alpha16-lzw.tif",
                             "tiff/rgb8-packbits-big-endian.tif",
                             "tiff/rgba16-deflate-tiled-big-endian.tif",
                             "tiff/rgb16-planar.tif",
                             "tiff/rgb-float-lzw-tiled.tif"}) {
    inputs.push_back(kCorpus / fs::u8path(sample));
  }
  const host::ImageFormat outputs[] = {
      host::ImageFormat::kPng, host::ImageFormat::kJpeg,
      host::ImageFormat::kHdr, host::ImageFormat::kPfm,
      host::ImageFormat::kExr, host::ImageFormat::kExrHalf,
      host::ImageFormat::kTiff};
  for (const fs::path &input : inputs) {
    const host::ImageResult read = host::ReadImage(input.u8string());
    ASSERT_TRUE(read.ok) << read.error;
    const host::RowImageInfo info = InfoOf(input);
    for (const host::ImageFormat format : outputs) {
      const host::ShadeFileOptions whole_options = Options(format, 1, 0);
      const host::Image shaded =
          host::ShadeImage(MultiplyShade, read.image, whole_options.shading);
      Bytes expected = EncodeWhole(format, shaded, info);
      // OpenEXR into OpenEXR keeps the input's description, which a whole
      // image does not carry: there the one band of every row, on one
      // thread, is what the others must give.
      const bool kept = input.extension() == ".exr" &&
                        (format == host::ImageFormat::kExr ||
                         format == host::ImageFormat::kExrHalf);
      if (kept) {
        const fs::path one = Path("one-band");
        ASSERT_EQ(
            "", host::ShadeFile(MultiplyShade, input.u8string(), one.u8string(),
                                Options(format, 1, read.image.height))
                    .error);
        expected = Contents(one);
      }
      for (const unsigned threads : {1u, 7u}) {
        for (const int band_rows : {1, 4, 0}) {
          const std::string what = input.filename().u8string() + " as " +
                                   std::to_string(static_cast<int>(format)) +
                                   ", " + std::to_string(threads) +
                                   " threads, bands of " +
                                   std::to_string(band_rows);
          // Each run writes its own file, not the last run's left behind.
          const fs::path out = Path("out");
          fs::remove(out);
          const host::ShadeFileResult r =
              host::ShadeFile(MultiplyShade, input.u8string(), out.u8string(),
                              Options(format, threads, band_rows));
          ASSERT_EQ("", r.error) << what;
          EXPECT_EQ(read.image.width, r.width) << what;
          EXPECT_EQ(read.image.height, r.height) << what;
          ASSERT_TRUE(fs::exists(out)) << what;
          EXPECT_TRUE(Contents(out) == expected) << what;
        }
      }
    }
  }
}

// A TIFF shaded into a TIFF is grey only when the image shaded is, a grey
// input through a grey filter: one sample would lose the colour a module
// gives it. Either way the colour is the module's, to 16 bits.
TEST_F(StreamShaderTest, ATiffStaysGreyOnlyThroughAGreyFilter) {
  const fs::path grey = kCorpus / "tiff" / "grey-alpha16-lzw.tif";
  const fs::path rgb = kCorpus / "tiff" / "rgb16-planar.tif";
  const struct {
    const char *what;
    fs::path input;
    float filter[3];
    bool grey;
  } cases[] = {
      {"grey through a grey filter", grey, {0.5f, 0.5f, 0.5f}, true},
      {"grey through a colour filter", grey, {1.0f, 0.5f, 0.25f}, false},
      {"RGB through a grey filter", rgb, {0.5f, 0.5f, 0.5f}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    host::ShadeFileOptions options = Options(host::ImageFormat::kTiff, 2, 0);
    std::copy(c.filter, c.filter + 3, options.shading.filter);
    const fs::path out = Path("out.tif");
    ASSERT_EQ("", host::ShadeFile(MultiplyShade, c.input.u8string(),
                                  out.u8string(), options)
                      .error);
    const host::RowImageInfo was = InfoOf(c.input), got = InfoOf(out);
    ASSERT_TRUE(got.tiff.has_value());
    EXPECT_EQ(c.grey, got.tiff->grey);
    EXPECT_EQ(was.tiff->alpha, got.tiff->alpha);
    const host::ImageResult in = host::ReadImage(c.input.u8string());
    const host::ImageResult shaded = host::ReadImage(out.u8string());
    ASSERT_TRUE(in.ok && shaded.ok);
    const host::Image want =
        host::ShadeImage(MultiplyShade, in.image, options.shading);
    ASSERT_EQ(want.pixels.size() / 4 * 3, shaded.image.pixels.size());
    int wrong = 0;
    for (size_t p = 0; p < shaded.image.pixels.size() / 3; ++p) {
      for (size_t k = 0; k < 3; ++k) {
        const float w = want.pixels[p * 4 + k];
        const float g = shaded.image.pixels[p * 3 + k];
        if (std::fabs(g - w) > 2e-3f * std::max(w, 0.01f) && wrong++ < 3) {
          ADD_FAILURE() << "pixel " << p << " channel " << k << " is " << g
                        << ", not " << w;
        }
      }
    }
  }
}

// No stage runs ahead of the one before it, whichever thread reads: the
// workers themselves (PFM), or one reader thread in order (PNG, HDR).
TEST_F(StreamShaderTest, ProgressIsToldForEveryStageAndEndsWritten) {
  for (const char *input : {"in.pfm", "in.png", "in.hdr"}) {
    SCOPED_TRACE(input);
    ASSERT_EQ("", host::WriteImage(Path(input).u8string(), Gradient(9, 40)));
    host::ShadeFileOptions options = Options(host::ImageFormat::kHdr, 3, 2);
    std::vector<host::StreamProgress> told;
    options.progress = [&](const host::StreamProgress &p) {
      told.push_back(p);
    };
    const host::ShadeFileResult r =
        host::ShadeFile(MultiplyShade, Path(input).u8string(),
                        Path("out.hdr").u8string(), options);
    ASSERT_EQ("", r.error);
    ASSERT_FALSE(told.empty());
    for (const host::StreamProgress &p : told) {
      EXPECT_EQ(40, p.rows);
      EXPECT_LE(p.written, p.shaded);
      EXPECT_LE(p.shaded, p.read);
    }
    EXPECT_EQ(40, told.back().read);
    EXPECT_EQ(40, told.back().written);
  }
}

// A warning a decoder finds only while reading rows (libjpeg's, of bytes
// before the end marker) comes back with the result, not lost.
TEST_F(StreamShaderTest, WarningsFoundInTheRowsAreKept) {
  Bytes jpeg = Contents(kCorpus / "image" / "baseline.jpg");
  jpeg.insert(jpeg.end() - 2, 16, 0);
  Put(Path("late.jpg"), jpeg);
  std::vector<std::string> at_open;
  host::ShadeFileOptions options = Options(host::ImageFormat::kPfm, 2, 1);
  options.opened = [&](const host::RowImageInfo &info) {
    at_open = info.warnings;
  };
  const host::ShadeFileResult r =
      host::ShadeFile(MultiplyShade, Path("late.jpg").u8string(),
                      Path("out.pfm").u8string(), options);
  ASSERT_EQ("", r.error);
  EXPECT_TRUE(at_open.empty());
  ASSERT_EQ(1u, r.warnings.size());
  EXPECT_NE(std::string::npos,
            r.warnings[0].find("extraneous bytes before marker 0xd9"))
      << r.warnings[0];
}

// A JPEG's markers before its first scan: each one's code and body.
std::vector<std::pair<int, Bytes>> Markers(const Bytes &jpeg) {
  std::vector<std::pair<int, Bytes>> out;
  size_t i = 2;
  while (i + 4 <= jpeg.size() && jpeg[i] == 0xff && jpeg[i + 1] != 0xda) {
    const size_t n = size_t{jpeg[i + 2]} << 8 | jpeg[i + 3];
    if (n < 2 || i + 2 + n > jpeg.size()) break;
    out.emplace_back(jpeg[i + 1],
                     Bytes(jpeg.begin() + static_cast<long>(i + 4),
                           jpeg.begin() + static_cast<long>(i + 2 + n)));
    i += 2 + n;
  }
  return out;
}

// The bodies of the markers `code` after their `prefix`, in order.
std::vector<Bytes> Bodies(const Bytes &jpeg, int code, const Bytes &prefix) {
  std::vector<Bytes> out;
  for (const auto &m : Markers(jpeg)) {
    if (m.first == code && m.second.size() >= prefix.size() &&
        std::equal(prefix.begin(), prefix.end(), m.second.begin())) {
      out.emplace_back(m.second.begin() + static_cast<long>(prefix.size()),
                       m.second.end());
    }
  }
  return out;
}

const Bytes kExifPrefix = {'E', 'x', 'i', 'f', 0, 0};
const Bytes kIccPrefix = {'I', 'C', 'C', '_', 'P', 'R',
                          'O', 'F', 'I', 'L', 'E', 0};

// The profile the APP2 chunks of `jpeg` hold, checking their numbering:
// 1 to n, each of n, none longer than a marker allows.
Bytes IccOf(const Bytes &jpeg) {
  Bytes profile;
  const std::vector<Bytes> chunks = Bodies(jpeg, 0xe2, kIccPrefix);
  for (size_t k = 0; k < chunks.size(); ++k) {
    EXPECT_EQ(k + 1, chunks[k][0]);
    EXPECT_EQ(chunks.size(), chunks[k][1]);
    EXPECT_LE(chunks[k].size() - 2, 65519u);
    profile.insert(profile.end(), chunks[k].begin() + 2, chunks[k].end());
  }
  return profile;
}

// A JPEG output carries the input's Exif, its orientation made 1 and
// nothing else changed, and its ICC profile byte for byte, from a PNG or
// a JPEG, in one chunk or several; it is grey just when a grey input goes
// through a grey filter.
TEST_F(StreamShaderTest, AJpegOutputKeepsTheInputsExifAndProfile) {
  const fs::path turned = kCorpus / "image" / "exif-orientation-6.jpg";
  const fs::path iccp = kCorpus / "image" / "iccp.png";
  // A JPEG with a profile of three chunks, made by the encoder from a
  // description that has one.
  host::RowImageInfo big;
  for (int i = 0; i < 150000; ++i) {
    big.icc_profile.push_back(static_cast<unsigned char>(i * 7 % 251));
  }
  Put(Path("big-icc.jpg"),
      EncodeWhole(host::ImageFormat::kJpeg, Gradient(8, 8), big));
  ASSERT_FALSE(InfoOf(iccp).icc_profile.empty());
  const struct {
    const char *what;
    fs::path input;
    float filter[3];
    int orientation_at;  // where in the Exif the orientation lies, or -1
    int components;
  } cases[] = {
      {"turned JPEG", turned, {0.5f, 2.0f, 1.0f}, 18, 3},
      {"PNG with a profile", iccp, {1.0f, 1.0f, 1.0f}, -1, 3},
      {"JPEG with a long profile", Path("big-icc.jpg"), {1, 1, 1}, -1, 3},
      {"grey JPEG, grey filter",
       kCorpus / "image" / "grey.jpg",
       {2, 2, 2},
       -1,
       1},
      {"grey JPEG, colour filter",
       kCorpus / "image" / "grey.jpg",
       {1, 2, 2},
       -1,
       3},
      {"grey PNG", kCorpus / "image" / "grey-alpha.png", {1, 1, 1}, -1, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    host::ShadeFileOptions options = Options(host::ImageFormat::kJpeg, 3, 2);
    std::copy(c.filter, c.filter + 3, options.shading.filter);
    const fs::path out = Path("out.jpg");
    const host::ShadeFileResult r = host::ShadeFile(
        MultiplyShade, c.input.u8string(), out.u8string(), options);
    ASSERT_EQ("", r.error);
    const Bytes in = Contents(c.input), got = Contents(out);
    const host::RowImageInfo info = InfoOf(c.input);
    // A JPEG's profile as its chunks hold it; a PNG's as libspng gave it.
    const Bytes want_icc =
        c.input.extension() == ".jpg" ? IccOf(in) : info.icc_profile;
    EXPECT_TRUE(IccOf(got) == want_icc);
    const std::vector<Bytes> exif = Bodies(got, 0xe1, kExifPrefix);
    if (c.orientation_at < 0) {
      EXPECT_TRUE(info.exif.empty() ? exif.empty() : exif.size() == 1);
    } else {
      const std::vector<Bytes> was = Bodies(in, 0xe1, kExifPrefix);
      ASSERT_EQ(1u, was.size());
      ASSERT_EQ(1u, exif.size());
      Bytes want = was[0];
      // Big-endian: the SHORT 6 becomes 1.
      ASSERT_EQ(6, want[static_cast<size_t>(c.orientation_at) + 1]);
      want[static_cast<size_t>(c.orientation_at) + 1] = 1;
      EXPECT_TRUE(exif[0] == want);
    }
    // The frame header says how many components.
    const std::vector<Bytes> sof = Bodies(got, 0xc0, {});
    ASSERT_EQ(1u, sof.size());
    EXPECT_EQ(c.components, sof[0][5]);
  }
  EXPECT_EQ(150000u, IccOf(Contents(Path("big-icc.jpg"))).size());
  EXPECT_EQ(3u, Bodies(Contents(Path("big-icc.jpg")), 0xe2, kIccPrefix).size());
}

// A Radiance file whose scanlines stop half way, though its header and its
// size promise them all: found only once the rows before are shaded.
Bytes HdrCutShort() {
  host::Image image = Gradient(64, 64);
  Bytes bytes;
  EXPECT_TRUE(host::EncodeImage(host::ImageFormat::kHdr, image, &bytes));
  bytes.resize(bytes.size() * 3 / 5);
  return bytes;
}

TEST_F(StreamShaderTest, AFailureHalfWayLeavesNothingBehind) {
  Put(Path("cut.hdr"), HdrCutShort());
  for (const host::ImageFormat format :
       {host::ImageFormat::kPng, host::ImageFormat::kHdr,
        host::ImageFormat::kPfm, host::ImageFormat::kExr}) {
    for (const unsigned threads : {1u, 4u}) {
      const host::ShadeFileResult r =
          host::ShadeFile(MultiplyShade, Path("cut.hdr").u8string(),
                          Path("out").u8string(), Options(format, threads, 1));
      EXPECT_NE(std::string::npos, r.error.find("truncated")) << r.error;
      EXPECT_NE(std::string::npos, r.error.find("cut.hdr")) << r.error;
      EXPECT_EQ(std::vector<std::string>{"cut.hdr"}, Files()) << r.error;
    }
  }
}

#if !defined(_WIN32)
// The file size limit stands in for a full disk: a write past it fails
// with EFBIG half way through the file, as one past the disk's end would.
TEST_F(StreamShaderTest, AFullDiskHalfWayLeavesNothingBehind) {
  ASSERT_EQ("", host::WriteImage(Path("in.pfm").u8string(), Gradient(200, 200),
                                 host::ImageFormat::kPfm));
  ASSERT_EQ("", host::WriteImage(Path("old.hdr").u8string(), Gradient(3, 3),
                                 host::ImageFormat::kHdr));
  const Bytes old = Contents(Path("old.hdr"));
  struct rlimit before {};
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &before));
  void (*was)(int) = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  small.rlim_cur = 50000;
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
  std::vector<std::string> errors;
  for (const char *name : {"new.pfm", "new.jpg", "old.hdr"}) {
    const host::ImageFormat format = host::ImageFormatOfPath(name);
    errors.push_back(host::ShadeFile(MultiplyShade, Path("in.pfm").u8string(),
                                     Path(name).u8string(),
                                     Options(format, 4, 2))
                         .error);
  }
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &before));
  (void)signal(SIGXFSZ, was);
  for (const std::string &error : errors) {
    EXPECT_NE(std::string::npos, error.find("write failed")) << error;
  }
  EXPECT_EQ((std::vector<std::string>{"in.pfm", "old.hdr"}), Files());
  EXPECT_TRUE(Contents(Path("old.hdr")) == old);
}
#endif

}  // namespace
}  // namespace mirel::test
