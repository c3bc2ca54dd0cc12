// OpenEXR into OpenEXR keeps the file: every channel with its type and
// sampling, both windows, the aspect ratio, the line order, the
// compression and every attribute, custom ones included. The colour is
// the module's; every other channel comes back bit for bit. The files are
// made and read back with the OpenEXR library itself.
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImfInputPart.h>
#include <ImfIntAttribute.h>
#include <ImfMultiPartInputFile.h>
#include <ImfMultiPartOutputFile.h>
#include <ImfOpaqueAttribute.h>
#include <ImfOutputFile.h>
#include <ImfOutputPart.h>
#include <ImfPartType.h>
#include <ImfStandardAttributes.h>
#include <ImfStdIO.h>
#include <ImfTiledOutputFile.h>
#include <ImfVersion.h>
#include <gtest/gtest.h>
#include <half.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host_records.h"
#include "module_under_test.h"
#include "stream_shader.h"

namespace mirel::test {
namespace {

namespace fs = std::filesystem;

// Stands in for the module's entry: each colour channel is the sample's colour times the source's.
// The tests expect the source's colour to be the filter set in the options, and alpha to be the
// source's alpha, so they can work out every output sample themselves.
extern "C" int32_t MIREL_CALL Multiply(ShadeCall *call) {
  for (int c = 0; c < 3; ++c) {
    call->sample->filteredColor[c] =
        call->sample->color[c] * call->source->color[c];
  }
  call->sample->alpha = call->source->alpha;
  return 0;
}

// Three different factors, so swapped colour channels give wrong results. They also reach the
// edges of half: 0.5 can round a subnormal, 2 can overflow to infinity, and -1 flips the sign, of
// zero too.
const float kFilter[3] = {0.5f, 2.0f, -1.0f};

struct Channel {
  const char *name;
  Imf::PixelType type;
  // Used for both x and y.
  int sampling;
};

// A render's layers: colour and alpha in half, depth in float, normals in
// half, an object id, and a chroma-like channel sampled every 2 x 2.
const Channel kChannels[] = {
    {"R", Imf::HALF, 1},   {"G", Imf::HALF, 1},  {"B", Imf::HALF, 1},
    {"A", Imf::HALF, 1},   {"Z", Imf::FLOAT, 1}, {"N.x", Imf::HALF, 1},
    {"N.y", Imf::HALF, 1}, {"id", Imf::UINT, 1}, {"C", Imf::HALF, 2}};

// Taller than the library is given rows at once (64 rows a thread).
const Imath::Box2i kData(Imath::V2i(10, 20), Imath::V2i(73, 179));
// The data window is 64 x 160 pixels and starts at (10, 20), inside a display window of 100 x 200.
// As the two differ and neither data corner is at 0, mixing them up or dropping the origin is
// noticed.
const Imath::Box2i kDisplay(Imath::V2i(0, 0), Imath::V2i(99, 199));

// Sample bits of channel c at (x, y), specials among them: NaNs with
// payloads, -0, subnormals, infinities.
uint32_t SampleBits(int c, int x, int y) {
  // The product in the default case wraps modulo 2^32, which is defined for unsigned numbers, and
  // spreads neighbouring n over the whole range of bits. The result depends only on the arguments,
  // so a test can work out a sample again instead of keeping it.
  const uint32_t n = static_cast<uint32_t>(x * 7 + y * 131 + c * 1009);
  switch (n % 11) {
    case 0: return 0x7fc01234u;  // NaN, payload
    case 1: return 0x80000000u;  // -0
    case 2: return 0x00000001u;  // a float subnormal
    case 3: return 0xff800000u;  // -inf
    default: return n * 2654435761u;
  }
}

// Anything that is not HALF is UINT or FLOAT, both 4 bytes.
size_t Bytes(Imf::PixelType type) { return type == Imf::HALF ? 2 : 4; }

// The samples of every channel, as stored, in planes.
struct Planes {
  // The slices in frame point into these vectors, so a plane must not be resized once Lay has run,
  // and the Planes must outlive each read or write through frame. Adding names to the map does not
  // move the planes already in it.
  std::map<std::string, std::vector<unsigned char>> bytes;
  Imf::FrameBuffer frame;
};

int Samples(int from, int to, int s) {  // multiples of s in [from, to]
  int n = 0;
  for (int v = from; v <= to; ++v) n += v % s == 0 ? 1 : 0;
  return n;
}

// Gives each channel in the list a plane of its own, packed without gaps, and a slice that points
// to it. It works for writing and for reading, but only for files whose data window is kData.
void Lay(const Imf::ChannelList &channels, Planes *planes) {
  for (auto c = channels.begin(); c != channels.end(); ++c) {
    // The x sampling serves for y as well, which holds because the fixture sets both to the same
    // number.
    const int s = c.channel().xSampling;
    const size_t w = static_cast<size_t>(Samples(kData.min.x, kData.max.x, s));
    const size_t h = static_cast<size_t>(Samples(kData.min.y, kData.max.y, s));
    const size_t sample = Bytes(c.channel().type);
    std::vector<unsigned char> &plane = planes->bytes[c.name()];
    plane.resize(w * h * sample);
    // OpenEXR looks for sample (x, y) at base + x / s * xStride + y / s * yStride, with x and y
    // counted from the origin of the image, not of the window. So base is moved back until (10,
    // 20) lands on the plane's first byte. For C, with 32 samples of 2 bytes in a row, that is 5 *
    // 2 + 10 * 64 = 650 bytes.
    char *base = reinterpret_cast<char *>(plane.data()) -
                 (kData.min.x / s) * static_cast<ptrdiff_t>(sample) -
                 (kData.min.y / s) * static_cast<ptrdiff_t>(w * sample);
    planes->frame.insert(
        c.name(), Imf::Slice(c.channel().type, base, sample, w * sample, s, s));
  }
}

// One way of writing the input and of running the host: compression, line order and tile shape the
// file, while threads and band_rows go into the options of ShadeFile.
struct Case {
  const char *name;
  Imf::Compression compression;
  Imf::LineOrder order;
  unsigned threads;
  int band_rows;
  int tile = 0;  // tiles of tile x tile / 2, 0 for lines
};

void WriteFixture(const fs::path &path, const Case &c) {
  // Aspect ratio, screen window centre and width differ from the usual 1, (0, 0) and 1, so a
  // header rebuilt from defaults would not match.
  Imf::Header header(kDisplay, kData, 1.5f, Imath::V2f(0.25f, -0.5f), 2.0f,
                     c.order, c.compression);
  for (const Channel &ch : kChannels) {
    // Tiled files take no subsampled channels.
    if (c.tile > 0 && ch.sampling > 1) continue;
    // The last argument is the linearity flag, set only on the subsampled channel. It is part of
    // the channel list's bytes, which the test compares with the other attributes.
    header.channels().insert(
        ch.name,
        Imf::Channel(ch.type, ch.sampling, ch.sampling, ch.sampling > 1));
  }
  // Standard attributes and custom ones are mixed, of several types, as each has to survive the
  // copy.
  Imf::addOwner(header, "Lighting, shot 042");
  header.insert("shot", Imf::StringAttribute("sq010_sh042"));
  Imf::addFramesPerSecond(header, Imf::Rational(24000, 1001));
  Imf::addChromaticities(header, Imf::Chromaticities());
  header.insert("renderPasses", Imf::IntAttribute(7));
  // A type no reader here knows: it must go through as bytes.
  Imf::OpaqueAttribute blob("vendorBlob");
  {
    const char bytes[] = {1, 2, 3, 0, 5};
    Imf::StdISStream in;
    // The length is given because the bytes include a zero, which would otherwise end the string
    // early.
    in.str(std::string(bytes, sizeof bytes));
    blob.readValueFrom(in, sizeof bytes, Imf::EXR_VERSION);
  }
  header.insert("vendor.blob", blob);
  Planes planes;
  // The planes are laid out from the header's own list, so all channels must be in it by now. In a
  // tiled file this leaves out C.
  Lay(header.channels(), &planes);
  int channel = 0;
  // The map goes through the names in sorted order, so channel numbers follow A, B, C, G and so
  // on, not the order of kChannels.
  for (auto &[name, plane] : planes.bytes) {
    const size_t sample = name == "Z" || name == "id" ? 4 : 2;
    // 97 only splits the index into two arguments and is not the row length. The full rows are 64
    // samples, so the pattern does not repeat from one row to the next.
    for (size_t i = 0; i < plane.size() / sample; ++i) {
      const uint32_t bits = SampleBits(channel, static_cast<int>(i % 97),
                                       static_cast<int>(i / 97));
      // Copies the first 2 or 4 bytes of the value. On a little-endian machine a half therefore
      // gets the low 16 bits: 0x7fc01234 becomes 0x1234.
      std::memcpy(plane.data() + i * sample, &bits, sample);
    }
    ++channel;
  }
  if (c.tile > 0) {
    // The file takes its tile size from the header when it is opened, so this must come first. A
    // tile of 16 is 16 wide and 8 high, which makes a mix-up of the two sides visible.
    header.setTileDescription(Imf::TileDescription(
        static_cast<unsigned>(c.tile), static_cast<unsigned>(c.tile / 2)));
    Imf::TiledOutputFile file(path.string().c_str(), header);
    file.setFrameBuffer(planes.frame);
    // Both ranges include their ends, hence the - 1.
    file.writeTiles(0, file.numXTiles() - 1, 0, file.numYTiles() - 1);
    return;
  }
  Imf::OutputFile file(path.string().c_str(), header);
  file.setFrameBuffer(planes.frame);
  // The count is 179 - 20 + 1 = 160 lines. The file is closed when the function returns, ahead of
  // planes, which was declared before it.
  file.writePixels(kData.max.y - kData.min.y + 1);
}

// Turns an attribute into its type's name and the bytes it has in a file, so that any two can be
// compared, even of a type the library does not know. With the name in front, equal bytes of
// different types still differ.
std::string ValueOf(const Imf::Attribute &a) {
  Imf::StdOSStream out;
  a.writeValueTo(out, Imf::EXR_VERSION);
  return a.typeName() + std::string(":") + out.str();
}

TEST(ExrKeep, EveryChannelWindowAndAttributeComesBack) {
  const Case cases[] = {
      {"piz, in order, 7 threads", Imf::PIZ_COMPRESSION, Imf::INCREASING_Y, 7,
       0},
      {"zip, bottom first", Imf::ZIP_COMPRESSION, Imf::DECREASING_Y, 1, 0},
      {"zip, bottom first, bands of a row", Imf::ZIP_COMPRESSION,
       Imf::DECREASING_Y, 1, 1},
      {"rle, bands of a row", Imf::RLE_COMPRESSION, Imf::INCREASING_Y, 3, 1},
      {"none, bands of 3", Imf::NO_COMPRESSION, Imf::INCREASING_Y, 2, 3},
      {"zips", Imf::ZIPS_COMPRESSION, Imf::INCREASING_Y, 4, 0},
      {"tiles of 16 x 8", Imf::ZIP_COMPRESSION, Imf::INCREASING_Y, 4, 0, 16},
      {"tiles of 32 x 16 in bands of a row", Imf::PIZ_COMPRESSION,
       Imf::INCREASING_Y, 1, 1, 32},
      {"tiles in any order", Imf::RLE_COMPRESSION, Imf::RANDOM_Y, 3, 5, 8},
  };
  const fs::path dir = fs::u8path(BuildFile("exr-keep-scratch"));
  fs::create_directories(dir);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path in = dir / "in.exr", out = dir / "out.exr";
    WriteFixture(in, c);
    host::ShadeFileOptions options;
    // Without this the filter would keep the default of the options and the expected colours below
    // would not hold.
    for (int k = 0; k < 3; ++k) options.shading.filter[k] = kFilter[k];
    options.shading.threads = c.threads;
    options.band_rows = c.band_rows;
    const host::ShadeFileResult r =
        host::ShadeFile(Multiply, in.u8string(), out.u8string(), options);
    ASSERT_EQ("", r.error);

    // InputFile gives tiled files as lines too, so the same reading code serves every case.
    Imf::InputFile before(in.string().c_str());
    Imf::InputFile after(out.string().c_str());
    const Imf::Header &a = before.header(), &b = after.header();
    EXPECT_EQ(a.dataWindow(), b.dataWindow());
    EXPECT_EQ(a.displayWindow(), b.displayWindow());
    EXPECT_EQ(a.pixelAspectRatio(), b.pixelAspectRatio());
    EXPECT_EQ(a.lineOrder(), b.lineOrder());
    EXPECT_EQ(a.compression(), b.compression());
    ASSERT_EQ(a.hasTileDescription(), b.hasTileDescription());
    if (a.hasTileDescription()) {
      EXPECT_EQ(a.tileDescription(), b.tileDescription());
    }
    // Whole maps are compared, so an attribute that was lost, changed or added by the host fails
    // the test. The channel list is among them, with each channel's type, sampling and flag.
    std::map<std::string, std::string> attributes_a, attributes_b;
    for (auto i = a.begin(); i != a.end(); ++i) {
      attributes_a[i.name()] = ValueOf(i.attribute());
    }
    for (auto i = b.begin(); i != b.end(); ++i) {
      attributes_b[i.name()] = ValueOf(i.attribute());
    }
    EXPECT_EQ(attributes_a, attributes_b);

    // Each side is laid out from its own file's channel list, so a channel that was dropped or
    // changed in type shows as a difference in the planes.
    Planes from, to;
    Lay(a.channels(), &from);
    Lay(b.channels(), &to);
    before.setFrameBuffer(from.frame);
    // Both line numbers are included.
    before.readPixels(kData.min.y, kData.max.y);
    after.setFrameBuffer(to.frame);
    after.readPixels(kData.min.y, kData.max.y);
    ASSERT_EQ(from.bytes.size(), to.bytes.size());
    for (const auto &[name, plane] : from.bytes) {
      SCOPED_TRACE(name);
      // A name the output lacks would get a new, empty plane here, which the size check that
      // follows catches.
      const std::vector<unsigned char> &shaded = to.bytes[name];
      ASSERT_EQ(plane.size(), shaded.size());
      // The index of the filter's factor, or -1 for a channel that is not colour.
      const int k = name == "R" ? 0 : name == "G" ? 1 : name == "B" ? 2 : -1;
      if (name == "A") {
        // The module's alpha, 1 by default, as --help says.
        for (size_t i = 0; i < shaded.size(); i += 2) {
          half h;
          std::memcpy(&h, shaded.data() + i, 2);
          ASSERT_EQ(1.0f, static_cast<float>(h)) << i;
        }
      } else if (k >= 0) {
        for (size_t i = 0; i < plane.size(); i += 2) {
          half h, got;
          std::memcpy(&h, plane.data() + i, 2);
          std::memcpy(&got, shaded.data() + i, 2);
          // The product is worked out in float and rounded to half once, at the end. For 65504 in
          // G, times 2, that gives infinity.
          const half want(static_cast<float>(h) * kFilter[k]);
          // A NaN has to stay a NaN, but its payload is free to change in the multiplication.
          if (want.isNan()) {
            ASSERT_TRUE(got.isNan()) << i;
          } else {
            // Bits, because B's factor of -1 turns 0 into -0 and == would accept either.
            ASSERT_EQ(want.bits(), got.bits()) << i;
          }
        }
      } else {
        // Depth, normals, id and C are compared byte by byte, NaN payloads included.
        EXPECT_TRUE(plane == shaded);
      }
    }
  }
  // Both input files are local to the loop's body, so they are closed by now.
  fs::remove_all(dir);
}

// --compression and --data-type take the place of what the input had: the
// channels passed through are converted, by value, and nothing else moves.
TEST(ExrKeep, TheCompressionAndTypeAskedForTakeTheInputsPlace) {
  // A folder of its own keeps this test's in.exr and out.exr apart from those of the tests around
  // it, should they run at the same time.
  const fs::path dir = fs::u8path(BuildFile("exr-keep-scratch-2"));
  fs::create_directories(dir);
  const fs::path in = dir / "in.exr", out = dir / "out.exr";
  // One input serves all the cases, and only the options change. It has lines, not tiles, so the
  // subsampled channel C is in it.
  WriteFixture(in, {"piz", Imf::PIZ_COMPRESSION, Imf::INCREASING_Y, 2, 0});
  const struct {
    const char *compression;
    bool float_type;
    // An empty compression in the options means the input's is kept, so the second case expects
    // PIZ.
    Imf::Compression want;
  } cases[] = {{"zip", false, Imf::ZIP_COMPRESSION},
               {"", true, Imf::PIZ_COMPRESSION},
               {"none", true, Imf::NO_COMPRESSION}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.compression) + (c.float_type ? ", float" : ""));
    host::ShadeFileOptions options;
    options.shading.threads = 3;
    options.compression = c.compression;
    // The type below is set in every case, but it counts only when this flag is true. The first
    // case therefore expects each channel to keep its own type.
    options.has_data_type = c.float_type;
    options.data_type = host::SampleType::kFloat;
    ASSERT_EQ("",
              host::ShadeFile(Multiply, in.u8string(), out.u8string(), options)
                  .error);
    Imf::InputFile before(in.string().c_str());
    Imf::InputFile after(out.string().c_str());
    EXPECT_EQ(c.want, after.header().compression());
    EXPECT_EQ(before.header().dataWindow(), after.header().dataWindow());
    for (auto i = after.header().channels().begin();
         i != after.header().channels().end(); ++i) {
      // Looks each output channel up in the input, so one that the host made up is found as well.
      const Imf::Channel *was =
          before.header().channels().findChannel(i.name());
      ASSERT_NE(nullptr, was) << i.name();
      // When float is asked for, every channel changes type, the integer id included.
      EXPECT_EQ(c.float_type ? Imf::FLOAT : was->type, i.channel().type)
          << i.name();
      EXPECT_EQ(was->xSampling, i.channel().xSampling) << i.name();
    }
    // Depth and a normal, as floats from both files.
    for (const char *name : {"Z", "N.x"}) {
      // 64 x 160 is the size of kData. Both channels have sampling 1, so they hold one sample for
      // each pixel.
      std::vector<float> a(size_t{64} * 160), b(size_t{64} * 160);
      Imf::FrameBuffer fa, fb;
      // Make works out the base pointer from the window's origin, which Lay does by hand. Asking
      // for FLOAT lets the library convert a half as it reads, and so the same samples can be
      // compared whether the file stores them as half or float.
      fa.insert(name, Imf::Slice::Make(Imf::FLOAT, a.data(), kData));
      fb.insert(name, Imf::Slice::Make(Imf::FLOAT, b.data(), kData));
      // Only the one channel is in the frame buffer, and the library skips the rest of the file's
      // channels.
      before.setFrameBuffer(fa);
      before.readPixels(kData.min.y, kData.max.y);
      after.setFrameBuffer(fb);
      after.readPixels(kData.min.y, kData.max.y);
      // Compares bits, so that a NaN matches itself.
      EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float)))
          << name;
    }
  }
  fs::remove_all(dir);
}

