// A PNG output keeps what its input had: 16 bits stay 16 and 8 stay 8, grey
// stays grey, the colour chunks (gAMA, its values written with that gamma;
// cHRM; sRGB's intent; iCCP), pHYs, eXIf and every text chunk, of its own
// kind and on its side of the pixels. An input of another format gives what
// it has of those. The inputs are made, and the outputs read back, by
// libspng.
#include <gtest/gtest.h>
#include <spng.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "byte_stream.h"
#include "image_codecs.h"
#include "image_io.h"
#include "module_under_test.h"
#include "stream_shader.h"

namespace mirel::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

const fs::path kCorpus = fs::u8path(MIREL_SOURCE_DIR) / "fuzz" / "corpus";

extern "C" int32_t MIREL_CALL PngKeepMultiply(ShadeCall *call) {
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

struct Text {
  int type = SPNG_TEXT;
  bool compressed = false;  // iTXt's flag
  std::string keyword, text, language, translated;
  bool late = false;  // after the image data
  bool operator==(const Text &o) const {
    return type == o.type && compressed == o.compressed &&
           keyword == o.keyword && text == o.text && language == o.language &&
           translated == o.translated;
  }
};

// What a PNG holds, as libspng makes it or reads it back.
struct Png {
  int bits = 8;
  int colour_type = SPNG_COLOR_TYPE_TRUECOLOR;
  bool interlaced = false;
  std::optional<uint32_t> gama;
  int srgb = -1;
  std::optional<spng_chrm_int> chrm;
  std::string icc_name;
  Bytes icc;
  std::optional<spng_phys> phys;
  Bytes exif;
  std::vector<Text> text;
  // Read back: the chunk types in order, a run of IDAT as one; and every
  // pixel as RGBA16, so that 8 and 16 bits, grey and RGB compare.
  std::string chunks;
  std::vector<uint16_t> rgba16;

  // For a table of inputs.
  Png Interlaced() const {
    Png p = *this;
    p.interlaced = true;
    return p;
  }
  Png Gama(uint32_t g) const {
    Png p = *this;
    p.gama = g;
    return p;
  }
  Png Srgb(int intent) const {
    Png p = *this;
    p.srgb = intent;
    return p;
  }
  Png Chrm(const spng_chrm_int &c) const {
    Png p = *this;
    p.chrm = c;
    return p;
  }
  Png Icc(const std::string &name, const Bytes &profile) const {
    Png p = *this;
    p.icc_name = name;
    p.icc = profile;
    return p;
  }
  Png Phys(const spng_phys &phys) const {
    Png p = *this;
    p.phys = phys;
    return p;
  }
  Png Exif(const Bytes &exif) const {
    Png p = *this;
    p.exif = exif;
    return p;
  }
  Png Texts(std::vector<Text> text) const {
    Png p = *this;
    p.text = std::move(text);
    return p;
  }
};

Png Of(int bits, int colour_type) {
  Png p;
  p.bits = bits;
  p.colour_type = colour_type;
  return p;
}

// A profile that PNG allows: a whole header of colour space `space`.
Bytes Profile(const char *space) {
  Bytes p(200, 0);
  p[2] = 0;
  p[3] = 200;
  std::memcpy(p.data() + 16, space, 4);
  std::memcpy(p.data() + 36, "acsp", 4);
  for (size_t i = 132; i < p.size(); ++i) p[i] = static_cast<unsigned char>(i);
  return p;
}

// Exif TIFF data, big-endian, orientation 6.
const Bytes kExif = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0,
                     3,   0,   0, 0,  1, 0, 6, 0, 0, 0, 0,    0,    0};

// Enough samples for every 16-bit value, a grey one's among them.
constexpr int kWidth = 256, kHeight = 256;

