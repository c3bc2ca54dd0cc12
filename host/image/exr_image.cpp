#include "exr_image.h"

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputFile.h>
#include <ImfOutputFile.h>
#include <ImfThreading.h>
#include <half.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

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

// Walks every part's header before the library reads it: the library
// allocates for the sizes a header states (the data window's offset table,
// its tile buffers, a part's chunk count) before it finds the pixels are
// not there, so a few crafted bytes could ask for gigabytes.
std::string CheckHeaders(const unsigned char *data, size_t size,
                         size_t max_pixels) {
  const char kTruncated[] = "truncated or corrupt OpenEXR header";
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
  for (int part = 0;; ++part) {
    if (at >= size) return kTruncated;
    if (data[at] == 0) {
      // An empty header ends a multi-part file's list of them.
      if (!multi_part || part == 0) return kTruncated;
      return {};
    }
    uint64_t width = 0, height = 0, tile_w = 0, tile_h = 0;
    uint64_t pixel_bytes = 0;    // of every channel, as stored
    uint64_t chunk_lines = 256;  // the most any compression takes at once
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
        if (static_cast<uint64_t>(w) > max_pixels ||
            static_cast<uint64_t>(h) > max_pixels ||
            static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > max_pixels) {
          return TooLarge("a data window", w, h, max_pixels);
        }
        width = static_cast<uint64_t>(w);
        height = static_cast<uint64_t>(h);
      } else if (attribute == "tiles" && type == "tiledesc" && length == 9) {
        const uint64_t w = Le32(value), h = Le32(value + 4);
        if (w == 0 || h == 0 || w > max_pixels || h > max_pixels ||
            w * h > max_pixels) {
          return TooLarge("a tile", static_cast<int64_t>(w),
                          static_cast<int64_t>(h), max_pixels);
        }
        tile_w = w;
        tile_h = h;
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
        static const uint64_t kLines[] = {1, 1, 1, 16, 32, 16, 32, 32, 32, 256};
        if (value[0] < std::size(kLines)) chunk_lines = kLines[value[0]];
      } else if (attribute == "chunkCount" && type == "int" && length == 4) {
        // Each chunk has an 8-byte offset in the file.
        const int32_t chunks = LeInt(value);
        if (chunks < 0 || static_cast<size_t>(chunks) > size / 8) {
          return "a chunk count of " + std::to_string(chunks) +
                 ", more than the file holds";
        }
      } else if (attribute == "type" && type == "string" &&
                 std::string(reinterpret_cast<const char *>(value),
                             static_cast<size_t>(length))
                         .rfind("deep", 0) == 0) {
        return "deep data, which is not supported";
      }
    }
    // The library decodes a chunk (lines or a tile of every channel) into a
    // buffer of its whole size, one for each thread.
    const uint64_t chunk_bytes =
        tile_w != 0 ? tile_w * tile_h * pixel_bytes
                    : width * (chunk_lines < height ? chunk_lines : height) *
                          pixel_bytes;
    if (chunk_bytes > uint64_t{4} * max_pixels) {
      return "blocks of " + std::to_string(chunk_bytes) +
             " bytes, more than the " + std::to_string(4 * max_pixels) +
             " accepted";
    }
    if (at >= size) return kTruncated;
    ++at;  // the header's closing zero
    if (!multi_part) return {};
  }
}

// The file's bytes, already in memory, as the library's input.
class MemoryInput : public Imf::IStream {
 public:
  MemoryInput(const unsigned char *data, size_t size, const std::string &name)
      : Imf::IStream(name.c_str()), data_(data), size_(size) {}

  bool read(char c[], int n) override {
    if (n < 0 || at_ > size_ || static_cast<size_t>(n) > size_ - at_) {
      throw std::runtime_error("the file ends early");
    }
    std::memcpy(c, data_ + at_, static_cast<size_t>(n));
    at_ += static_cast<size_t>(n);
    return at_ < size_;
  }
  uint64_t tellg() override { return at_; }
  void seekg(uint64_t pos) override {
    at_ = pos > size_ ? size_ + 1 : static_cast<size_t>(pos);
  }

 private:
  const unsigned char *data_;
  size_t size_;
  size_t at_ = 0;
};

// A growing buffer as the library's output; it seeks back to write the
// offset table last.
class MemoryOutput : public Imf::OStream {
 public:
  explicit MemoryOutput(std::vector<unsigned char> *out)
      : Imf::OStream("memory"), out_(out) {}

  void write(const char c[], int n) override {
    const size_t end = at_ + static_cast<size_t>(n);
    if (end > out_->size()) out_->resize(end);
    std::memcpy(out_->data() + at_, c, static_cast<size_t>(n));
    at_ = end;
  }
  uint64_t tellp() override { return at_; }
  void seekp(uint64_t pos) override { at_ = static_cast<size_t>(pos); }

 private:
  std::vector<unsigned char> *out_;
  size_t at_ = 0;
};

ImageResult Fail(const std::string &name, const std::string &cause) {
  ImageResult r;
  r.error = name + ": " + cause;
  return r;
}

