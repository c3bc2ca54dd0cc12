#include "exr_image.h"

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputFile.h>
#include <ImfOutputFile.h>
#include <ImfThreading.h>
#include <half.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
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
// The most the library's chunk buffers may take for one file: fewer
// threads are given to a file with larger chunks. Each thread has two
// chunks in flight, each held compressed and not.
constexpr uint64_t kChunkBuffersBytes = uint64_t{48} << 20;
constexpr uint64_t kBuffersPerThread = 4;

// The threads a file whose chunks are `chunk_bytes` is given, of `asked`:
// as many as keep its buffers within kChunkBuffersBytes, and one at least.
unsigned FileThreads(uint64_t chunk_bytes, unsigned asked) {
  const uint64_t per_thread =
      kBuffersPerThread * std::max<uint64_t>(chunk_bytes, 1);
  return static_cast<unsigned>(std::min<uint64_t>(
      asked, std::max<uint64_t>(1, kChunkBuffersBytes / per_thread)));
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
        static const uint64_t kLines[] = {1, 1, 1, 16, 32, 16, 32, 32, 32, 256};
        if (value[0] < std::size(kLines)) chunk_lines = kLines[value[0]];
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
    // buffer of its whole size; a tile's, as its description states it.
    const uint64_t chunk_bytes =
        tile_w != 0
            ? Times(Times(tile_w, tile_h), std::max<uint64_t>(pixel_bytes, 1))
            : Times(width * std::min(chunk_lines, height), pixel_bytes);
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
// writePixels call on its threads, a chunk each: rows go to it in runs of
// a few chunks a thread (32 rows covers a chunk of every compression but
// DWAB's), in at most this many bytes.
constexpr size_t kRunBytes = size_t{16} << 20;

int RunRows(size_t row_bytes, int rows_left, unsigned threads) {
  const size_t wanted = size_t{32} * 2 * std::max(1u, threads);
  const size_t fit =
      std::max<size_t>(32, kRunBytes / std::max<size_t>(row_bytes, 1));
  return static_cast<int>(
      std::min<size_t>(std::min(wanted, fit), static_cast<size_t>(rows_left)));
}

std::string Unreadable(const std::string &name, const char *what) {
  return name + ": not a readable OpenEXR file" +
         (what != nullptr ? std::string(" (") + what + ")" : std::string());
}

// Scanline files a band of rows at a time, each through readPixels (the
// library's threads decompress its chunks); tiled ones read whole at Open.
class ExrDecoder final : public RowDecoder {
 public:
  ExrDecoder(ByteSource *source, std::string name, unsigned threads)
      : input_(source, name), name_(std::move(name)), threads_(threads) {}

  // Returns an error naming the file, empty when the rows can be read. The
  // library's exceptions pass: Open's caller catches them.
  std::string Open(const DecodeLimits &limits) {
    GrowPool(threads_);
    file_ =
        std::make_unique<Imf::InputFile>(input_, static_cast<int>(threads_));
    const Imf::Header &header = file_->header();
    window_ = header.dataWindow();
    const int64_t w = int64_t{window_.max.x} - window_.min.x + 1;
    const int64_t h = int64_t{window_.max.y} - window_.min.y + 1;
    if (w <= 0 || h <= 0 ||
        static_cast<uint64_t>(w) * static_cast<uint64_t>(h) >
            limits.max_pixels) {
      return Say(TooLarge("a data window", w, h, limits.max_pixels));
    }
    const Imf::ChannelList &channels = header.channels();
    const bool rgb = channels.findChannel("R") != nullptr &&
                     channels.findChannel("G") != nullptr &&
                     channels.findChannel("B") != nullptr;
    grey_ = !rgb && channels.findChannel("Y") != nullptr;
    if (!rgb && !grey_) {
      std::string has;
      for (auto c = channels.begin(); c != channels.end(); ++c) {
        has += std::string(has.empty() ? "" : ", ") + c.name();
      }
      return Say("an OpenEXR image with neither R, G, B nor Y (it has " +
                 (has.empty() ? std::string("no channels") : has) + ")");
    }
    const bool alpha = channels.findChannel("A") != nullptr;
    wanted_ = rgb ? std::vector<const char *>{"R", "G", "B"}
                  : std::vector<const char *>{"Y"};
    for (const char *c : wanted_) {
      const Imf::Channel *channel = channels.findChannel(c);
      if (channel->xSampling != 1 || channel->ySampling != 1) {
        return Say(std::string("channel ") + c +
                   " is subsampled, which is not supported");
      }
    }
    if (!file_->isComplete()) {
      return Say("truncated (not every block of pixels is in the file)");
    }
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
      whole_.resize(static_cast<size_t>(w) * static_cast<size_t>(h) *
                    static_cast<size_t>(info_.channels));
      ReadBand(0, info_.height, whole_.data());
      file_.reset();
    }
    return {};
  }

  bool concurrent() const override { return info_.whole; }

  std::string Read(int y, int rows, float *pixels) override {
    const size_t row =
        static_cast<size_t>(info_.width) * static_cast<size_t>(info_.channels);
    if (info_.whole) {
      std::memcpy(pixels, whole_.data() + static_cast<size_t>(y) * row,
                  static_cast<size_t>(rows) * row * sizeof(float));
      return {};
    }
    try {
      // Rows come from a run read ahead; the run read when it is used up.
      for (int done = 0; done < rows;) {
        const int at = y + done;
        if (at < run_y_ || at >= run_y_ + run_rows_) {
          run_y_ = at;
          run_rows_ = RunRows(row * sizeof(float), info_.height - at, threads_);
          run_.resize(row * static_cast<size_t>(run_rows_));
          ReadBand(run_y_, run_rows_, run_.data());
        }
        const int n = std::min(rows - done, run_y_ + run_rows_ - at);
        std::memcpy(pixels + static_cast<size_t>(done) * row,
                    run_.data() + static_cast<size_t>(at - run_y_) * row,
                    static_cast<size_t>(n) * row * sizeof(float));
        done += n;
      }
    } catch (const std::exception &e) {
      // Iex::BaseExc, which the library throws for a corrupt file, is one.
      return Unreadable(name_, e.what());
    } catch (...) {
      return Unreadable(name_, nullptr);
    }
    return {};
  }

 private:
  std::string Say(const std::string &cause) const {
    return name_ + ": " + cause;
  }

  // Rows [y, y + rows) of the data window into `pixels`: the slices' origin
  // is the band's first row.
  void ReadBand(int y, int rows, float *pixels) {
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
    for (size_t c = 0; c < wanted_.size(); ++c) {
      frame.insert(wanted_[c], slice(c, 0.0));
    }
    if (info_.had_alpha) frame.insert("A", slice(3, 1.0));
    file_->setFrameBuffer(frame);
    file_->readPixels(origin.y, origin.y + rows - 1);
    if (grey_) {
      const size_t count =
          static_cast<size_t>(info_.width) * static_cast<size_t>(rows);
      for (size_t i = 0; i < count; ++i) {
        float *p = pixels + i * channels;
        p[1] = p[2] = p[0];
      }
    }
  }

  SourceInput input_;
  std::string name_;
  unsigned threads_;
  std::unique_ptr<Imf::InputFile> file_;
  Imath::Box2i window_;
  bool grey_ = false;
  std::vector<const char *> wanted_;
  std::vector<float> whole_;  // a tiled file's every pixel
  std::vector<float> run_;    // rows [run_y_, run_y_ + run_rows_) read ahead
  int run_y_ = 0;
  int run_rows_ = 0;
};