// A chunk put in before IEND.
void AddChunk(const char *type, const Bytes &body, Bytes *png) {
  const auto n = static_cast<uint32_t>(body.size());
  Bytes c = {static_cast<unsigned char>(n >> 24),
             static_cast<unsigned char>(n >> 16),
             static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
  c.insert(c.end(), type, type + 4);
  c.insert(c.end(), body.begin(), body.end());
  const uLong crc = crc32(0, c.data() + 4, static_cast<uInt>(c.size() - 4));
  for (int k = 3; k >= 0; --k) {
    c.push_back(static_cast<unsigned char>(crc >> (k * 8)));
  }
  png->insert(png->end() - 12, c.begin(), c.end());
}

// `want` made by libspng, every value among its samples; late text put in after
// the image data by hand (libspng writes all of it before).
Bytes Make(const Png &want) {
  spng_ctx *ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = kWidth;
  ihdr.height = kHeight;
  ihdr.bit_depth = static_cast<uint8_t>(want.bits);
  ihdr.color_type = static_cast<uint8_t>(want.colour_type);
  ihdr.interlace_method = want.interlaced ? 1 : 0;
  EXPECT_EQ(0, spng_set_ihdr(ctx, &ihdr));
  if (want.gama) spng_set_gama_int(ctx, *want.gama);
  if (want.srgb >= 0) spng_set_srgb(ctx, static_cast<uint8_t>(want.srgb));
  if (want.chrm) {
    spng_chrm_int c = *want.chrm;
    spng_set_chrm_int(ctx, &c);
  }
  Bytes icc = want.icc;
  if (!icc.empty()) {
    spng_iccp iccp{};
    std::strcpy(iccp.profile_name, want.icc_name.c_str());
    iccp.profile_len = icc.size();
    iccp.profile = reinterpret_cast<char *>(icc.data());
    EXPECT_EQ(0, spng_set_iccp(ctx, &iccp));
  }
  if (want.phys) {
    spng_phys p = *want.phys;
    spng_set_phys(ctx, &p);
  }
  Bytes exif = want.exif;
  if (!exif.empty()) {
    spng_exif e{exif.size(), reinterpret_cast<char *>(exif.data())};
    EXPECT_EQ(0, spng_set_exif(ctx, &e));
  }
  std::vector<Text> early;
  for (const Text &t : want.text) {
    if (!t.late) early.push_back(t);
  }
  std::vector<spng_text> text(early.size());
  for (size_t i = 0; i < early.size(); ++i) {
    Text &t = early[i];
    std::strcpy(text[i].keyword, t.keyword.c_str());
    text[i].type = t.type;
    text[i].length = t.text.size();
    text[i].text = t.text.data();
    text[i].compression_flag = t.compressed ? 1 : 0;
    text[i].language_tag = t.language.data();
    text[i].translated_keyword = t.translated.data();
  }
  if (!text.empty()) {
    EXPECT_EQ(
        0, spng_set_text(ctx, text.data(), static_cast<uint32_t>(text.size())));
  }
  const int samples = want.colour_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA   ? 4
                      : want.colour_type == SPNG_COLOR_TYPE_TRUECOLOR       ? 3
                      : want.colour_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ? 2
                                                                            : 1;
  const size_t row = size_t{kWidth} * static_cast<size_t>(samples);
  const uint32_t top = (1u << want.bits) - 1;
  Bytes pixels;
  for (size_t i = 0; i < row * kHeight; ++i) {
    // Every value, each once in a run of 2^bits samples, in no order.
    const uint32_t v = static_cast<uint32_t>(i * 40503u) & top;
    // As PNG stores it: big-endian, or packed from the high bits, each row
    // whole bytes.
    if (want.bits == 16) pixels.push_back(static_cast<unsigned char>(v >> 8));
    if (want.bits >= 8) {
      pixels.push_back(static_cast<unsigned char>(v));
      continue;
    }
    const size_t at = i % row * static_cast<size_t>(want.bits);
    if (at % 8 == 0) pixels.push_back(0);
    pixels.back() = static_cast<unsigned char>(
        pixels.back() | v << (8 - want.bits - static_cast<int>(at % 8)));
  }
  EXPECT_EQ(0, spng_encode_image(ctx, pixels.data(), pixels.size(),
                                 SPNG_FMT_RAW, SPNG_ENCODE_FINALIZE));
  size_t len = 0;
  int err = 0;
  auto *p = static_cast<unsigned char *>(spng_get_png_buffer(ctx, &len, &err));
  Bytes out(p, p + len);
  std::free(p);
  spng_ctx_free(ctx);
  for (const Text &t : want.text) {
    if (!t.late) continue;
    // By hand: tEXt and zTXt alone.
    Bytes body(t.keyword.begin(), t.keyword.end());
    body.push_back(0);
    if (t.type == SPNG_ZTXT) {
      body.push_back(0);
      uLongf n = compressBound(static_cast<uLong>(t.text.size()));
      const size_t at = body.size();
      body.resize(at + n);
      EXPECT_EQ(Z_OK, compress(body.data() + at, &n,
                               reinterpret_cast<const Bytef *>(t.text.data()),
                               static_cast<uLong>(t.text.size())));
      body.resize(at + n);
    } else {
      body.insert(body.end(), t.text.begin(), t.text.end());
    }
    AddChunk(t.type == SPNG_ZTXT ? "zTXt" : "tEXt", body, &out);
  }
  return out;
}

// The chunk types of a PNG, in order.
std::string Chunks(const Bytes &png) {
  std::string out;
  for (size_t i = 8; i + 12 <= png.size();) {
    const size_t n = size_t{png[i]} << 24 | size_t{png[i + 1]} << 16 |
                     size_t{png[i + 2]} << 8 | png[i + 3];
    const std::string type(png.begin() + static_cast<long>(i) + 4,
                           png.begin() + static_cast<long>(i) + 8);
    if (!(type == "IDAT" && out.size() >= 4 &&
          out.compare(out.size() - 4, 4, "IDAT") == 0)) {
      out += (out.empty() ? "" : " ") + type;
    }
    i += 12 + n;
  }
  return out;
}

Png Read(const Bytes &file) {
  Png r;
  r.chunks = Chunks(file);
  spng_ctx *ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, file.data(), file.size());
  spng_ihdr ihdr{};
  EXPECT_EQ(0, spng_get_ihdr(ctx, &ihdr));
  r.bits = ihdr.bit_depth;
  r.colour_type = ihdr.color_type;
  size_t size = 0;
  EXPECT_EQ(0, spng_decoded_image_size(ctx, SPNG_FMT_RGBA16, &size));
  r.rgba16.resize(size / 2);
  EXPECT_EQ(0,
            spng_decode_image(ctx, r.rgba16.data(), size, SPNG_FMT_RGBA16, 0));
  EXPECT_EQ(0, spng_decode_chunks(ctx));
  uint32_t g = 0;
  if (spng_get_gama_int(ctx, &g) == 0) r.gama = g;
  uint8_t intent = 0;
  if (spng_get_srgb(ctx, &intent) == 0) r.srgb = intent;
  spng_chrm_int chrm{};
  if (spng_get_chrm_int(ctx, &chrm) == 0) r.chrm = chrm;
  spng_iccp iccp{};
  if (spng_get_iccp(ctx, &iccp) == 0) {
    r.icc_name = iccp.profile_name;
    r.icc.assign(iccp.profile, iccp.profile + iccp.profile_len);
  }
  spng_phys phys{};
  if (spng_get_phys(ctx, &phys) == 0) r.phys = phys;
  spng_exif exif{};
  if (spng_get_exif(ctx, &exif) == 0) {
    r.exif.assign(exif.data, exif.data + exif.length);
  }
  uint32_t n = 0;
  if (spng_get_text(ctx, nullptr, &n) == 0) {
    std::vector<spng_text> text(n);
    EXPECT_EQ(0, spng_get_text(ctx, text.data(), &n));
    for (const spng_text &t : text) {
      Text k;
      k.type = t.type;
      k.compressed = t.type == SPNG_ITXT && t.compression_flag != 0;
      k.keyword = t.keyword;
      k.text.assign(t.text, t.length);
      if (t.type == SPNG_ITXT) {
        k.language = t.language_tag;
        k.translated = t.translated_keyword;
      }
      r.text.push_back(k);
    }
  }
  spng_ctx_free(ctx);
  return r;
}