ImageResult Read(const unsigned char *data, size_t size,
                 const std::string &name, size_t max_pixels) {
  MemoryInput input(data, size, name);
  Imf::InputFile file(input);
  const Imf::Header &header = file.header();
  const Imath::Box2i window = header.dataWindow();
  const int64_t w = int64_t{window.max.x} - window.min.x + 1;
  const int64_t h = int64_t{window.max.y} - window.min.y + 1;
  if (w <= 0 || h <= 0 || static_cast<uint64_t>(w * h) > max_pixels) {
    return Fail(name, TooLarge("a data window", w, h, max_pixels));
  }
  const Imf::ChannelList &channels = header.channels();
  const bool rgb = channels.findChannel("R") != nullptr &&
                   channels.findChannel("G") != nullptr &&
                   channels.findChannel("B") != nullptr;
  const bool grey = !rgb && channels.findChannel("Y") != nullptr;
  if (!rgb && !grey) {
    std::string has;
    for (auto c = channels.begin(); c != channels.end(); ++c) {
      has += std::string(has.empty() ? "" : ", ") + c.name();
    }
    return Fail(name, "an OpenEXR image with neither R, G, B nor Y (it has " +
                          (has.empty() ? std::string("no channels") : has) +
                          ")");
  }
  const bool alpha = channels.findChannel("A") != nullptr;
  const std::vector<const char *> wanted =
      rgb ? std::vector<const char *>{"R", "G", "B"}
          : std::vector<const char *>{"Y"};
  for (const char *c : wanted) {
    const Imf::Channel *channel = channels.findChannel(c);
    if (channel->xSampling != 1 || channel->ySampling != 1) {
      return Fail(name, std::string("channel ") + c +
                            " is subsampled, which is not supported");
    }
  }
  if (!file.isComplete()) {
    return Fail(name, "truncated (not every block of pixels is in the file)");
  }

  ImageResult r;
  Image &image = r.image;
  image.width = static_cast<int>(w);
  image.height = static_cast<int>(h);
  image.channels = alpha ? 4 : 3;
  image.had_alpha = alpha;
  const size_t count = static_cast<size_t>(w) * static_cast<size_t>(h);
  image.pixels.resize(count * static_cast<size_t>(image.channels));
  const size_t x_stride = sizeof(float) * static_cast<size_t>(image.channels);
  const size_t y_stride = x_stride * static_cast<size_t>(w);
  char *base = reinterpret_cast<char *>(image.pixels.data());
  Imf::FrameBuffer frame;
  auto slice = [&](int c, double fill) {
    return Imf::Slice::Make(Imf::FLOAT, base + sizeof(float) * c, window,
                            x_stride, y_stride, 1, 1, fill);
  };
  for (size_t c = 0; c < wanted.size(); ++c) {
    frame.insert(wanted[c], slice(static_cast<int>(c), 0.0));
  }
  if (alpha) frame.insert("A", slice(3, 1.0));
  file.setFrameBuffer(frame);
  file.readPixels(window.min.y, window.max.y);
  if (grey) {
    for (size_t i = 0; i < count; ++i) {
      float *p = &image.pixels[i * static_cast<size_t>(image.channels)];
      p[1] = p[2] = p[0];
    }
  }
  r.ok = true;
  return r;
}

}  // namespace

bool IsExr(const unsigned char *data, size_t size) {
  return size >= 4 && std::memcmp(data, kMagic, 4) == 0;
}

ImageResult DecodeExr(const unsigned char *data, size_t size,
                      const std::string &name, size_t max_pixels) {
  const std::string problem = CheckHeaders(data, size, max_pixels);
  if (!problem.empty()) return Fail(name, problem);
  try {
    return Read(data, size, name, max_pixels);
  } catch (const std::exception &e) {
    // Iex::BaseExc, which the library throws for a corrupt file, is one.
    return Fail(name,
                std::string("not a readable OpenEXR file (") + e.what() + ")");
  } catch (...) {
    return Fail(name, "not a readable OpenEXR file");
  }
}

std::string EncodeExr(const Image &image, bool half,
                      std::vector<unsigned char> *out) {
  out->clear();
  try {
    Imf::Header header(image.width, image.height);
    header.compression() = Imf::ZIP_COMPRESSION;
    const size_t channels = static_cast<size_t>(image.channels);
    // The library writes half only from half samples: rounded here.
    std::vector<::half> halves;
    if (half) halves.assign(image.pixels.begin(), image.pixels.end());
    const size_t sample = half ? sizeof(::half) : sizeof(float);
    const size_t x_stride = sample * channels;
    const size_t y_stride = x_stride * static_cast<size_t>(image.width);
    char *base = const_cast<char *>(
        half ? reinterpret_cast<const char *>(halves.data())
             : reinterpret_cast<const char *>(image.pixels.data()));
    const Imf::PixelType type = half ? Imf::HALF : Imf::FLOAT;
    const char *names[4] = {"R", "G", "B", "A"};
    Imf::FrameBuffer frame;
    for (size_t c = 0; c < channels; ++c) {
      header.channels().insert(names[c], Imf::Channel(type));
      frame.insert(names[c],
                   Imf::Slice(type, base + sample * c, x_stride, y_stride));
    }
    MemoryOutput output(out);
    Imf::OutputFile file(output, header);
    file.setFrameBuffer(frame);
    file.writePixels(image.height);
  } catch (const std::exception &e) {
    return std::string("OpenEXR: ") + e.what();
  }
  return {};
}

void SetExrThreads(unsigned threads) {
  Imf::setGlobalThreadCount(static_cast<int>(threads));
}

}  // namespace mirel::host
