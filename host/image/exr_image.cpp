#include "exr_image.h"

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputFile.h>
#include <ImfInputPart.h>
#include <ImfMultiPartInputFile.h>
#include <ImfMultiPartOutputFile.h>
#include <ImfOpaqueAttribute.h>
#include <ImfOutputFile.h>
#include <ImfOutputPart.h>
#include <ImfPartType.h>
#include <ImfStandardAttributes.h>
#include <ImfStdIO.h>
#include <ImfThreading.h>
#include <ImfTiledOutputFile.h>
#include <ImfTiledOutputPart.h>
#include <ImfVersion.h>
#include <half.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "image_codecs.h"

namespace mirel::host {
namespace {

constexpr unsigned char kMagic[4] = {0x76, 0x2f, 0x31, 0x01};

// Bits of the version field.
constexpr uint32_t kLongNames = 0x400;
constexpr uint32_t kDeep = 0x800;
constexpr uint32_t kMultiPart = 0x1000;

uint32_t Le32(const unsigned char *p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
         uint32_t{p[3]} << 24;
}

int32_t LeInt(const unsigned char *p) {
  const uint32_t u = Le32(p);
  int32_t v;
  std::memcpy(&v, &u, sizeof v);
  return v;
}

std::string TooLarge(const char *what, int64_t w, int64_t h,
                     size_t max_pixels) {
  return std::string(what) + " of " + std::to_string(w) + " x " +
         std::to_string(h) + " pixels is more than the " +
         std::to_string(max_pixels) + " pixels accepted";
}

// Whether an attribute's value is exactly as long as its stated size. The
// library reads a value of a type it knows by its own layout, whatever the
// size says, so a value that is not would have it read the next attribute
// from elsewhere than this walk does (and take a wild size from there); and
// it allocates a vector's or a preview's parts by the lengths they state.
bool ValueFits(const std::string &type, const unsigned char *value,
               size_t length, size_t max_name) {
  static const struct {
    const char *type;
    size_t size;
  } kFixed[] = {{"box2i", 16},      {"box2f", 16},
                {"compression", 1}, {"chromaticities", 32},
                {"double", 8},      {"envmap", 1},
                {"float", 4},       {"int", 4},
                {"keycode", 28},    {"lineOrder", 1},
                {"m33f", 36},       {"m33d", 72},
                {"m44f", 64},       {"m44d", 128},
                {"rational", 8},    {"tiledesc", 9},
                {"timecode", 8},    {"v2i", 8},
                {"v2f", 8},         {"v2d", 16},
                {"v3i", 12},        {"v3f", 12},
                {"v3d", 24},        {"deepImageState", 1}};
  for (const auto &f : kFixed) {
    if (type == f.type) return length == f.size;
  }
  if (type == "chlist") {
    // Entries of a name, then 16 bytes; an empty name ends the list.
    size_t at = 0;
    for (;;) {
      const size_t start = at;
      while (at < length && value[at] != 0 && at - start < max_name) ++at;
      if (at >= length || value[at] != 0) return false;
      if (at++ == start) return at == length;
      if (length - at < 16) return false;
      at += 16;
    }
  }
  if (type == "stringvector") {
    size_t at = 0;
    while (at < length) {
      if (length - at < 4) return false;
      const int32_t n = LeInt(value + at);
      at += 4;
      if (n < 0 || static_cast<size_t>(n) > length - at) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  if (type == "preview") {
    if (length < 8) return false;
    const uint64_t w = Le32(value), h = Le32(value + 4);
    return w * h * 4 == length - 8;
  }
  // Strings, float vectors and types it does not know it reads by the size.
  return true;
}

constexpr char kTruncated[] = "truncated or corrupt OpenEXR header";

// What a header may make the library reserve before a byte of pixels is
// read, whatever size of image the caller accepts: a chunk (lines or a
// tile of every channel) is decoded into buffers of its whole size, and
// each part's offset table is allocated as its header says.
constexpr uint64_t kMaxChunkBytes = uint64_t{4} * kMaxImagePixels;
// The most the library's chunk buffers may take for a file being written:
// fewer threads are given to a file with larger chunks. Each thread has two
// chunks in flight, each held as pixels, compressed, and in its
// compressor's own buffer (as measured: about six chunks a thread).
constexpr uint64_t kChunkBuffersBytes = uint64_t{96} << 20;
constexpr uint64_t kBuffersPerThread = 6;
// A file being read is given a quarter of that: inflating is the lesser
// part of the work beside compressing the output. One read on the calling
// thread has one chunk in flight.
constexpr uint64_t kReadBuffersBytes = kChunkBuffersBytes / 4;
constexpr uint64_t kBuffersPerReader = 3;

// The lines of a chunk of each of the library's compressions, by its
// number; 256 (DWAB's, the most) for a number it does not know.
uint64_t ChunkLines(unsigned compression) {
  static const uint64_t kLines[] = {1, 1, 1, 16, 32, 16, 32, 32, 32, 256};
  return compression < std::size(kLines) ? kLines[compression] : 256;
}

// The threads a file whose chunks are `chunk_bytes` is given, of `asked`:
// as many as keep `buffers` chunks a thread within `budget`, and one at
// least.
unsigned FileThreads(uint64_t chunk_bytes, unsigned asked, uint64_t budget,
                     uint64_t buffers = kBuffersPerThread) {
  const uint64_t per_thread = buffers * std::max<uint64_t>(chunk_bytes, 1);
  return static_cast<unsigned>(
      std::min<uint64_t>(asked, std::max<uint64_t>(1, budget / per_thread)));
}

// The library's files run their chunks on its one pool of threads: it is
// grown to the most any file is given, and never shrunk under a file that
// may be using it. A file's own count bounds how many of them it keeps busy.
void GrowPool(unsigned threads) {
  static std::mutex mutex;
  const std::lock_guard<std::mutex> lock(mutex);
  if (Imf::globalThreadCount() < static_cast<int>(threads)) {
    Imf::setGlobalThreadCount(static_cast<int>(threads));
  }
}

// a * b, or UINT64_MAX where that does not fit.
uint64_t Times(uint64_t a, uint64_t b) {
  return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b;
}

uint64_t Ceil(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

struct HeaderFacts {
  uint64_t chunk_bytes = 0;  // the largest chunk of any part, decoded
  int parts = 1;
};

// Walks every part's header before the library reads it, since the library
// allocates for the sizes a header states before it finds the pixels are
// not there: a few crafted bytes could otherwise ask for gigabytes. The
// data window is held to `max_pixels`, the caller's policy; what it makes
// the library reserve is held to the budgets above, always. `data` is the
// file's first `size` bytes of `file_size`: kTruncated when the headers go
// on past them.
std::string CheckHeaders(const unsigned char *data, size_t size,
                         uint64_t file_size, size_t max_pixels,
                         HeaderFacts *facts) {
  if (size < 8) return kTruncated;
  const uint32_t flags = Le32(data + 4) & ~uint32_t{0xff};
  if ((flags & kDeep) != 0) return "deep data, which is not supported";
  const bool multi_part = (flags & kMultiPart) != 0;
  const size_t max_name = (flags & kLongNames) != 0 ? 255 : 31;
  size_t at = 8;
  auto name = [&](std::string *out) {
    const size_t start = at;
    while (at < size && data[at] != 0 && at - start < max_name) ++at;
    if (at >= size || data[at] != 0) return false;
    out->assign(reinterpret_cast<const char *>(data) + start, at - start);
    ++at;
    return true;
  };
  // Every part's offset table is in the file, 8 bytes a chunk.
  uint64_t chunks_in_file = 0;
  for (int part = 0;; ++part) {
    if (at >= size) return kTruncated;
    if (data[at] == 0) {
      // An empty header ends a multi-part file's list of them.
      if (!multi_part || part == 0) return kTruncated;
      facts->parts = part;
      return {};
    }
    uint64_t width = 0, height = 0, tile_w = 0, tile_h = 0;
    uint64_t pixel_bytes = 0;    // of every channel, as stored
    uint64_t chunk_lines = 256;  // the most any compression takes at once
    int64_t stated_chunks = -1;
    while (at < size && data[at] != 0) {
      std::string attribute, type;
      if (!name(&attribute) || !name(&type) || size - at < 4) {
        return kTruncated;
      }
      const int32_t length = LeInt(data + at);
      at += 4;
      if (length < 0 || static_cast<size_t>(length) > size - at) {
        return kTruncated;
      }
      const unsigned char *value = data + at;
      at += static_cast<size_t>(length);
      if (!ValueFits(type, value, static_cast<size_t>(length), max_name)) {
        std::string why = "corrupt OpenEXR header (attribute ";
        why += attribute;
        why += " of type ";
        why += type;
        why += " is not the size it states)";
        return why;
      }
      if (attribute == "dataWindow" && type == "box2i" && length == 16) {
        const int64_t w = int64_t{LeInt(value + 8)} - LeInt(value) + 1;
        const int64_t h = int64_t{LeInt(value + 12)} - LeInt(value + 4) + 1;
        if (w <= 0 || h <= 0) return "an empty data window";
        // Each is below 2^32, so the product fits.
        if (static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > max_pixels) {
          return TooLarge("a data window", w, h, max_pixels);
        }
        width = static_cast<uint64_t>(w);
        height = static_cast<uint64_t>(h);
      } else if (attribute == "tiles" && type == "tiledesc" && length == 9) {
        tile_w = Le32(value);
        tile_h = Le32(value + 4);
        if (tile_w == 0 || tile_h == 0) return "a tile of no pixels";
      } else if (attribute == "channels" && type == "chlist") {
        for (size_t c = 0; value[c] != 0;) {
          while (value[c] != 0) ++c;
          const int32_t kind = LeInt(value + c + 1);
          const int32_t x_sampling = LeInt(value + c + 9);
          pixel_bytes += (kind == 1 ? 2 : 4) /
                         static_cast<uint64_t>(x_sampling > 1 ? x_sampling : 1);
          c += 17;
        }
      } else if (attribute == "compression" && type == "compression") {
        chunk_lines = ChunkLines(value[0]);
      } else if (attribute == "chunkCount" && type == "int" && length == 4) {
        stated_chunks = LeInt(value);
        if (stated_chunks < 0) {
          return "a chunk count of " + std::to_string(stated_chunks);
        }
      } else if (attribute == "type" && type == "string" &&
                 std::string(reinterpret_cast<const char *>(value),
                             static_cast<size_t>(length))
                         .rfind("deep", 0) == 0) {
        return "deep data, which is not supported";
      }
    }
    // The library decodes a chunk (lines or a tile of every channel) into a
    // buffer of its whole size, as the compression or the tile description
    // states it, whatever the image's own height.
    const uint64_t chunk_bytes =
        tile_w != 0
            ? Times(Times(tile_w, tile_h), std::max<uint64_t>(pixel_bytes, 1))
            : Times(width * chunk_lines, pixel_bytes);
    if (chunk_bytes > kMaxChunkBytes) {
      return "blocks of " + std::to_string(chunk_bytes) +
             " bytes, more than the " + std::to_string(kMaxChunkBytes) +
             " accepted";
    }
    facts->chunk_bytes = std::max(facts->chunk_bytes, chunk_bytes);
    // The chunks of the full-resolution level, at least; a multi-part
    // file's header states them all.
    const uint64_t chunks =
        stated_chunks >= 0 ? static_cast<uint64_t>(stated_chunks)
        : tile_w != 0      ? Times(Ceil(width, tile_w), Ceil(height, tile_h))
                           : Ceil(height, chunk_lines);
    chunks_in_file += std::min(chunks, UINT64_MAX / 16);
    if (chunks_in_file > file_size / 8) {
      return "a table of " + std::to_string(chunks) +
             " blocks of pixels, more than the file holds";
    }
    if (at >= size) return kTruncated;
    ++at;  // the header's closing zero
    if (!multi_part) return {};
  }
}

// The headers, read from the front of the file and checked: a prefix of it,
// grown while the headers go on past it (they end before the offset table,
// so never past the file).
// Returns an error naming the file, empty when they pass.
std::string CheckFileHeaders(ByteSource *source, const std::string &name,
                             size_t max_pixels, HeaderFacts *facts) {
  const uint64_t file_size = source->size();
  std::vector<unsigned char> prefix;
  size_t want = 1 << 16;
  for (;;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(want, file_size));
    prefix.resize(n);
    std::string error;
    const size_t got = source->ReadAt(0, prefix.data(), n, &error);
    if (!error.empty()) return error;  // the source's, which names the file
    *facts = HeaderFacts();
    const std::string problem =
        CheckHeaders(prefix.data(), got, file_size, max_pixels, facts);
    if (problem != kTruncated || got < n || n == file_size) {
      if (problem.empty()) return {};
      std::string named = name;
      named += ": ";
      named += problem;
      return named;
    }
    want = n * 2;
  }
}

// The file through its ByteSource, as the library's input: buffered, since
// the library reads its headers and offset tables a few bytes at a time.
// The library reads from one thread at a time.
class SourceInput : public Imf::IStream {
 public:
  SourceInput(ByteSource *source, const std::string &name)
      : Imf::IStream(name.c_str()), reader_(source) {}

  bool read(char c[], int n) override {
    const uint64_t size = reader_.size();
    const uint64_t at = reader_.position();
    if (n < 0 || at > size || static_cast<uint64_t>(n) > size - at) {
      throw std::runtime_error("the file ends early");
    }
    if (reader_.Read(c, static_cast<size_t>(n)) != static_cast<size_t>(n)) {
      throw std::runtime_error(reader_.error().empty() ? "the file ends early"
                                                       : reader_.error());
    }
    return reader_.position() < size;
  }
  uint64_t tellg() override { return reader_.position(); }
  void seekg(uint64_t pos) override { reader_.Seek(pos); }

 private:
  SequentialReader reader_;
};

// The sink as the library's output; it seeks back to write the offset
// table last. The first error is kept: the library's destructor, which
// writes that table, swallows what it throws.
class SinkOutput : public Imf::OStream {
 public:
  explicit SinkOutput(ByteSink *sink) : Imf::OStream("sink"), sink_(sink) {}

  void write(const char c[], int n) override {
    Check(sink_->Write(c, static_cast<size_t>(n)));
  }
  uint64_t tellp() override { return sink_->position(); }
  void seekp(uint64_t pos) override { Check(sink_->Seek(pos)); }
  const std::string &error() const { return error_; }

 private:
  void Check(const std::string &error) {
    if (error.empty()) return;
    if (error_.empty()) error_ = error;
    throw std::runtime_error(error);
  }

  ByteSink *sink_;
  std::string error_;
};

// The library decompresses or compresses the chunks of one readPixels or
// writePixels call on its threads, a chunk each, and returns when the last
// is done: rows go to it in runs of two chunks a thread, or one, so that
// no thread waits out a round of its own (32 rows covers a chunk of every
// compression but DWAB's), in at most this many bytes.
constexpr size_t kRunBytes = size_t{16} << 20;

int RunRows(size_t row_bytes, int rows_left, unsigned threads,
            size_t chunk_lines = 32) {
  const size_t round = chunk_lines * std::max(1u, threads);
  const size_t fit =
      std::max<size_t>(chunk_lines, kRunBytes / std::max<size_t>(row_bytes, 1));
  const size_t rows = fit >= 2 * round ? 2 * round
                      : fit >= round   ? round
                                       : fit / chunk_lines * chunk_lines;
  return static_cast<int>(std::min(rows, static_cast<size_t>(rows_left)));
}

std::string Unreadable(const std::string &name, const char *what) {
  return name + ": not a readable OpenEXR file" +
         (what != nullptr ? std::string(" (") + what + ")" : std::string());
}

// The library's compressions by the names --compression takes.
const struct {
  Imf::Compression compression;
  const char *name;
} kCompressions[] = {
    {Imf::NO_COMPRESSION, "none"},   {Imf::RLE_COMPRESSION, "rle"},
    {Imf::ZIPS_COMPRESSION, "zips"}, {Imf::ZIP_COMPRESSION, "zip"},
    {Imf::PIZ_COMPRESSION, "piz"},   {Imf::PXR24_COMPRESSION, "pxr24"},
    {Imf::B44_COMPRESSION, "b44"},   {Imf::B44A_COMPRESSION, "b44a"},
    {Imf::DWAA_COMPRESSION, "dwaa"}, {Imf::DWAB_COMPRESSION, "dwab"}};

std::string CompressionName(Imf::Compression compression) {
  for (const auto &c : kCompressions) {
    if (c.compression == compression) return c.name;
  }
  return {};
}

bool CompressionNamed(const std::string &name, Imf::Compression *out) {
  for (const auto &c : kCompressions) {
    if (name == c.name) {
      *out = c.compression;
      return true;
    }
  }
  return false;
}

SampleType SampleTypeOf(Imf::PixelType type) {
  switch (type) {
    case Imf::UINT: return SampleType::kUint32;
    case Imf::HALF: return SampleType::kHalf;
    default: return SampleType::kFloat;
  }
}

// OpenEXR has no 8- or 16-bit integers: those become half.
Imf::PixelType PixelTypeOf(SampleType type) {
  switch (type) {
    case SampleType::kUint32: return Imf::UINT;
    case SampleType::kFloat: return Imf::FLOAT;
    default: return Imf::HALF;
  }
}

Box2i BoxOf(const Imath::Box2i &b) {
  return {b.min.x, b.min.y, b.max.x, b.max.y};
}

Imath::Box2i ImathBox(const Box2i &b) {
  return Imath::Box2i(Imath::V2i(b.min_x, b.min_y),
                      Imath::V2i(b.max_x, b.max_y));
}

// Attributes the description holds as fields of its own, or that the
// library writes by itself.
bool Structural(const std::string &name) {
  static const char *const kNames[] = {
      "channels",  "compression",      "dataWindow", "displayWindow",
      "lineOrder", "pixelAspectRatio", "tiles",      "type",
      "name",      "chunkCount",       "version"};
  for (const char *n : kNames) {
    if (name == n) return true;
  }
  return false;
}

std::vector<unsigned char> ValueBytes(const Imf::Attribute &attribute) {
  Imf::StdOSStream out;
  attribute.writeValueTo(out, Imf::EXR_VERSION);
  const std::string bytes = out.str();
  return {bytes.begin(), bytes.end()};
}

// An attribute of the description as the library's, whatever its type: one
// the library does not know goes through as its bytes.
std::unique_ptr<Imf::Attribute> LibraryAttribute(const Attribute &a) {
  std::unique_ptr<Imf::Attribute> made(
      Imf::Attribute::knownType(a.type.c_str())
          ? Imf::Attribute::newAttribute(a.type.c_str())
          : new Imf::OpaqueAttribute(a.type.c_str()));
  Imf::StdISStream in;
  in.str(std::string(a.value.begin(), a.value.end()));
  made->readValueFrom(in, static_cast<int>(a.value.size()), Imf::EXR_VERSION);
  return made;
}

ImageDescription Describe(const Imf::Header &header) {
  ImageDescription desc;
  desc.format = "openexr";
  if (header.hasName()) desc.part_name = header.name();
  desc.data_window = BoxOf(header.dataWindow());
  desc.display_window = BoxOf(header.displayWindow());
  desc.pixel_aspect = header.pixelAspectRatio();
  desc.line_order =
      header.lineOrder() == Imf::DECREASING_Y ? LineOrder::kDecreasingY
      : header.lineOrder() == Imf::RANDOM_Y   ? LineOrder::kRandomY
                                              : LineOrder::kIncreasingY;
  desc.compression = CompressionName(header.compression());
  if (header.hasTileDescription()) {
    const Imf::TileDescription &tiles = header.tileDescription();
    desc.tile_width = static_cast<int>(tiles.xSize);
    desc.tile_height = static_cast<int>(tiles.ySize);
    desc.levels =
        tiles.mode == Imf::MIPMAP_LEVELS   ? ImageDescription::Levels::kMipmap
        : tiles.mode == Imf::RIPMAP_LEVELS ? ImageDescription::Levels::kRipmap
                                           : ImageDescription::Levels::kOne;
  }
  for (auto c = header.channels().begin(); c != header.channels().end(); ++c) {
    ChannelDescription channel;
    channel.name = c.name();
    channel.type = SampleTypeOf(c.channel().type);
    channel.x_sampling = c.channel().xSampling;
    channel.y_sampling = c.channel().ySampling;
    channel.perceptually_linear = c.channel().pLinear;
    desc.channels.push_back(std::move(channel));
  }
  for (auto a = header.begin(); a != header.end(); ++a) {
    if (Structural(a.name())) continue;
    desc.attributes.push_back(
        {a.name(), a.attribute().typeName(), ValueBytes(a.attribute())});
  }
  return desc;
}

// A slice over `plane`, the samples of data-window rows [y, y + rows) of
// `channel`: the library addresses sample (x, y) at base + (x / xs) *
// xStride + (y / ys) * yStride, so the base stands before the plane by the
// first sample's place. (Slice::Make rounds that place down.)
Imf::Slice PlaneSlice(const ChannelDescription &channel, Imf::PixelType type,
                      const Box2i &window, int y, char *plane,
                      size_t row_bytes) {
  auto ceil_div = [](int64_t a, int64_t b) {
    return a >= 0 ? (a + b - 1) / b : -(-a / b);
  };
  const size_t sample = SampleBytes(SampleTypeOf(type));
  const int64_t first_x = ceil_div(window.min_x, channel.x_sampling);
  const int64_t first_y =
      ceil_div(int64_t{window.min_y} + y, channel.y_sampling);
  const intptr_t base =
      reinterpret_cast<intptr_t>(plane) -
      static_cast<intptr_t>(first_x) * static_cast<intptr_t>(sample) -
      static_cast<intptr_t>(first_y) * static_cast<intptr_t>(row_bytes);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the library's own addressing
  return Imf::Slice(type, reinterpret_cast<char *>(base), sample, row_bytes,
                    channel.x_sampling, channel.y_sampling);
}

// Copies the planes of `from`, laid out for rows [from_y, ...), that rows
// [y, y + rows) have, into the planes of `to`, laid out for rows [to_y, ...).
void CopyPlanes(const ImageDescription &desc,
                const PassThroughLayout &from_layout, int from_y,
                const unsigned char *from, const PassThroughLayout &to_layout,
                int to_y, unsigned char *to, int y, int rows) {
  for (size_t p = 0; p < from_layout.planes.size(); ++p) {
    const auto &f = from_layout.planes[p];
    const auto &t = to_layout.planes[p];
    const ChannelDescription &channel =
        desc.channels[static_cast<size_t>(f.channel)];
    const Box2i &window = desc.data_window;
    const int count = SampleRows(channel, window, y, rows);
    if (count == 0) continue;
    const size_t from_row =
        static_cast<size_t>(SampleRows(channel, window, from_y, y - from_y));
    const size_t to_row =
        static_cast<size_t>(SampleRows(channel, window, to_y, y - to_y));
    std::memcpy(to + t.offset + to_row * t.row_bytes,
                from + f.offset + from_row * f.row_bytes,
                static_cast<size_t>(count) * f.row_bytes);
  }
}

// Scanline files a band of rows at a time; tiled ones read whole at Open.
// Where a band of whole chunks is not too wide, the workers read their own
// bands, each through a file of its own on the calling thread, as many at
// once as the chunks' buffers allow: no chunk waits for a whole run of
// them, and a band is decoded where it is shaded. Otherwise one thread
// reads runs of rows through readPixels, the library's threads
// decompressing their chunks. The shaded channels come as floats, every
// other channel as stored.
class ExrDecoder final : public RowDecoder {
 public:
  ExrDecoder(ByteSource *source, std::string name, unsigned threads,
             uint64_t chunk_bytes, unsigned asked)
      : source_(source),
        input_(source, name),
        name_(std::move(name)),
        threads_(threads),
        chunk_bytes_(chunk_bytes),
        asked_(asked) {}

  // Returns an error naming the file, empty when the rows can be read. The
  // library's exceptions pass: Open's caller catches them.
  std::string Open(const DecodeLimits &limits, int parts) {
    info_.parts = parts;
    part_ = limits.part;
    GrowPool(threads_);
    // A broken offset table is a file cut short, not one to guess about.
    parts_ = std::make_unique<Imf::MultiPartInputFile>(
        input_, static_cast<int>(threads_), false);
    if (limits.part < 0 || limits.part >= parts_->parts()) {
      return Say("no part " + std::to_string(limits.part + 1));
    }
    file_ = std::make_unique<Imf::InputPart>(*parts_, limits.part);
    const Imf::Header &header = file_->header();
    window_ = header.dataWindow();
    const int64_t w = int64_t{window_.max.x} - window_.min.x + 1;
    const int64_t h = int64_t{window_.max.y} - window_.min.y + 1;
    if (w <= 0 || h <= 0 ||
        static_cast<uint64_t>(w) * static_cast<uint64_t>(h) >
            limits.max_pixels) {
      return Say(TooLarge("a data window", w, h, limits.max_pixels));
    }
    info_.desc = Describe(header);
    std::string why;
    if (!FindShadedChannels(info_.desc, limits.colourless, &info_.shaded,
                            &why)) {
      return Say("an OpenEXR image with " + why);
    }
    // The part's own offsets, which a part opened from the file as a whole
    // does not check.
    if (!parts_->partComplete(limits.part) || !file_->isComplete()) {
      return Say("truncated (not every block of pixels is in the file)");
    }
    const bool alpha = info_.shaded.alpha >= 0;
    info_.width = static_cast<int>(w);
    info_.height = static_cast<int>(h);
    info_.channels = alpha ? 4 : 3;
    info_.had_alpha = alpha;
    info_.whole = header.hasTileDescription();
    if (info_.whole) {
      if (static_cast<uint64_t>(w) * static_cast<uint64_t>(h) >
          limits.max_whole_pixels) {
        return Say(TooLarge("a data window", w, h, limits.max_whole_pixels));
      }
      Load(0, info_.height);
      file_.reset();
      parts_.reset();
      return {};
    }
    chunk_lines_ = static_cast<int>(
        ChunkLines(static_cast<unsigned>(header.compression())));
    most_readers_ =
        FileThreads(chunk_bytes_, asked_, kReadBuffersBytes, kBuffersPerReader);
    // One worker is better served by a thread reading beside it.
    shared_ = most_readers_ > 1 &&
              static_cast<uint64_t>(chunk_lines_) * static_cast<uint64_t>(w) <=
                  kMostBandPixels;
    if (shared_) {
      file_.reset();
      parts_.reset();
    }
    return {};
  }

  bool concurrent() const override { return info_.whole || shared_; }
  int chunk_rows() const override { return info_.whole ? 1 : chunk_lines_; }

  std::string Read(int y, int rows, float *pixels) override {
    return ReadBand(y, rows, pixels, nullptr);
  }

  std::string ReadBand(int y, int rows, float *pixels,
                       unsigned char *pass_through) override {
    const size_t row =
        static_cast<size_t>(info_.width) * static_cast<size_t>(info_.channels);
    const PassThroughLayout band =
        PassThroughFor(info_.desc, info_.shaded, y, rows);
    if (pass_through == nullptr && !band.planes.empty()) {
      return Say("channels to pass through, but no room given for them");
    }
    Reader *reader = nullptr;
    try {
      if (shared_) {
        reader = Take();
        Decode(reader->part, y, rows, pixels, pass_through, band);
        Give(reader);
        return {};
      }
      // Rows come from a run read ahead (all of them, for a tiled file);
      // the run read when it is used up.
      for (int done = 0; done < rows;) {
        const int at = y + done;
        if (at < run_y_ || at >= run_y_ + run_rows_) {
          Load(at, RunRows(row * sizeof(float), info_.height - at, threads_));
        }
        const int n = std::min(rows - done, run_y_ + run_rows_ - at);
        std::memcpy(pixels + static_cast<size_t>(done) * row,
                    run_.data() + static_cast<size_t>(at - run_y_) * row,
                    static_cast<size_t>(n) * row * sizeof(float));
        CopyPlanes(info_.desc, run_layout_, run_y_, run_pass_.data(), band, y,
                   pass_through, at, n);
        done += n;
      }
    } catch (const std::exception &e) {
      // Iex::BaseExc, which the library throws for a corrupt file, is one.
      if (reader != nullptr) Give(reader);
      return Unreadable(name_, e.what());
    } catch (...) {
      if (reader != nullptr) Give(reader);
      return Unreadable(name_, nullptr);
    }
    return {};
  }

 private:
  // The file opened again, for one worker at a time: read on its thread.
  struct Reader {
    Reader(ByteSource *source, const std::string &name, int part)
        : input(source, name), file(input, 0, false), part(file, part) {}
    SourceInput input;
    Imf::MultiPartInputFile file;
    Imf::InputPart part;
  };

  std::string Say(const std::string &cause) const {
    return name_ + ": " + cause;
  }

  // A reader no other worker has, opened if fewer than the most are open;
  // else the first one given back.
  Reader *Take() {
    std::unique_lock<std::mutex> lock(readers_mutex_);
    readers_free_.wait(lock, [&] {
      return !idle_.empty() || readers_.size() < most_readers_;
    });
    if (!idle_.empty()) {
      Reader *reader = idle_.back();
      idle_.pop_back();
      return reader;
    }
    readers_.push_back(nullptr);
    const size_t slot = readers_.size() - 1;
    lock.unlock();
    std::unique_ptr<Reader> made;
    try {
      made = std::make_unique<Reader>(source_, name_, part_);
    } catch (...) {
      lock.lock();
      readers_.erase(readers_.begin() + static_cast<std::ptrdiff_t>(slot));
      readers_free_.notify_one();
      throw;
    }
    lock.lock();
    readers_[slot] = std::move(made);
    return readers_[slot].get();
  }

  void Give(Reader *reader) {
    const std::lock_guard<std::mutex> lock(readers_mutex_);
    idle_.push_back(reader);
    readers_free_.notify_one();
  }

  // Reads rows [y, y + rows) of the data window of `part` into `pixels`,
  // the shaded channels as floats, info_.channels a pixel, and into
  // `pass`, the others as stored, laid out as `layout`.
  void Decode(Imf::InputPart &part, int y, int rows, float *pixels,
              unsigned char *pass, const PassThroughLayout &layout) const {
    const ImageDescription &desc = info_.desc;
    const ShadedChannels &shaded = info_.shaded;
    const size_t channels = static_cast<size_t>(info_.channels);
    const size_t x_stride = sizeof(float) * channels;
    const size_t y_stride = x_stride * static_cast<size_t>(info_.width);
    char *base = reinterpret_cast<char *>(pixels);
    const Imath::V2i origin(window_.min.x, window_.min.y + y);
    Imf::FrameBuffer frame;
    auto slice = [&](size_t c, double fill) {
      return Imf::Slice::Make(Imf::FLOAT, base + sizeof(float) * c, origin,
                              info_.width, rows, x_stride, y_stride, 1, 1,
                              fill);
    };
    const size_t colours = shaded.colour[0] < 0 ? 0 : shaded.grey ? 1 : 3;
    for (size_t c = 0; c < colours; ++c) {
      frame.insert(desc.channels[static_cast<size_t>(shaded.colour[c])].name,
                   slice(c, 0.0));
    }
    if (shaded.alpha >= 0) {
      frame.insert(desc.channels[static_cast<size_t>(shaded.alpha)].name,
                   slice(3, 1.0));
    }
    for (const PassThroughLayout::Plane &plane : layout.planes) {
      const ChannelDescription &channel =
          desc.channels[static_cast<size_t>(plane.channel)];
      frame.insert(
          channel.name,
          PlaneSlice(channel, PixelTypeOf(channel.type), desc.data_window, y,
                     reinterpret_cast<char *>(pass) + plane.offset,
                     plane.row_bytes));
    }
    part.setFrameBuffer(frame);
    part.readPixels(origin.y, origin.y + rows - 1);
    if (shaded.grey) {
      const size_t count =
          static_cast<size_t>(info_.width) * static_cast<size_t>(rows);
      for (size_t i = 0; i < count; ++i) {
        float *p = pixels + i * channels;
        p[1] = p[2] = p[0];
      }
    }
  }

  // Reads rows [y, y + rows) of the data window into the run.
  void Load(int y, int rows) {
    run_.resize(static_cast<size_t>(info_.channels) *
                static_cast<size_t>(info_.width) * static_cast<size_t>(rows));
    run_layout_ = PassThroughFor(info_.desc, info_.shaded, y, rows);
    run_pass_.resize(run_layout_.bytes);
    run_y_ = y;
    run_rows_ = 0;  // until read
    Decode(*file_, y, rows, run_.data(), run_pass_.data(), run_layout_);
    run_rows_ = rows;
  }

  ByteSource *source_;
  SourceInput input_;
  std::string name_;
  unsigned threads_;
  uint64_t chunk_bytes_;
  unsigned asked_;  // the workers there may be
  int part_ = 0;
  std::unique_ptr<Imf::MultiPartInputFile> parts_;
  std::unique_ptr<Imf::InputPart> file_;
  Imath::Box2i window_;
  int chunk_lines_ = 1;
  // Rows [run_y_, run_y_ + run_rows_) read ahead: the shaded channels, and
  // the others as run_layout_ lays them out.
  std::vector<float> run_;
  std::vector<unsigned char> run_pass_;
  PassThroughLayout run_layout_;
  int run_y_ = 0;
  int run_rows_ = 0;
  // The workers' readers, when they read their own bands.
  bool shared_ = false;
  unsigned most_readers_ = 1;
  std::mutex readers_mutex_;
  std::condition_variable readers_free_;
  std::vector<std::unique_ptr<Reader>> readers_;
  std::vector<Reader *> idle_;
};

// A float sample as `type`: half as half rounds, uint32 rounded to nearest
// and held to its range (NaN 0).
void StoreSample(SampleType type, float v, unsigned char *to) {
  switch (type) {
    case SampleType::kHalf: {
      const ::half h(v);
      std::memcpy(to, &h, sizeof h);
      return;
    }
    case SampleType::kUint32: {
      const uint32_t u = !(v > 0.0f) ? 0u
                         : v >= 4294967040.0f
                             ? 4294967295u
                             : static_cast<uint32_t>(std::lround(v));
      std::memcpy(to, &u, sizeof u);
      return;
    }
    default: std::memcpy(to, &v, sizeof v); return;
  }
}

float LoadSample(SampleType type, const unsigned char *from) {
  switch (type) {
    case SampleType::kHalf: {
      ::half h;
      std::memcpy(&h, from, sizeof h);
      return static_cast<float>(h);
    }
    case SampleType::kUint32: {
      uint32_t u;
      std::memcpy(&u, from, sizeof u);
      return static_cast<float>(u);
    }
    default: {
      float f;
      std::memcpy(&f, from, sizeof f);
      return f;
    }
  }
}

// One channel of the file written: from a slot of the shaded pixels, or a
// channel of the input passed through.
struct OutputChannel {
  ChannelDescription desc;                 // as written
  int slot = -1;                           // 0 to 3: R, G, B, A shaded
  int pass_plane = -1;                     // else the input layout's plane
  SampleType stored = SampleType::kFloat;  // a passed channel's, as read
};

// What one part of the file written is: its header, and where each of its
// channels comes from.
struct PartPlan {
  Imf::Header header;
  std::vector<OutputChannel> out;
  ImageDescription in_desc;  // the input's, when it is kept
  ShadedChannels in_shaded;
  size_t width = 0;
  int height = 0;
  size_t channels = 4;  // floats a shaded pixel
  int tile_height = 0;  // tiles kept: rows of them go at once
  bool bottom_first = false;
};

// The plan for a part `width` x `height`, shaded as `channels` floats a
// pixel: the input's description where it is OpenEXR (every channel,
// window, attribute, the compression, line order and tiles), with the
// shaded channels' values; else RGB(A) float or half, ZIP. Returns an
// error, empty when the plan stands.
std::string Plan(int width, int height, int channels, bool half,
                 const RowImageInfo *in, const EncodeOptions &options,
                 PartPlan *plan) {
  plan->width = static_cast<size_t>(width);
  plan->height = height;
  plan->channels = static_cast<size_t>(channels);
  Imf::Header &header = plan->header;
  header = Imf::Header(width, height);
  header.compression() = Imf::ZIP_COMPRESSION;
  const bool keep = in != nullptr && in->desc.format == "openexr";
  if (keep) {
    plan->in_desc = in->desc;
    plan->in_shaded = in->shaded;
    const ImageDescription &desc = plan->in_desc;
    const ShadedChannels &shaded = plan->in_shaded;
    header.dataWindow() = ImathBox(desc.data_window);
    header.displayWindow() = ImathBox(desc.display_window);
    header.pixelAspectRatio() = desc.pixel_aspect;
    plan->bottom_first = desc.line_order == LineOrder::kDecreasingY;
    header.lineOrder() =
        plan->bottom_first ? Imf::DECREASING_Y
        : desc.line_order == LineOrder::kRandomY && desc.tile_height > 0
            ? Imf::RANDOM_Y
            : Imf::INCREASING_Y;
    // Tiles as the input had them; the full resolution alone, since that
    // alone is read.
    if (desc.tile_width > 0 && desc.tile_height > 0) {
      header.setTileDescription(Imf::TileDescription(
          static_cast<unsigned>(desc.tile_width),
          static_cast<unsigned>(desc.tile_height), Imf::ONE_LEVEL));
      plan->tile_height = desc.tile_height;
    }
    (void)CompressionNamed(desc.compression, &header.compression());
    for (const Attribute &a : desc.attributes) {
      header.insert(a.name, *LibraryAttribute(a));
    }
    if (const auto *level = header.findTypedAttribute<Imf::FloatAttribute>(
            "dwaCompressionLevel")) {
      header.dwaCompressionLevel() = level->value();
    }
    if (!desc.part_name.empty()) header.setName(desc.part_name);
    if (shaded.colour[0] >= 0) {
      // R, G and B (a grey Y's too) under the names the part has them by
      // (`R` or `beauty.R`), and A, in its type or the colour's.
      const ChannelDescription &first =
          desc.channels[static_cast<size_t>(shaded.colour[0])];
      const std::string prefix =
          first.name.size() > 1 ? first.name.substr(0, first.name.size() - 1)
                                : std::string();
      const char *colours[3] = {"R", "G", "B"};
      for (int c = 0; c < 3; ++c) {
        OutputChannel out;
        out.desc = desc.channels[static_cast<size_t>(shaded.colour[c])];
        out.desc.name = prefix + colours[c];
        out.slot = c;
        plan->out.push_back(out);
      }
      OutputChannel alpha;
      alpha.desc = first;
      alpha.desc.name = prefix + "A";
      if (shaded.alpha >= 0) {
        alpha.desc = desc.channels[static_cast<size_t>(shaded.alpha)];
      }
      alpha.slot = 3;
      plan->out.push_back(alpha);
    }
    const PassThroughLayout layout = PassThroughFor(desc, shaded, 0, 1);
    for (size_t p = 0; p < layout.planes.size(); ++p) {
      OutputChannel out;
      out.desc = desc.channels[static_cast<size_t>(layout.planes[p].channel)];
      out.pass_plane = static_cast<int>(p);
      out.stored = out.desc.type;
      plan->out.push_back(out);
    }
  } else {
    const char *names[4] = {"R", "G", "B", "A"};
    for (int c = 0; c < channels; ++c) {
      OutputChannel out;
      out.desc.name = names[c];
      out.desc.type = half ? SampleType::kHalf : SampleType::kFloat;
      out.slot = c;
      plan->out.push_back(out);
    }
  }
  // exr-half is half, whatever the input had, unless told otherwise.
  if (options.has_data_type || (half && keep)) {
    const SampleType type = options.has_data_type
                                ? SampleTypeOf(PixelTypeOf(options.data_type))
                                : SampleType::kHalf;
    for (OutputChannel &out : plan->out) out.desc.type = type;
  }
  if (!options.compression.empty() &&
      !CompressionNamed(options.compression, &header.compression())) {
    return "no OpenEXR compression named '" + options.compression + "'";
  }
  for (const OutputChannel &out : plan->out) {
    header.channels().insert(
        out.desc.name,
        Imf::Channel(PixelTypeOf(out.desc.type), out.desc.x_sampling,
                     out.desc.y_sampling, out.desc.perceptually_linear));
  }
  return {};
}

// The threads for writing a part, by its chunks: a tile, or the lines its
// compression takes at once.
unsigned PlanThreads(const PartPlan &plan, unsigned asked) {
  uint64_t pixel_bytes = 0;
  for (const OutputChannel &out : plan.out) {
    pixel_bytes += SampleBytes(out.desc.type);
  }
  const Imf::Header &header = plan.header;
  const uint64_t chunk_pixels =
      header.hasTileDescription()
          ? uint64_t{header.tileDescription().xSize} *
                header.tileDescription().ySize
          : ChunkLines(static_cast<unsigned>(header.compression())) *
                plan.width;
  return FileThreads(chunk_pixels * pixel_bytes, asked, kChunkBuffersBytes);
}

// The file being written, one part or several, into a sink; one that
// cannot seek gets the file whole, at Close. The first error is kept.
class ExrFile {
 public:
  ExrFile(ByteSink *sink, std::string name)
      : sink_(sink),
        name_(std::move(name)),
        memory_(&buffer_),
        output_(sink->seekable() ? sink : &memory_) {}

  // Opens the file for these parts' headers.
  void Open(const std::vector<Imf::Header> &headers, unsigned threads) {
    GrowPool(threads);
    const int t = static_cast<int>(threads);
    try {
      if (headers.size() > 1) {
        parts_ = std::make_unique<Imf::MultiPartOutputFile>(
            output_, headers.data(), static_cast<int>(headers.size()), false,
            t);
        for (size_t k = 0; k < headers.size(); ++k) {
          if (headers[k].hasTileDescription()) {
            tiled_parts_.push_back(std::make_unique<Imf::TiledOutputPart>(
                *parts_, static_cast<int>(k)));
            scanline_parts_.emplace_back();
          } else {
            scanline_parts_.push_back(std::make_unique<Imf::OutputPart>(
                *parts_, static_cast<int>(k)));
            tiled_parts_.emplace_back();
          }
        }
      } else if (headers[0].hasTileDescription()) {
        tiled_ = std::make_unique<Imf::TiledOutputFile>(output_, headers[0], t);
      } else {
        lines_ = std::make_unique<Imf::OutputFile>(output_, headers[0], t);
      }
    } catch (const std::exception &e) {
      Fail(e.what());
    }
  }

  // Rows [y, y + rows) of part `part`, from `frame`; rows of whole tiles
  // in a tiled part, `tile_height` rows each.
  void Write(size_t part, const Imf::FrameBuffer &frame, int y, int rows,
             int tile_height) {
    if (!error_.empty()) return;
    try {
      if (tile_height > 0) {
        const int first = y / tile_height;
        const int last = (y + rows - 1) / tile_height;
        if (tiled_) {
          tiled_->setFrameBuffer(frame);
          tiled_->writeTiles(0, tiled_->numXTiles() - 1, first, last);
        } else {
          Imf::TiledOutputPart &p = *tiled_parts_[part];
          p.setFrameBuffer(frame);
          p.writeTiles(0, p.numXTiles() - 1, first, last);
        }
      } else if (lines_) {
        lines_->setFrameBuffer(frame);
        lines_->writePixels(rows);
      } else {
        Imf::OutputPart &p = *scanline_parts_[part];
        p.setFrameBuffer(frame);
        p.writePixels(rows);
      }
    } catch (const std::exception &e) {
      Fail(e.what());
    }
  }

  // Writes the offset tables, and the file to a sink that cannot seek.
  std::string Close() {
    try {
      scanline_parts_.clear();
      tiled_parts_.clear();
      parts_.reset();
      lines_.reset();
      tiled_.reset();
    } catch (const std::exception &e) {
      Fail(e.what());
    }
    if (error_.empty() && !output_.error().empty()) error_ = output_.error();
    if (error_.empty() && !sink_->seekable()) {
      error_ = sink_->Write(buffer_.data(), buffer_.size());
    }
    return error_;
  }

  void Fail(const std::string &what) {
    if (!error_.empty()) return;
    // The sink's own error names the file already.
    error_ = !output_.error().empty() ? output_.error()
                                      : name_ + ": OpenEXR: " + what;
  }
  const std::string &error() const { return error_; }
  const std::string &name() const { return name_; }

 private:
  ByteSink *sink_;
  std::string name_;
  std::vector<unsigned char> buffer_;
  MemorySink memory_;
  SinkOutput output_;
  std::unique_ptr<Imf::OutputFile> lines_;
  std::unique_ptr<Imf::TiledOutputFile> tiled_;
  std::unique_ptr<Imf::MultiPartOutputFile> parts_;
  std::vector<std::unique_ptr<Imf::OutputPart>> scanline_parts_;
  std::vector<std::unique_ptr<Imf::TiledOutputPart>> tiled_parts_;
  std::string error_;
};

// One part's rows, a band at a time, gathered into runs that the library
// compresses on its threads.
class ExrRowEncoder final : public RowEncoder {
 public:
  // Writes part `part` of `file` by `plan`; the file is closed by Finish
  // when `owned`, else by its owner.
  ExrRowEncoder(PartPlan plan, ExrFile *file, size_t part, unsigned threads,
                std::unique_ptr<ExrFile> owned = nullptr)
      : plan_(std::move(plan)),
        file_(file),
        part_(part),
        threads_(threads),
        owned_(std::move(owned)) {}
  ~ExrRowEncoder() override { StopFlusher(); }
  ExrRowEncoder(const ExrRowEncoder &) = delete;
  ExrRowEncoder &operator=(const ExrRowEncoder &) = delete;

  // The shaded channels written in another type than float, each in that
  // type as a plane of the band's rows: the library takes only samples of a
  // channel's type. Float ones go from the band's pixels as they are.
  void Prepare(int, int rows, const float *pixels,
               std::vector<unsigned char> *prepared) override {
    const size_t n = plan_.width * static_cast<size_t>(rows);
    prepared->resize(PreparedBytes(rows));
    unsigned char *to = prepared->data();
    for (const OutputChannel &out : plan_.out) {
      if (out.slot < 0 || Floats(out)) continue;
      const size_t sample = SampleBytes(out.desc.type);
      for (size_t i = 0; i < n; ++i) {
        StoreSample(out.desc.type,
                    pixels[i * plan_.channels + static_cast<size_t>(out.slot)],
                    to + i * sample);
      }
      to += n * sample;
    }
  }

  std::string Write(int y, int rows, const float *pixels,
                    const std::vector<unsigned char> &prepared) override {
    return WriteBand(y, rows, pixels, nullptr, prepared);
  }

  // Rows gather into a run, handed to the flusher when full or at the last
  // row; the next run gathers while the library compresses that one. The
  // last is written before this returns.
  std::string WriteBand(int y, int rows, const float *pixels,
                        const unsigned char *pass_through,
                        const std::vector<unsigned char> &prepared) override {
    if (!error_.empty()) return error_;
    const PassThroughLayout band =
        PassThroughFor(plan_.in_desc, plan_.in_shaded, y, rows);
    if (!band.planes.empty() && pass_through == nullptr) {
      return file_->name() + ": channels to keep, but none given";
    }
    const std::vector<unsigned char> *planes = &prepared;
    std::vector<unsigned char> own;
    if (prepared.size() != PreparedBytes(rows)) {
      Prepare(y, rows, pixels, &own);  // Prepare was not called
      planes = &own;
    }
    for (int done = 0; done < rows && error_.empty();) {
      Run &run = runs_[filling_];
      if (run.rows == 0) StartRun(&run, y + done);
      const int n = std::min(rows - done, run.capacity - run.rows);
      CopyIntoRun(&run, y, rows, pixels, band, pass_through, *planes, y + done,
                  n);
      run.rows += n;
      done += n;
      const bool last = run.y + run.rows == plan_.height;
      if (run.rows == run.capacity || last) Hand(&run, last);
    }
    return error_;
  }

  std::string Finish() override {
    WaitForFlusher();
    StopFlusher();
    if (owned_) return owned_->Close();
    return error_;
  }

 private:
  // Rows [y, y + rows) of a run, of `capacity`: the band's pixels, for the
  // shaded channels written as float, and a plane for each other channel.
  struct Run {
    std::vector<float> pixels;
    std::vector<std::vector<unsigned char>> planes;
    int y = 0;
    int rows = 0;
    int capacity = 0;
  };

  // Gives `run` to the flusher once it has written the one before, and
  // goes on with the other; the last run is written before this returns.
  // The flusher's errors are taken up here, where it is idle.
  void Hand(Run *run, bool last) {
    WaitForFlusher();
    if (!error_.empty()) return;
    if (last && !flusher_.joinable()) {
      Flush(run);  // a single run: no thread for it
      error_ = file_->error();
      return;
    }
    if (!flusher_.joinable()) {
      flusher_ = std::thread([this] { FlushAll(); });
    }
    {
      const std::lock_guard<std::mutex> lock(flush_mutex_);
      pending_ = run;
    }
    flush_changed_.notify_all();
    filling_ ^= 1;
    if (last) WaitForFlusher();
  }

  void WaitForFlusher() {
    std::unique_lock<std::mutex> lock(flush_mutex_);
    flush_changed_.wait(lock, [&] { return pending_ == nullptr; });
    if (error_.empty()) error_ = file_->error();
  }

  void StopFlusher() {
    if (!flusher_.joinable()) return;
    {
      const std::lock_guard<std::mutex> lock(flush_mutex_);
      stop_ = true;
    }
    flush_changed_.notify_all();
    flusher_.join();
  }

  // On the flusher's thread: each run handed to it, written.
  void FlushAll() {
    std::unique_lock<std::mutex> lock(flush_mutex_);
    for (;;) {
      flush_changed_.wait(lock, [&] { return pending_ != nullptr || stop_; });
      if (pending_ == nullptr) return;
      Run *run = pending_;
      lock.unlock();
      Flush(run);
      lock.lock();
      pending_ = nullptr;
      flush_changed_.notify_all();
    }
  }

  // Whether `out` is a shaded channel written as float.
  static bool Floats(const OutputChannel &out) {
    return out.slot >= 0 && out.desc.type == SampleType::kFloat;
  }
  bool AnyFloats() const {
    return std::any_of(plan_.out.begin(), plan_.out.end(), Floats);
  }
  // What Prepare makes of a band of `rows`.
  size_t PreparedBytes(int rows) const {
    const size_t n = plan_.width * static_cast<size_t>(rows);
    size_t bytes = 0;
    for (const OutputChannel &out : plan_.out) {
      if (out.slot >= 0 && !Floats(out))
        bytes += n * SampleBytes(out.desc.type);
    }
    return bytes;
  }
  size_t PixelRowFloats() const { return plan_.width * plan_.channels; }

  int RowsOf(const OutputChannel &out, int y, int rows) const {
    return SampleRows(out.desc, Window(), y, rows);
  }
  Box2i Window() const {
    return plan_.in_desc.format.empty()
               ? Box2i{0, 0, static_cast<int32_t>(plan_.width) - 1,
                       plan_.height - 1}
               : plan_.in_desc.data_window;
  }
  size_t RowBytes(const OutputChannel &out) const {
    return SamplesInRow(out.desc, Window()) * SampleBytes(out.desc.type);
  }

  void StartRun(Run *run, int y) {
    const bool floats = AnyFloats();
    size_t row_bytes = floats ? PixelRowFloats() * sizeof(float) : 0;
    for (const OutputChannel &out : plan_.out) {
      if (!Floats(out)) row_bytes += RowBytes(out);
    }
    run->y = y;
    const int left = plan_.height - y;
    // The library takes a file stored bottom row first from the bottom up:
    // it is held whole, and written at the last row.
    run->capacity = plan_.bottom_first
                        ? left
                        : RunRows(row_bytes, left, threads_,
                                  ChunkLines(static_cast<unsigned>(
                                      plan_.header.compression())));
    // Whole rows of tiles, a run starting where one does.
    const int tile = plan_.tile_height;
    if (tile > 0) {
      run->capacity = std::min(left, (run->capacity + tile - 1) / tile * tile);
    }
    run->pixels.resize(
        floats ? PixelRowFloats() * static_cast<size_t>(run->capacity) : 0);
    run->planes.resize(plan_.out.size());
    for (size_t c = 0; c < plan_.out.size(); ++c) {
      const OutputChannel &out = plan_.out[c];
      run->planes[c].resize(Floats(out)
                                ? 0
                                : RowBytes(out) * static_cast<size_t>(RowsOf(
                                                      out, y, run->capacity)));
    }
  }

  // Rows [at, at + n) of the band of rows [y, y + rows) into the run.
  void CopyIntoRun(Run *run, int y, int rows, const float *pixels,
                   const PassThroughLayout &band,
                   const unsigned char *pass_through,
                   const std::vector<unsigned char> &prepared, int at, int n) {
    if (!run->pixels.empty()) {
      const size_t row = PixelRowFloats();
      std::memcpy(run->pixels.data() + static_cast<size_t>(at - run->y) * row,
                  pixels + static_cast<size_t>(at - y) * row,
                  static_cast<size_t>(n) * row * sizeof(float));
    }
    size_t shaded_offset = 0;
    for (size_t c = 0; c < plan_.out.size(); ++c) {
      const OutputChannel &out = plan_.out[c];
      if (Floats(out)) continue;
      const size_t row_bytes = RowBytes(out);
      const size_t to_row =
          static_cast<size_t>(RowsOf(out, run->y, at - run->y));
      const int count = RowsOf(out, at, n);
      unsigned char *to = run->planes[c].data() + to_row * row_bytes;
      if (out.slot >= 0) {
        const unsigned char *from = prepared.data() + shaded_offset +
                                    static_cast<size_t>(at - y) * row_bytes;
        std::memcpy(to, from, static_cast<size_t>(count) * row_bytes);
        shaded_offset += static_cast<size_t>(rows) * row_bytes;
        continue;
      }
      const PassThroughLayout::Plane &plane =
          band.planes[static_cast<size_t>(out.pass_plane)];
      const unsigned char *from =
          pass_through + plane.offset +
          static_cast<size_t>(RowsOf(out, y, at - y)) * plane.row_bytes;
      if (out.stored == out.desc.type) {
        std::memcpy(to, from, static_cast<size_t>(count) * row_bytes);
        continue;
      }
      // A type asked for (--data-type) that the channel was not stored in.
      const size_t samples =
          static_cast<size_t>(count) * SamplesInRow(out.desc, Window());
      const size_t from_size = SampleBytes(out.stored);
      const size_t to_size = SampleBytes(out.desc.type);
      for (size_t i = 0; i < samples; ++i) {
        StoreSample(out.desc.type, LoadSample(out.stored, from + i * from_size),
                    to + i * to_size);
      }
    }
  }

  // Writes the run; on the flusher's thread, or the writer's for a single
  // run. Errors stay in the file.
  void Flush(Run *run) {
    Imf::FrameBuffer frame;
    const Box2i window = Window();
    const size_t x_stride = plan_.channels * sizeof(float);
    for (size_t c = 0; c < plan_.out.size(); ++c) {
      const OutputChannel &out = plan_.out[c];
      if (Floats(out)) {
        frame.insert(
            out.desc.name,
            Imf::Slice::Make(Imf::FLOAT,
                             run->pixels.data() + static_cast<size_t>(out.slot),
                             Imath::V2i(window.min_x, window.min_y + run->y),
                             static_cast<int64_t>(plan_.width), run->rows,
                             x_stride, x_stride * plan_.width));
        continue;
      }
      frame.insert(
          out.desc.name,
          PlaneSlice(out.desc, PixelTypeOf(out.desc.type), Window(), run->y,
                     reinterpret_cast<char *>(run->planes[c].data()),
                     RowBytes(out)));
    }
    file_->Write(part_, frame, run->y, run->rows, plan_.tile_height);
    run->rows = 0;
  }

  PartPlan plan_;
  ExrFile *file_;
  size_t part_;
  unsigned threads_;
  std::unique_ptr<ExrFile> owned_;
  // The run gathering, and the one the flusher may be writing.
  Run runs_[2];
  int filling_ = 0;
  std::string error_;  // the file's, as last seen with the flusher idle
  std::thread flusher_;
  std::mutex flush_mutex_;
  std::condition_variable flush_changed_;
  Run *pending_ = nullptr;  // handed to the flusher, not yet written
  bool stop_ = false;
};

// The encoder's errors before any row, as an encoder that gives them.
class FailedEncoder final : public RowEncoder {
 public:
  explicit FailedEncoder(std::string error) : error_(std::move(error)) {}
  std::string Write(int, int, const float *,
                    const std::vector<unsigned char> &) override {
    return error_;
  }
  std::string Finish() override { return error_; }

 private:
  std::string error_;
};

}  // namespace

bool IsExr(const unsigned char *data, size_t size) {
  return size >= 4 && std::memcmp(data, kMagic, 4) == 0;
}

DecoderResult OpenExr(ByteSource *source, const std::string &name,
                      const DecodeLimits &limits, std::string *error) {
  HeaderFacts facts;
  *error = CheckFileHeaders(source, name, limits.max_pixels, &facts);
  if (!error->empty()) return nullptr;
  try {
    auto decoder = std::make_unique<ExrDecoder>(
        source, name,
        FileThreads(facts.chunk_bytes, limits.threads, kReadBuffersBytes),
        facts.chunk_bytes, limits.threads);
    *error = decoder->Open(limits, facts.parts);
    if (error->empty()) return decoder;
  } catch (const std::exception &e) {
    *error = Unreadable(name, e.what());
  } catch (...) {
    *error = Unreadable(name, nullptr);
  }
  return nullptr;
}

std::unique_ptr<RowEncoder> ExrEncoder(int width, int height, int channels,
                                       bool half, ByteSink *sink,
                                       const std::string &name,
                                       const EncodeOptions &options) {
  PartPlan plan;
  std::string error;
  try {
    error = Plan(width, height, channels, half, options.input, options, &plan);
  } catch (const std::exception &e) {
    error = std::string("OpenEXR: ") + e.what();
  }
  if (!error.empty())
    return std::make_unique<FailedEncoder>(name + ": " + error);
  const unsigned threads = PlanThreads(plan, options.threads);
  auto file = std::make_unique<ExrFile>(sink, name);
  file->Open({plan.header}, threads);
  ExrFile *raw = file.get();
  return std::make_unique<ExrRowEncoder>(std::move(plan), raw, 0, threads,
                                         std::move(file));
}

namespace {

class ExrParts final : public PartsEncoder {
 public:
  ExrParts(ByteSink *sink, const std::string &name) : file_(sink, name) {}

  std::string Open(const std::vector<RowImageInfo> &parts,
                   const EncodeOptions &options) {
    std::vector<Imf::Header> headers;
    std::vector<PartPlan> plans(parts.size());
    std::vector<unsigned> threads;
    for (size_t k = 0; k < parts.size(); ++k) {
      std::string error;
      try {
        error = Plan(parts[k].width, parts[k].height, 4, false, &parts[k],
                     options, &plans[k]);
      } catch (const std::exception &e) {
        error = std::string("OpenEXR: ") + e.what();
      }
      if (!error.empty()) return file_.name() + ": " + error;
      Imf::Header &header = plans[k].header;
      header.setType(header.hasTileDescription() ? Imf::TILEDIMAGE
                                                 : Imf::SCANLINEIMAGE);
      if (!header.hasName()) header.setName("part" + std::to_string(k + 1));
      headers.push_back(header);
      threads.push_back(PlanThreads(plans[k], options.threads));
    }
    // One count for the file: the least any part's buffers allow.
    const unsigned t = *std::min_element(threads.begin(), threads.end());
    file_.Open(headers, t);
    for (size_t k = 0; k < plans.size(); ++k) {
      encoders_.push_back(
          std::make_unique<ExrRowEncoder>(std::move(plans[k]), &file_, k, t));
    }
    return file_.error();
  }

  RowEncoder *Part(size_t k) override { return encoders_[k].get(); }
  std::string Finish() override { return file_.Close(); }

 private:
  ExrFile file_;
  std::vector<std::unique_ptr<ExrRowEncoder>> encoders_;
};

}  // namespace

std::unique_ptr<PartsEncoder> ExrPartsEncoder(
    const std::vector<RowImageInfo> &parts, ByteSink *sink,
    const std::string &name, const EncodeOptions &options, std::string *error) {
  auto encoder = std::make_unique<ExrParts>(sink, name);
  *error = encoder->Open(parts, options);
  if (!error->empty()) return nullptr;
  return encoder;
}

std::string ExrCompressionNames() {
  std::string names;
  for (const auto &c : kCompressions) {
    names += std::string(names.empty() ? "" : ", ") + c.name;
  }
  return names;
}

bool IsExrCompression(const std::string &name) {
  Imf::Compression ignored;
  return CompressionNamed(name, &ignored);
}

}  // namespace mirel::host