bool SameChrm(const std::optional<spng_chrm_int> &a,
              const std::optional<spng_chrm_int> &b) {
  return a.has_value() == b.has_value() &&
         (!a || std::memcmp(&*a, &*b, sizeof *a) == 0);
}

bool SamePhys(const std::optional<spng_phys> &a,
              const std::optional<spng_phys> &b) {
  return a.has_value() == b.has_value() &&
         (!a || (a->ppu_x == b->ppu_x && a->ppu_y == b->ppu_y &&
                 a->unit_specifier == b->unit_specifier));
}

class PngKeepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::u8path(BuildFile("png-keep-scratch")) / info->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir_);
  }
  fs::path Path(const std::string &name) const {
    return dir_ / fs::u8path(name);
  }
  // `input` shaded into a PNG through filter 1, 1, 1, in bands of 5 rows on
  // 3 threads, and read back.
  Png Shade(const fs::path &input,
            std::optional<host::SampleType> type = std::nullopt) {
    host::ShadeFileOptions options;
    options.format = host::ImageFormat::kPng;
    options.band_rows = 5;
    options.shading.threads = 3;
    if (type) {
      options.has_data_type = true;
      options.data_type = *type;
    }
    const fs::path out = Path("out.png");
    fs::remove(out);
    const host::ShadeFileResult r = host::ShadeFile(
        PngKeepMultiply, input.u8string(), out.u8string(), options);
    EXPECT_EQ("", r.error);
    return Read(Contents(out));
  }
  fs::path dir_;
};