// Float or half RGB(A), ZIP compressed, a band at a time through
// writePixels; the offset table is written when the file is closed.
class ExrRowEncoder final : public RowEncoder {
 public:
  ExrRowEncoder(int width, int height, int channels, bool half, ByteSink *sink,
                std::string name, unsigned threads)
      : width_(static_cast<size_t>(width)),
        channels_(static_cast<size_t>(channels)),
        half_(half),
        height_(height),
        // A ZIP chunk is 16 rows.
        threads_(FileThreads(uint64_t{16} * width_ * channels_ *
                                 (half ? sizeof(::half) : sizeof(float)),
                             threads)),
        sink_(sink),
        name_(std::move(name)),
        // One that cannot seek gets the file whole, at Finish.
        memory_(&buffer_),
        output_(sink->seekable() ? sink : &memory_) {
    try {
      Imf::Header header(width, height);
      header.compression() = Imf::ZIP_COMPRESSION;
      const char *names[4] = {"R", "G", "B", "A"};
      for (size_t c = 0; c < channels_; ++c) {
        header.channels().insert(names[c], Imf::Channel(Type()));
      }
      GrowPool(threads_);
      file_ = std::make_unique<Imf::OutputFile>(output_, header,
                                                static_cast<int>(threads_));
    } catch (const std::exception &e) {
      error_ = Failed(e.what());
    }
  }