// A multi-part file comes back with every part: each part's colour shaded,
// whether its channels are named R or after the part (diffuse.R), and a
// part with no colour passed through whole.
TEST(ExrKeep, EveryPartComesBackEachShadedByItsOwnColour) {
  // The parts cover three cases: plain colour with alpha, no colour at all, and colour named after
  // the part beside a channel that is none. Each has its own compression, so settings taken from
  // the wrong part show up.
  const fs::path dir = fs::u8path(BuildFile("exr-keep-scratch-3"));
  fs::create_directories(dir);
  const fs::path in = dir / "in.exr", out = dir / "out.exr";
  const struct {
    const char *name;
    std::vector<std::string> channels;
    Imf::Compression compression;
  } parts[] = {{"beauty", {"R", "G", "B", "A"}, Imf::PIZ_COMPRESSION},
               {"depth", {"Z"}, Imf::ZIP_COMPRESSION},
               {"diffuse",
                {"diffuse.R", "diffuse.G", "diffuse.B", "Ci"},
                Imf::RLE_COMPRESSION}};
  const Imath::Box2i window(Imath::V2i(0, 0), Imath::V2i(31, 99));
  const size_t pixels = size_t{32} * 100;
  std::vector<Imf::Header> headers;
  for (const auto &p : parts) {
    Imf::Header h(window, window, 1.0f, Imath::V2f(0, 0), 1.0f,
                  Imf::INCREASING_Y, p.compression);
    // A file of several parts needs a name, different in each part, and a type in every header.
    h.setName(p.name);
    h.setType(Imf::SCANLINEIMAGE);
    for (const std::string &c : p.channels) {
      h.channels().insert(c, Imf::Channel(Imf::HALF));
    }
    // The value holds the part's name, so attributes swapped between parts are noticed.
    h.insert("pass", Imf::StringAttribute(std::string(p.name) + " pass"));
    headers.push_back(h);
  }
  // Channel c of part k: distinct halves, specials among them.
  auto sample = [](size_t k, size_t c, size_t i) {
    // No part has more than eight channels, so k * 8 + c is a different number for each channel of
    // the file: part 2, channel 1 gives 17. The cast keeps the low 16 bits. The same call works
    // out the expected samples when the result is checked.
    return static_cast<uint16_t>(SampleBits(static_cast<int>(k * 8 + c),
                                            static_cast<int>(i % 32),
                                            static_cast<int>(i / 32)));
  };
  {
    // The file lives in a block of its own, so it is finished and closed before ShadeFile opens
    // it.
    Imf::MultiPartOutputFile file(in.string().c_str(), headers.data(),
                                  static_cast<int>(headers.size()));
    for (size_t k = 0; k < headers.size(); ++k) {
      std::vector<std::vector<uint16_t>> planes;
      Imf::FrameBuffer frame;
      for (size_t c = 0; c < parts[k].channels.size(); ++c) {
        // Growing the outer vector moves the inner ones without moving their samples, so the
        // pointers already given to the frame buffer stay good.
        planes.emplace_back(pixels);
        for (size_t i = 0; i < pixels; ++i) planes[c][i] = sample(k, c, i);
        frame.insert(
            parts[k].channels[c],
            Imf::Slice(Imf::HALF, reinterpret_cast<char *>(planes[c].data()), 2,
                       64));
      }
      Imf::OutputPart part(file, static_cast<int>(k));
      part.setFrameBuffer(frame);
      // All the lines of the window, 0 to 99. The row stride of 64 bytes above is 32 pixels of 2
      // bytes, and since this window starts at (0, 0) the base needs no shift.
      part.writePixels(100);
    }
  }
  host::ShadeFileOptions options;
  for (int k = 0; k < 3; ++k) options.shading.filter[k] = kFilter[k];
  options.shading.threads = 3;
  const host::ShadeFileResult r =
      host::ShadeFile(Multiply, in.u8string(), out.u8string(), options);
  ASSERT_EQ("", r.error);
  EXPECT_EQ(3, r.parts);

  // Closed before the folder goes: Windows keeps an open file's folder.
  auto file_holder =
      std::make_unique<Imf::MultiPartInputFile>(out.string().c_str());
  Imf::MultiPartInputFile &file = *file_holder;
  ASSERT_EQ(3, file.parts());
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(parts[k].name);
    const Imf::Header &h = file.header(k);
    EXPECT_EQ(parts[k].name, h.name());
    EXPECT_EQ(parts[k].compression, h.compression());
    // Checked first because typedAttribute throws if the attribute is missing.
    ASSERT_NE(nullptr, h.findTypedAttribute<Imf::StringAttribute>("pass"));
    EXPECT_EQ(std::string(parts[k].name) + " pass",
              h.typedAttribute<Imf::StringAttribute>("pass").value());
    Imf::InputPart part(file, k);
    std::vector<std::vector<uint16_t>> planes;
    Imf::FrameBuffer frame;
    for (size_t c = 0; c < parts[k].channels.size(); ++c) {
      planes.emplace_back(pixels);
      frame.insert(
          parts[k].channels[c],
          Imf::Slice(Imf::HALF, reinterpret_cast<char *>(planes[c].data()), 2,
                     64));
    }
    part.setFrameBuffer(frame);
    part.readPixels(0, 99);
    for (size_t c = 0; c < parts[k].channels.size(); ++c) {
      const std::string &name = parts[k].channels[c];
      // What remains is R, G and B, with or without the part's name in front. A is set by the
      // module, while Z and Ci must come through with the same bits.
      const bool colour = name != "Z" && name != "Ci" && name != "A";
      for (size_t i = 0; i < pixels; ++i) {
        const uint16_t bits = sample(static_cast<size_t>(k), c, i);
        half was, got;
        was.setBits(bits);
        got.setBits(planes[c][i]);
        if (!colour) {
          if (name == "A") {
            ASSERT_EQ(1.0f, static_cast<float>(got)) << name << " " << i;
          } else {
            ASSERT_EQ(bits, got.bits()) << name << " " << i;
          }
          continue;
        }
        // The channel's index also picks the factor, which works only as long as each part with
        // colour lists its red, green and blue first, in that order.
        const half want(static_cast<float>(was) * kFilter[c]);
        if (want.isNan()) {
          // As above, a NaN's payload is not compared in the shaded channels, though it is in Z
          // and Ci.
          ASSERT_TRUE(got.isNan()) << name << " " << i;
        } else {
          ASSERT_EQ(want.bits(), got.bits()) << name << " " << i;
        }
      }
    }
  }
  file_holder.reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace mirel::test