constexpr int kGrey = SPNG_COLOR_TYPE_GRAYSCALE;
constexpr int kRgb = SPNG_COLOR_TYPE_TRUECOLOR;
constexpr int kRgba = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;

const spng_chrm_int kSrgbPrimaries = {31270, 32900, 64000, 33000,
                                      30000, 60000, 15000, 6000};
const spng_chrm_int kWidePrimaries = {31270, 32900, 73470, 26530,
                                      11400, 82600, 15660, 1770};

// Each PNG through shade: the depth and colour type it comes back with, its
// chunks in order, each one's content as the input's, and its colour values
// as the input's, bit for bit, having been linear float in between (with
// filter 1, 1, 1 the module changes nothing: any change is the round trip's).
TEST_F(PngKeepTest, APngOutputKeepsWhatThePngInputHad) {
  const Text kText[] = {
      {SPNG_TEXT, false, "Title", "Latin-1 \xe9t\xe9", "", "", false},
      {SPNG_ZTXT, false, "Comment", std::string(3000, 'z'), "", "", false},
      {SPNG_ITXT, true, "Author", "J\xc3\xb6rg", "de", "Autor", false},
      {SPNG_ITXT, false, "Description", "\xe2\x9c\x93 plain", "en-GB",
       "Description", false},
      {SPNG_TEXT, false, "Software", "after the pixels", "", "", true},
      {SPNG_ZTXT, false, "Disclaimer", "deflated, after", "", "", true},
  };
  const struct {
    const char *what;
    Png in;
    int bits, colour_type;  // of the output
    const char *chunks;
  } cases[] = {
      {"8-bit RGB", Of(8, kRgb), 8, 6, "IHDR sRGB IDAT IEND"},
      {"8-bit RGBA", Of(8, kRgba), 8, 6, "IHDR sRGB IDAT IEND"},
      {"16-bit RGB", Of(16, kRgb), 16, 6, "IHDR sRGB IDAT IEND"},
      {"16-bit RGBA", Of(16, kRgba), 16, 6, "IHDR sRGB IDAT IEND"},
      {"grey 16", Of(16, kGrey), 16, 4, "IHDR sRGB IDAT IEND"},
      {"grey of 4 bits", Of(4, kGrey), 8, 4, "IHDR sRGB IDAT IEND"},
      {"gAMA alone, 16-bit", Of(16, kRgb).Gama(70000), 16, 6,
       "IHDR gAMA IDAT IEND"},
      {"gAMA alone, 8-bit", Of(8, kRgb).Gama(45455), 8, 6,
       "IHDR gAMA IDAT IEND"},
      {"sRGB, intent 2", Of(8, kRgb).Srgb(2), 8, 6, "IHDR sRGB IDAT IEND"},
      {"sRGB with gAMA and cHRM",
       Of(8, kRgb).Srgb(0).Gama(45455).Chrm(kSrgbPrimaries), 8, 6,
       "IHDR cHRM gAMA sRGB IDAT IEND"},
      {"cHRM and gAMA", Of(16, kRgb).Gama(45455).Chrm(kWidePrimaries), 16, 6,
       "IHDR cHRM gAMA IDAT IEND"},
      {"iCCP", Of(16, kRgb).Icc("Mine", Profile("RGB ")), 16, 6,
       "IHDR iCCP IDAT IEND"},
      {"iCCP, grey", Of(8, kGrey).Icc("Grey", Profile("GRAY")), 8, 4,
       "IHDR iCCP IDAT IEND"},
      {"iCCP and gAMA", Of(8, kRgb).Gama(50000).Icc("Mine", Profile("RGB ")), 8,
       6, "IHDR gAMA iCCP IDAT IEND"},
      {"pHYs", Of(8, kRgb).Phys({2835, 5670, 1}), 8, 6,
       "IHDR sRGB pHYs IDAT IEND"},
      {"eXIf, orientation as it was", Of(8, kRgb).Exif(kExif), 8, 6,
       "IHDR sRGB eXIf IDAT IEND"},
      {"interlaced, text after the pixels",
       Of(16, kRgb).Interlaced().Texts({kText[0], kText[5]}), 16, 6,
       "IHDR sRGB tEXt IDAT zTXt IEND"},
      {"text of each kind",
       Of(16, kRgb).Texts({std::begin(kText), std::end(kText)}), 16, 6,
       "IHDR sRGB tEXt zTXt iTXt iTXt IDAT tEXt zTXt IEND"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Put(Path("in.png"), Make(c.in));
    const Png in = Read(Contents(Path("in.png")));
    const Png out = Shade(Path("in.png"));
    EXPECT_EQ(c.bits, out.bits);
    EXPECT_EQ(c.colour_type, out.colour_type);
    EXPECT_EQ(c.chunks, out.chunks);
    EXPECT_EQ(in.gama, out.gama);
    EXPECT_EQ(
        in.srgb < 0 && !in.gama && !in.chrm && in.icc.empty() ? 0 : in.srgb,
        out.srgb);
    EXPECT_TRUE(SameChrm(in.chrm, out.chrm));
    EXPECT_EQ(in.icc_name, out.icc_name);
    EXPECT_TRUE(in.icc == out.icc);
    EXPECT_TRUE(SamePhys(in.phys, out.phys));
    EXPECT_TRUE(in.exif == out.exif);
    EXPECT_TRUE(in.text == out.text);
    ASSERT_EQ(in.rgba16.size(), out.rgba16.size());
    size_t differ = 0;
    for (size_t i = 0; i < in.rgba16.size(); ++i) {
      // The output's alpha is the module's: 1.
      const uint16_t want = i % 4 == 3 ? 65535 : in.rgba16[i];
      if (out.rgba16[i] != want && differ++ < 5) {
        ADD_FAILURE() << "sample " << i << ": " << in.rgba16[i] << " became "
                      << out.rgba16[i];
      }
    }
    EXPECT_EQ(0u, differ);
  }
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

// A JPEG carrying `profile`, grey or not, made by the encoder.
Bytes JpegWithProfile(const Bytes &profile, bool grey) {
  host::Image image;
  image.width = 16;
  image.height = 8;
  image.channels = 3;
  for (int i = 0; i < 16 * 8; ++i) {
    const float v = static_cast<float>(i) / 128.0f;
    image.pixels.insert(image.pixels.end(), {v, v, v});
  }
  host::RowImageInfo input;
  input.icc_profile = profile;
  host::EncodeOptions options;
  options.input = &input;
  options.grey = grey;
  Bytes out;
  host::MemorySink sink(&out);
  const auto encoder =
      host::MakeEncoder(host::ImageFormat::kJpeg, image.width, image.height,
                        image.channels, &sink, "in", options);
  EXPECT_EQ("", host::WriteAllRows(encoder.get(), image));
  return out;
}

// Another format's input gives what it has: 16 bits from a 16-bit TIFF, 8
// from anything else; sRGB's curve and chunk, or its ICC profile in iCCP
// instead where PNG allows it; its Exif with the orientation made 1 (the
// JPEG decoder turned the pixels). Its values read back as they were read.
TEST_F(PngKeepTest, AnotherFormatsInputGivesWhatItHas) {
  Put(Path("rgb-icc.jpg"), JpegWithProfile(Profile("RGB "), false));
  Put(Path("grey-icc.jpg"), JpegWithProfile(Profile("GRAY"), true));
  Put(Path("cmyk-icc.jpg"), JpegWithProfile(Profile("CMYK"), false));
  const struct {
    const char *what;
    fs::path input;
    int bits, colour_type;
    const char *chunks;
    bool integer = true;  // samples, not floats
  } cases[] = {
      {"16-bit TIFF", kCorpus / "tiff" / "rgb16-planar.tif", 16, 6,
       "IHDR sRGB IDAT IEND"},
      {"16-bit grey TIFF", kCorpus / "tiff" / "grey-alpha16-lzw.tif", 16, 4,
       "IHDR sRGB IDAT IEND"},
      {"8-bit TIFF", kCorpus / "tiff" / "rgb8-packbits-big-endian.tif", 8, 6,
       "IHDR sRGB IDAT IEND"},
      {"float TIFF", kCorpus / "tiff" / "rgb-float-lzw-tiled.tif", 8, 6,
       "IHDR sRGB IDAT IEND", false},
      {"OpenEXR", kCorpus / "image" / "rgb-half-rle.exr", 8, 6,
       "IHDR sRGB IDAT IEND", false},
      {"JPEG, turned", kCorpus / "image" / "exif-orientation-6.jpg", 8, 6,
       "IHDR sRGB eXIf IDAT IEND"},
      {"JPEG, RGB profile", Path("rgb-icc.jpg"), 8, 6, "IHDR iCCP IDAT IEND"},
      {"grey JPEG, grey profile", Path("grey-icc.jpg"), 8, 4,
       "IHDR iCCP IDAT IEND"},
      {"JPEG, CMYK profile", Path("cmyk-icc.jpg"), 8, 6, "IHDR sRGB IDAT IEND"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const host::RowImageInfo info = InfoOf(c.input);
    const Png out = Shade(c.input);
    EXPECT_EQ(c.bits, out.bits);
    EXPECT_EQ(c.colour_type, out.colour_type);
    EXPECT_EQ(c.chunks, out.chunks);
    if (out.srgb >= 0) {
      EXPECT_EQ(0, out.srgb);
    }
    if (!out.icc.empty()) {
      EXPECT_EQ("ICC profile", out.icc_name);
      EXPECT_TRUE(info.icc_profile == out.icc);
    }
    if (!info.exif.empty()) {
      Bytes want = info.exif;
      Bytes app1 = {'E', 'x', 'i', 'f', 0, 0};
      app1.insert(app1.end(), want.begin(), want.end());
      ASSERT_EQ(6, host::ExifOrientation(app1.data(), app1.size()));
      host::ClearExifOrientation(&want);
      EXPECT_TRUE(want == out.exif);
    }
    const host::ImageResult was = host::ReadImage(c.input.u8string());
    const host::ImageResult now = host::ReadImage(Path("out.png").u8string());
    ASSERT_TRUE(was.ok && now.ok) << was.error << now.error;
    // A float input's values are quantised; an integer one's come back.
    if (c.integer) {
      EXPECT_TRUE(was.image.pixels == now.image.pixels);
    }
  }
}

// --data-type overrides the input's depth, as oiiotool's -d does: uint16
// from 8 bits (each value v becomes v * 257, the same fraction of the top),
// uint8 from 16 (the nearest of 255 steps); a type PNG has not, the
// input's.
TEST_F(PngKeepTest, TheDataTypeAskedForOverridesTheInputs) {
  const struct {
    const char *what;
    int in_bits;
    host::SampleType type;
    int bits;
  } cases[] = {
      {"uint16 from 8 bits", 8, host::SampleType::kUint16, 16},
      {"uint8 from 16 bits", 16, host::SampleType::kUint8, 8},
      {"uint8 from 8 bits", 8, host::SampleType::kUint8, 8},
      {"half from 16 bits", 16, host::SampleType::kHalf, 16},
      {"float from 8 bits", 8, host::SampleType::kFloat, 8},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Put(Path("in.png"), Make(Of(c.in_bits, kRgb).Gama(45455)));
    const Png in = Read(Contents(Path("in.png")));
    const Png out = Shade(Path("in.png"), c.type);
    EXPECT_EQ(c.bits, out.bits);
    EXPECT_EQ("IHDR gAMA IDAT IEND", out.chunks);
    ASSERT_EQ(in.rgba16.size(), out.rgba16.size());
    size_t differ = 0;
    for (size_t i = 0; i < in.rgba16.size(); ++i) {
      const uint16_t v = in.rgba16[i];
      // As RGBA16, an 8-bit value is already v * 257.
      const auto want = static_cast<uint16_t>(
          i % 4 == 3            ? 65535
          : c.bits >= c.in_bits ? v
                                : std::lround(v / 257.0) * 257);
      if (out.rgba16[i] != want && differ++ < 5) {
        ADD_FAILURE() << "sample " << i << ": " << v << " became "
                      << out.rgba16[i] << ", not " << want;
      }
    }
    EXPECT_EQ(0u, differ);
  }
}

// Of a PNG's text, a profile and Exif, what an output cannot hold is named:
// text in all but PNG; in a PNG, a profile of another colour space than the
// output's, or no ICC header, and Exif that is not TIFF data. (The rest,
// Exif and profiles in other formats, KeepsExifAndIcc tells.)
TEST(PngNotKept, EachOutputNamesWhatItCannotHold) {
  host::RowImageInfo text;
  host::TextChunk title;
  title.keyword = "Title";
  title.text = "t";
  text.text.push_back(title);
  host::RowImageInfo rgb_icc, grey_icc, no_header, exif, bad_exif;
  rgb_icc.icc_profile = Profile("RGB ");
  grey_icc.icc_profile = Profile("GRAY");
  no_header.icc_profile = Bytes(132, 0);
  exif.exif = kExif;
  bad_exif.exif = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42};
  using F = host::ImageFormat;
  const struct {
    const char *what;
    const host::RowImageInfo *info;
    F format;
    bool grey;
    std::vector<std::string> lost;
  } cases[] = {
      {"text into PNG", &text, F::kPng, false, {}},
      {"text into JPEG", &text, F::kJpeg, false, {"text chunks"}},
      {"text into HDR", &text, F::kHdr, false, {"text chunks"}},
      {"text into PFM", &text, F::kPfm, false, {"text chunks"}},
      {"text into OpenEXR", &text, F::kExrHalf, false, {"text chunks"}},
      {"text into TIFF", &text, F::kTiff, false, {"text chunks"}},
      {"RGB profile into PNG", &rgb_icc, F::kPng, false, {}},
      {"RGB profile into grey PNG",
       &rgb_icc,
       F::kPng,
       true,
       {"an ICC profile"}},
      {"grey profile into grey PNG", &grey_icc, F::kPng, true, {}},
      {"grey profile into RGB PNG",
       &grey_icc,
       F::kPng,
       false,
       {"an ICC profile"}},
      {"no ICC header into PNG",
       &no_header,
       F::kPng,
       false,
       {"an ICC profile"}},
      {"no ICC header into JPEG", &no_header, F::kJpeg, false, {}},
      {"Exif into PNG", &exif, F::kPng, false, {}},
      {"not TIFF data into PNG", &bad_exif, F::kPng, false, {"Exif"}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.lost, host::NotKept(*c.info, c.format, c.grey)) << c.what;
  }
}

// Through the module itself, as a user runs it: a 16-bit PNG comes back bit
// for bit through filter 1, 1, 1, its chunks kept, no warning of a loss;
// into a format without text chunks, one line names them, those after the
// pixels too.
TEST_F(PngKeepTest, ShadeKeepsA16BitPngAndNamesTheTextOthersLose) {
  const fs::path seeds = kCorpus / "image";
  const struct {
    const char *what;
    fs::path input;
    const char *output;
    std::vector<std::string> options;
    const char *lost;  // after "OUTPUT cannot hold: ", or null for no line
  } cases[] = {
      {"text and all into PNG",
       seeds / "text-chunks16.png",
       "out.png",
       {},
       nullptr},
      {"grey profile into grey PNG",
       seeds / "iccp-grey16.png",
       "out.png",
       {},
       nullptr},
      {"grey profile, colour filter",
       seeds / "iccp-grey16.png",
       "out.png",
       {"--filter", "1,0.5,1"},
       "an ICC profile"},
      {"text into JPEG",
       seeds / "text-chunks16.png",
       "out.jpg",
       {},
       "text chunks"},
      {"text after the pixels into HDR",
       seeds / "srgb-intent-rgba16.png",
       "out.hdr",
       {},
       "text chunks"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path out = Path(c.output);
    std::vector<std::string> args = {"shade", ModulePath(), c.input.u8string(),
                                     out.u8string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ToolRun r = RunShaderHost(args, dir_.u8string(), true);
    ASSERT_EQ(0, r.exit_code) << r.output << r.errors;
    const size_t at = r.errors.find("cannot hold");
    if (c.lost == nullptr) {
      EXPECT_EQ(std::string::npos, at) << r.errors;
    } else {
      EXPECT_NE(std::string::npos,
                r.errors.find("warning: " + out.u8string() +
                              " cannot hold: " + c.lost + "\n"))
          << r.errors;
    }
    if (c.output != std::string("out.png") || !c.options.empty()) continue;
    const Png in = Read(Contents(c.input)), got = Read(Contents(out));
    EXPECT_EQ(16, got.bits);
    EXPECT_TRUE(in.text == got.text);
    EXPECT_TRUE(in.icc == got.icc);
    ASSERT_EQ(in.rgba16.size(), got.rgba16.size());
    for (size_t i = 0; i < in.rgba16.size(); i += 4) {
      for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(in.rgba16[i + k], got.rgba16[i + k]) << "sample " << i + k;
      }
    }
  }
}

// A 16-bit sample is the nearest of 65535 steps to its value, clamped to
// 0..1, NaN 0; its alpha the same. The values are of a linear PNG (gAMA 1),
// so that each is stored as it is; among them are the floats either
// side of every half-way mark in a sweep: a product rounded in float lands
// on the mark, and rounds away from it, where the exact one is below.
TEST(PngQuantise, SixteenBitsAreTheNearestOf65535Steps) {
  std::vector<float> values;
  // Each a pixel of its own, alpha too.
  for (const float v : {0.0f, -0.0f, -0.5f, 2.0f, 1.0f, NAN, -INFINITY,
                        INFINITY, 1e-30f, 0.9999999f}) {
    values.insert(values.end(), 4, v);
  }
  for (uint32_t k = 0; k < 65535; k += 7) {
    const float mark = static_cast<float>((k + 0.5) / 65535.0);
    float v = std::nextafter(mark, 0.0f);
    for (int n = 0; n < 3; ++n) {
      values.push_back(v);
      v = std::nextafter(v, 1.0f);
    }
  }
  while (values.size() % 4 != 0) values.push_back(0.5f);
  host::Image image;
  image.channels = 4;
  image.width = static_cast<int>(values.size() / 4);
  image.height = 1;
  image.pixels = values;
  host::RowImageInfo linear;
  linear.png.emplace();
  linear.png->bits = 16;
  linear.png->gamma = 100000;
  host::EncodeOptions options;
  options.input = &linear;
  Bytes file;
  host::MemorySink sink(&file);
  const auto encoder = host::MakeEncoder(host::ImageFormat::kPng, image.width,
                                         1, 4, &sink, "out", options);
  ASSERT_EQ("", host::WriteAllRows(encoder.get(), image));
  const Png got = Read(file);
  ASSERT_EQ(16, got.bits);
  ASSERT_EQ(values.size(), got.rgba16.size());
  size_t differ = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    const float v = values[i];
    // Exact in double: 24 bits of the float's times 16 of 65535.
    const double want =
        !(v > 0.0f) ? 0.0
        : v >= 1.0f ? 65535.0
                    : std::floor(static_cast<double>(v) * 65535.0 + 0.5);
    if (got.rgba16[i] != want && differ++ < 5) {
      ADD_FAILURE() << "value " << v << " became " << got.rgba16[i] << ", not "
                    << want;
    }
  }
  EXPECT_EQ(0u, differ);
}

}  // namespace
}  // namespace mirel::test