  // The library writes half only from half samples: rounded here.
  void Prepare(int, int rows, const float *pixels,
               std::vector<unsigned char> *prepared) override {
    if (!half_) {
      prepared->clear();
      return;
    }
    const size_t n = width_ * static_cast<size_t>(rows) * channels_;
    prepared->resize(n * sizeof(::half));
    for (size_t i = 0; i < n; ++i) {
      const ::half h(pixels[i]);
      std::memcpy(prepared->data() + i * sizeof h, &h, sizeof h);
    }
  }

  // Rows gather into a run, written when full or at the last row.
  std::string Write(int y, int rows, const float *pixels,
                    const std::vector<unsigned char> &prepared) override {
    if (!error_.empty()) return error_;
    const size_t sample = half_ ? sizeof(::half) : sizeof(float);
    const size_t row_bytes = sample * channels_ * width_;
    if (run_rows_ == 0) {
      run_y_ = y;
      run_capacity_ = RunRows(row_bytes, height_ - y, threads_);
      run_.resize(row_bytes * static_cast<size_t>(run_capacity_));
    }
    const unsigned char *from =
        half_ ? prepared.data()
              : reinterpret_cast<const unsigned char *>(pixels);
    for (int done = 0; done < rows && error_.empty();) {
      const int n = std::min(rows - done, run_capacity_ - run_rows_);
      std::memcpy(run_.data() + static_cast<size_t>(run_rows_) * row_bytes,
                  from + static_cast<size_t>(done) * row_bytes,
                  static_cast<size_t>(n) * row_bytes);
      run_rows_ += n;
      done += n;
      if (run_rows_ == run_capacity_ || run_y_ + run_rows_ == height_) {
        Flush(row_bytes);
        if (done < rows) {
          run_y_ = y + done;
          run_capacity_ = RunRows(row_bytes, height_ - run_y_, threads_);
          run_.resize(row_bytes * static_cast<size_t>(run_capacity_));
        }
      }
    }
    return error_;
  }

  std::string Finish() override {
    if (!error_.empty()) return error_;
    try {
      file_.reset();
    } catch (const std::exception &e) {
      error_ = Failed(e.what());
    }
    if (error_.empty() && !output_.error().empty()) error_ = output_.error();
    if (error_.empty() && output_sink() == &memory_) {
      error_ = sink_->Write(buffer_.data(), buffer_.size());
    }
    return error_;
  }

 private:
  Imf::PixelType Type() const { return half_ ? Imf::HALF : Imf::FLOAT; }

  void Flush(size_t row_bytes) {
    try {
      const size_t sample = half_ ? sizeof(::half) : sizeof(float);
      const size_t x_stride = sample * channels_;
      const char *base = reinterpret_cast<const char *>(run_.data());
      const char *names[4] = {"R", "G", "B", "A"};
      Imf::FrameBuffer frame;
      for (size_t c = 0; c < channels_; ++c) {
        frame.insert(
            names[c],
            Imf::Slice::Make(Type(), base + sample * c, Imath::V2i(0, run_y_),
                             static_cast<int64_t>(width_), run_rows_, x_stride,
                             row_bytes));
      }
      file_->setFrameBuffer(frame);
      file_->writePixels(run_rows_);
    } catch (const std::exception &e) {
      error_ = Failed(e.what());
    }
    run_rows_ = 0;
  }
  ByteSink *output_sink() { return sink_->seekable() ? sink_ : &memory_; }
  std::string Failed(const char *what) const {
    // The sink's own error names the file already.
    if (!output_.error().empty()) return output_.error();
    return name_ + ": OpenEXR: " + what;
  }

  size_t width_, channels_;
  bool half_;
  int height_;
  unsigned threads_;
  ByteSink *sink_;
  std::string name_;
  std::vector<unsigned char> buffer_;
  MemorySink memory_;
  SinkOutput output_;
  std::unique_ptr<Imf::OutputFile> file_;
  std::string error_;
  std::vector<unsigned char> run_;  // rows [run_y_, run_y_ + run_rows_)
  int run_y_ = 0;
  int run_rows_ = 0;
  int run_capacity_ = 0;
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
        source, name, FileThreads(facts.chunk_bytes, limits.threads));
    *error = decoder->Open(limits);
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
                                       unsigned threads) {
  return std::make_unique<ExrRowEncoder>(width, height, channels, half, sink,
                                         name, threads);
}

}  // namespace mirel::host
