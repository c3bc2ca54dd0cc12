#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "image_codecs.h"

namespace mirel::host {
namespace {

// The tags that describe the image rather than lay it out, carried from a
// TIFF input to a TIFF output as the description's attributes, by the
// library's names for them.
enum class TagKind : uint8_t { kText, kShort, kFloat };
const struct {
  uint32_t tag;
  const char *name;
  TagKind kind;
} kDescriptiveTags[] = {
    {TIFFTAG_DOCUMENTNAME, "DocumentName", TagKind::kText},
    {TIFFTAG_IMAGEDESCRIPTION, "ImageDescription", TagKind::kText},
    {TIFFTAG_MAKE, "Make", TagKind::kText},
    {TIFFTAG_MODEL, "Model", TagKind::kText},
    {TIFFTAG_ORIENTATION, "Orientation", TagKind::kShort},
    {TIFFTAG_XRESOLUTION, "XResolution", TagKind::kFloat},
    {TIFFTAG_YRESOLUTION, "YResolution", TagKind::kFloat},
    {TIFFTAG_PAGENAME, "PageName", TagKind::kText},
    {TIFFTAG_RESOLUTIONUNIT, "ResolutionUnit", TagKind::kShort},
    {TIFFTAG_SOFTWARE, "Software", TagKind::kText},
    {TIFFTAG_DATETIME, "DateTime", TagKind::kText},
    {TIFFTAG_ARTIST, "Artist", TagKind::kText},
    {TIFFTAG_HOSTCOMPUTER, "HostComputer", TagKind::kText},
    {TIFFTAG_COPYRIGHT, "Copyright", TagKind::kText},
};

const char *TagType(TagKind kind) {
  return kind == TagKind::kText    ? "string"
         : kind == TagKind::kShort ? "uint16"
                                   : "float";
}

// The directory's descriptive tags, each as an attribute whose value is the
// text, or the number's bytes as this machine holds them.
std::vector<Attribute> ReadDescriptiveTags(TIFF *t) {
  std::vector<Attribute> tags;
  for (const auto &d : kDescriptiveTags) {
    Attribute a{d.name, TagType(d.kind), {}};
    const auto *bytes = static_cast<const unsigned char *>(nullptr);
    size_t size = 0;
    const char *text = nullptr;
    uint16_t number = 0;
    float real = 0;
    if (d.kind == TagKind::kText && TIFFGetField(t, d.tag, &text) &&
        text != nullptr) {
      bytes = reinterpret_cast<const unsigned char *>(text);
      size = std::strlen(text);
    } else if (d.kind == TagKind::kShort && TIFFGetField(t, d.tag, &number)) {
      bytes = reinterpret_cast<const unsigned char *>(&number);
      size = sizeof number;
    } else if (d.kind == TagKind::kFloat && TIFFGetField(t, d.tag, &real)) {
      bytes = reinterpret_cast<const unsigned char *>(&real);
      size = sizeof real;
    } else {
      continue;
    }
    a.value.assign(bytes, bytes + size);
    tags.push_back(std::move(a));
  }
  return tags;
}

// Sets the tags ReadDescriptiveTags gave; false when the library refuses one.
bool WriteDescriptiveTags(TIFF *t, const std::vector<Attribute> &tags) {
  for (const Attribute &a : tags) {
    for (const auto &d : kDescriptiveTags) {
      if (a.name != d.name || a.type != TagType(d.kind)) continue;
      int ok = 1;
      if (d.kind == TagKind::kText) {
        const std::string text(a.value.begin(), a.value.end());
        ok = TIFFSetField(t, d.tag, text.c_str());
      } else if (d.kind == TagKind::kShort && a.value.size() == 2) {
        uint16_t number;
        std::memcpy(&number, a.value.data(), sizeof number);
        ok = TIFFSetField(t, d.tag, number);
      } else if (d.kind == TagKind::kFloat && a.value.size() == 4) {
        float real;
        std::memcpy(&real, a.value.data(), sizeof real);
        ok = TIFFSetField(t, d.tag, static_cast<double>(real));
      }
      if (!ok) return false;
    }
  }
  return true;
}

// What a header may make libtiff reserve, whatever size of image the caller
// accepts: a strip or tile is decoded whole into a buffer of its size, and
// no single allocation of the library's may be larger.
constexpr uint64_t kMaxChunkBytes = uint64_t{4} * kMaxImagePixels;
constexpr tmsize_t kMaxLibraryAlloc =
    static_cast<tmsize_t>(kMaxChunkBytes + (uint64_t{1} << 20));

constexpr char kCorrupt[] = "truncated or corrupt TIFF";

// The library's messages for one file: the first error is kept for ours;
// warnings (unknown tags and the like) are dropped. Nothing reaches stderr.
struct Messages {
  std::string error;
};

int OnError(TIFF *, void *user, const char *module, const char *fmt,
            va_list ap) {
  auto *m = static_cast<Messages *>(user);
  if (m != nullptr && m->error.empty()) {
    char text[512];
    (void)std::vsnprintf(text, sizeof text, fmt, ap);
    m->error = module != nullptr && *module != 0
                   ? std::string(module) + ": " + text
                   : std::string(text);
  }
  return 1;  // handled: the global handler is not called
}

int OnWarning(TIFF *, void *, const char *, const char *, va_list) { return 1; }

// The global handlers print to stderr; a message the library gives with no
// file to hand (so no per-file handler) is dropped instead.
void SilenceGlobalHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
  });
}

using Options = std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions *)>;

Options MakeOptions(Messages *messages) {
  Options o(TIFFOpenOptionsAlloc(), TIFFOpenOptionsFree);
  if (o) {
    TIFFOpenOptionsSetErrorHandlerExtR(o.get(), OnError, messages);
    TIFFOpenOptionsSetWarningHandlerExtR(o.get(), OnWarning, messages);
    TIFFOpenOptionsSetMaxSingleMemAlloc(o.get(), kMaxLibraryAlloc);
  }
  return o;
}

using Tiff = std::unique_ptr<TIFF, void (*)(TIFF *)>;

uint64_t Ceil(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

uint64_t Times(uint64_t a, uint64_t b) {
  return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b;
}

// The tags of the first directory that size what the library reserves,
// read from the file's bytes before the library reads them.
struct Directory {
  uint64_t width = 0, height = 0;
  uint64_t rows_per_strip = UINT32_MAX;
  uint64_t tile_width = 0, tile_height = 0;
  bool tiled = false;
  uint64_t samples = 1, bits = 1, planar = 1;
};

// Walks the first directory of a classic TIFF (`head` is its first 8
// bytes): the image's size against `max_pixels`, the caller's policy; each
// strip's or tile's decoded size against kMaxChunkBytes, and the count of
// them against what the file could hold, always. Returns the cause, empty
// when it passes.
std::string CheckDirectory(ByteSource *source, size_t max_pixels,
                           std::string *read_error) {
  const uint64_t file_size = source->size();
  unsigned char head[8];
  if (source->ReadAt(0, head, sizeof head, read_error) != sizeof head) {
    return kCorrupt;
  }
  const bool little = head[0] == 'I';
  auto u16 = [little](const unsigned char *p) {
    return little ? uint32_t{p[0]} | uint32_t{p[1]} << 8
                  : uint32_t{p[1]} | uint32_t{p[0]} << 8;
  };
  auto u32 = [little](const unsigned char *p) {
    return little ? uint32_t{p[0]} | uint32_t{p[1]} << 8 |
                        uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24
                  : uint32_t{p[3]} | uint32_t{p[2]} << 8 |
                        uint32_t{p[1]} << 16 | uint32_t{p[0]} << 24;
  };
  const uint64_t at = u32(head + 4);
  unsigned char count_bytes[2];
  if (at < 8 || at > file_size || file_size - at < 2 ||
      source->ReadAt(at, count_bytes, 2, read_error) != 2) {
    return std::string(kCorrupt) + " (its first directory is not in the file)";
  }
  const uint64_t entries = u16(count_bytes);
  if (file_size - at - 2 < entries * 12) {
    return std::string(kCorrupt) + " (its first directory is cut short)";
  }
  std::vector<unsigned char> table(static_cast<size_t>(entries * 12));
  if (!table.empty() && source->ReadAt(at + 2, table.data(), table.size(),
                                       read_error) != table.size()) {
    return kCorrupt;
  }
  Directory d;
  uint64_t stated_chunks = 0;
  for (size_t e = 0; e < table.size(); e += 12) {
    const unsigned char *p = table.data() + e;
    const uint32_t tag = u16(p), type = u16(p + 2), count = u32(p + 4);
    // A single SHORT or LONG is held in the entry.
    const uint64_t value = type == TIFF_SHORT ? u16(p + 8) : u32(p + 8);
    const bool one = count == 1 && (type == TIFF_SHORT || type == TIFF_LONG);
    switch (tag) {
      case TIFFTAG_IMAGEWIDTH:
        if (one) d.width = value;
        break;
      case TIFFTAG_IMAGELENGTH:
        if (one) d.height = value;
        break;
      case TIFFTAG_ROWSPERSTRIP:
        if (one) d.rows_per_strip = value;
        break;
      case TIFFTAG_TILEWIDTH:
        if (one) d.tile_width = value, d.tiled = true;
        break;
      case TIFFTAG_TILELENGTH:
        if (one) d.tile_height = value, d.tiled = true;
        break;
      case TIFFTAG_SAMPLESPERPIXEL:
        if (one) d.samples = value;
        break;
      case TIFFTAG_PLANARCONFIG:
        if (one) d.planar = value;
        break;
      case TIFFTAG_BITSPERSAMPLE:
        // The first of them: held in the entry when there are two at most.
        if (type == TIFF_SHORT && count >= 1 && count <= 2) {
          d.bits = value;
        } else if (type == TIFF_SHORT && count > 2) {
          unsigned char first[2];
          if (source->ReadAt(value, first, 2, read_error) != 2) {
            return std::string(kCorrupt) +
                   " (its bits a sample are not in the file)";
          }
          d.bits = u16(first);
        }
        break;
      case TIFFTAG_STRIPOFFSETS:
      case TIFFTAG_STRIPBYTECOUNTS:
      case TIFFTAG_TILEOFFSETS:
      case TIFFTAG_TILEBYTECOUNTS: {
        const uint64_t size = type == TIFF_SHORT ? 2 : 4;
        stated_chunks = std::max<uint64_t>(stated_chunks, count);
        if (Times(count, size) > 4 && Times(count, size) > file_size) {
          return "a table of " + std::to_string(count) +
                 " strips or tiles, more than the file holds";
        }
        break;
      }
      default: break;
    }
  }
  if (d.width == 0 || d.height == 0) {
    return std::string(kCorrupt) + " (an image of no pixels)";
  }
  constexpr uint64_t kSide = std::numeric_limits<int>::max();
  if (d.width > kSide || d.height > kSide) {
    return std::to_string(d.width) + " x " + std::to_string(d.height) +
           " pixels is more than " + std::to_string(kSide) + " a side";
  }
  if (d.width * d.height > max_pixels) {
    return TooLarge(static_cast<size_t>(d.width), static_cast<size_t>(d.height),
                    max_pixels);
  }
  if (d.tiled && (d.tile_width == 0 || d.tile_height == 0)) {
    return std::string(kCorrupt) + " (a tile of no pixels)";
  }
  const uint64_t sample_bytes = std::clamp<uint64_t>(Ceil(d.bits, 8), 1, 8);
  // A file may say it has no samples at all: libtiff refuses it later.
  const uint64_t planes =
      d.planar == PLANARCONFIG_SEPARATE ? std::max<uint64_t>(d.samples, 1) : 1;
  const uint64_t pixel_bytes =
      sample_bytes * std::max<uint64_t>(d.samples / planes, 1);
  const uint64_t rows = std::clamp<uint64_t>(d.rows_per_strip, 1, d.height);
  const uint64_t chunk_bytes =
      d.tiled ? Times(Times(d.tile_width, d.tile_height), pixel_bytes)
              : Times(Times(d.width, rows), pixel_bytes);
  const char *what = d.tiled ? "tiles" : "strips";
  if (chunk_bytes > kMaxChunkBytes) {
    return std::string(what) + " of " + std::to_string(chunk_bytes) +
           " bytes, more than the " + std::to_string(kMaxChunkBytes) +
           " accepted";
  }
  // The library makes a table of every strip or tile the size implies,
  // however few the file lists: each needs 4 bytes of the file at least.
  const uint64_t chunks = Times(d.tiled ? Times(Ceil(d.width, d.tile_width),
                                                Ceil(d.height, d.tile_height))
                                        : Ceil(d.height, rows),
                                planes);
  if (std::max(chunks, stated_chunks) > 1 &&
      Times(std::max(chunks, stated_chunks), 4) > file_size) {
    return std::to_string(chunks) + " " + what + ", more than the file holds";
  }
  return {};
}

// The file through its ByteSource, as the library's client: read at a
// position of our own.
struct SourceClient {
  ByteSource *source;
  uint64_t position = 0;
  std::string error;  // the source's, which names the file
};

tmsize_t SourceRead(thandle_t h, void *dst, tmsize_t n) {
  auto *c = static_cast<SourceClient *>(h);
  if (n <= 0) return 0;
  std::string error;
  const size_t got =
      c->source->ReadAt(c->position, dst, static_cast<size_t>(n), &error);
  if (!error.empty()) {
    if (c->error.empty()) c->error = error;
    return -1;
  }
  c->position += got;
  return static_cast<tmsize_t>(got);
}

tmsize_t NoWrite(thandle_t, void *, tmsize_t) { return -1; }

toff_t SourceSeek(thandle_t h, toff_t offset, int whence) {
  auto *c = static_cast<SourceClient *>(h);
  const uint64_t base = whence == SEEK_CUR   ? c->position
                        : whence == SEEK_END ? c->source->size()
                                             : 0;
  c->position = base + offset;
  return c->position;
}

int NoClose(thandle_t) { return 0; }

toff_t SourceSize(thandle_t h) {
  return static_cast<SourceClient *>(h)->source->size();
}

int NoMap(thandle_t, void **, toff_t *) { return 0; }
void NoUnmap(thandle_t, void *, toff_t) {}

const char *CompressionName(uint16_t c) {
  switch (c) {
    case COMPRESSION_NONE: return "none";
    case COMPRESSION_LZW: return "LZW";
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE: return "Deflate";
    case COMPRESSION_PACKBITS: return "PackBits";
    default: return nullptr;
  }
}

// One sample plane of a decoded strip or tile: where channel c of pixel x
// of row y is.
struct Plane {
  const unsigned char *base = nullptr;
  size_t pixel = 0;  // bytes from one pixel's sample to the next
  size_t row = 0;    // bytes from one row's to the next
};

// Strips are decoded one at a time as the rows come to them; tiles are read
// whole at Open. 8- and 16-bit samples go through a table from sRGB.
class TiffDecoder final : public RowDecoder {
 public:
  TiffDecoder(ByteSource *source, const std::string &name)
      : client_{source, 0, {}}, name_(name) {}

  std::string Open(const DecodeLimits &limits) {
    SilenceGlobalHandlers();
    std::string read_error;
    const std::string problem =
        CheckDirectory(client_.source, limits.max_pixels, &read_error);
    if (!read_error.empty()) return read_error;
    if (!problem.empty()) return Say(problem);
    const Options options = MakeOptions(&messages_);
    if (!options) return Say("out of memory");
    // "m": no mapping (NoMap says so too).
    tiff_.reset(TIFFClientOpenExt(name_.c_str(), "rm", &client_, SourceRead,
                                  NoWrite, SourceSeek, NoClose, SourceSize,
                                  NoMap, NoUnmap, options.get()));
    if (!tiff_) return Failed();
    TIFF *t = tiff_.get();
    uint32_t w = 0, h = 0;
    uint16_t bits = 1, samples = 1, format = SAMPLEFORMAT_UINT, planar = 1;
    uint16_t photometric = 0, compression = COMPRESSION_NONE;
    uint16_t predictor = PREDICTOR_NONE;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(t, TIFFTAG_PREDICTOR, &predictor);
    if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric)) {
      return Say(std::string(kCorrupt) + " (no photometric interpretation)");
    }
    if (photometric != PHOTOMETRIC_MINISBLACK &&
        photometric != PHOTOMETRIC_RGB) {
      return Say("photometric interpretation " + std::to_string(photometric) +
                 " (palette, CMYK, YCbCr, Lab or other) is not supported; "
                 "grey (min-is-black) and RGB are");
    }
    const bool is_float = format == SAMPLEFORMAT_IEEEFP && bits == 32;
    const bool is_uint =
        format == SAMPLEFORMAT_UINT && (bits == 8 || bits == 16);
    if (!is_float && !is_uint) {
      return Say(std::to_string(bits) + "-bit samples of format " +
                 std::to_string(format) +
                 " are not supported; 8- and 16-bit unsigned and 32-bit "
                 "float are");
    }
    const int colours = photometric == PHOTOMETRIC_RGB ? 3 : 1;
    if (samples < colours) {
      return Say(std::string(kCorrupt) + " (" + std::to_string(samples) +
                 " samples a pixel, too few for its colours)");
    }
    if (!TIFFIsCODECConfigured(compression)) {
      return Say("compression " + std::to_string(compression) +
                 " is not supported");
    }
    // The first extra sample is alpha if it says so; others are skipped.
    uint16_t extra_count = 0;
    uint16_t *extra = nullptr;
    TIFFGetFieldDefaulted(t, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
    const bool alpha = samples > colours && extra_count > 0 &&
                       extra != nullptr &&
                       (extra[0] == EXTRASAMPLE_ASSOCALPHA ||
                        extra[0] == EXTRASAMPLE_UNASSALPHA);

    uint16_t *transfer[3] = {};
    if (!is_float && TIFFGetField(t, TIFFTAG_TRANSFERFUNCTION, &transfer[0],
                                  &transfer[1], &transfer[2])) {
      info_.warnings.push_back(
          name_ + ": its transfer function is not applied; read as sRGB");
    }
    info_.desc.attributes = ReadDescriptiveTags(t);
    uint32_t icc_size = 0;
    void *icc = nullptr;
    if (TIFFGetField(t, TIFFTAG_ICCPROFILE, &icc_size, &icc) &&
        icc != nullptr) {
      // Kept whole, for an output that can tag it.
      const auto *bytes = static_cast<const unsigned char *>(icc);
      info_.icc_profile.assign(bytes, bytes + icc_size);
      info_.warnings.push_back(
          name_ + ": its colour profile (ICC) is not applied; read as " +
          (is_float ? "linear" : "sRGB"));
    }

    TiffLayout layout;
    layout.bits = bits;
    layout.grey = colours == 1;
    layout.alpha = alpha;
    layout.associated = alpha && extra[0] == EXTRASAMPLE_ASSOCALPHA;
    layout.separate = planar == PLANARCONFIG_SEPARATE;
    const char *kept = CompressionName(compression);
    layout.compression = kept != nullptr && compression != COMPRESSION_DEFLATE
                             ? compression
                             : static_cast<uint16_t>(COMPRESSION_ADOBE_DEFLATE);
    // Without a Predictor tag, libtiff may give 0 for it.
    layout.predictor = kept != nullptr && (predictor == PREDICTOR_HORIZONTAL ||
                                           predictor == PREDICTOR_FLOATINGPOINT)
                           ? predictor
                           : PREDICTOR_NONE;
    tiled_ = TIFFIsTiled(t) != 0;
    if (tiled_) {
      uint32_t tw = 0, th = 0;
      TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
      TIFFGetField(t, TIFFTAG_TILELENGTH, &th);
      layout.tile_width = static_cast<int>(tw);
      layout.tile_height = static_cast<int>(th);
      chunk_width_ = tw;
      chunk_rows_ = th;
    } else {
      uint32_t rows = h;
      TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rows);
      chunk_rows_ = std::clamp<uint32_t>(rows, 1, h);
      chunk_width_ = w;
      layout.rows_per_strip = static_cast<int>(chunk_rows_);
    }

    samples_ = samples;
    colours_ = static_cast<size_t>(colours);
    separate_ = planar == PLANARCONFIG_SEPARATE && samples > 1;
    sample_bytes_ = bits / 8u;
    is_float_ = is_float;
    if (!is_float) {
      lut_.resize(bits == 16 ? 65536 : 256);
      const double top = bits == 16 ? 65535.0 : 255.0;
      for (size_t i = 0; i < lut_.size(); ++i) {
        lut_[i] =
            SrgbToLinear(static_cast<float>(static_cast<double>(i) / top));
      }
    }
    info_.width = static_cast<int>(w);
    info_.height = static_cast<int>(h);
    // Alpha is not read: a shade call takes its alpha from the command line.
    info_.channels = 3;
    info_.had_alpha = alpha;
    info_.grey = layout.grey;
    info_.tiff = layout;
    info_.whole = tiled_;
    const size_t planes = separate_ ? colours_ : 1;
    chunks_.resize(planes);
    // Of one plane, when they are separate.
    const tmsize_t chunk = tiled_ ? TIFFTileSize(t) : TIFFStripSize(t);
    if (chunk <= 0) return Failed();
    for (auto &c : chunks_) c.resize(static_cast<size_t>(chunk));
    if (tiled_) {
      const uint64_t pixels = uint64_t{w} * h;
      if (pixels > limits.max_whole_pixels) {
        return Say(TooLarge(w, h, limits.max_whole_pixels));
      }
      whole_.resize(static_cast<size_t>(pixels) * 3);
      return ReadTiles();
    }
    return {};
  }

  bool concurrent() const override { return info_.whole; }
  int chunk_rows() const override {
    return tiled_ ? 1 : static_cast<int>(chunk_rows_);
  }

  std::string Read(int y, int rows, float *pixels) override {
    const size_t row_floats = static_cast<size_t>(info_.width) * 3;
    if (info_.whole) {
      std::memcpy(pixels, whole_.data() + static_cast<size_t>(y) * row_floats,
                  static_cast<size_t>(rows) * row_floats * sizeof(float));
      return {};
    }
    for (int i = 0; i < rows; ++i) {
      const uint32_t row = static_cast<uint32_t>(y + i);
      const uint32_t strip = row / chunk_rows_;
      if (strip != strip_) {
        std::string error = DecodeStrip(strip);
        if (!error.empty()) return error;
      }
      Convert(row - strip * chunk_rows_, 0, static_cast<uint32_t>(info_.width),
              pixels + static_cast<size_t>(i) * row_floats, 3);
    }
    return {};
  }

 private:
  std::string Say(const std::string &cause) const {
    return name_ + ": " + cause;
  }
  // A failed read of the source is its own error, which names the file.
  std::string Failed() const {
    if (!client_.error.empty()) return client_.error;
    return Say(std::string(kCorrupt) +
               (messages_.error.empty()
                    ? std::string()
                    : " (libtiff: " + messages_.error + ")"));
  }

  // Where the colour samples of the decoded chunk are.
  Plane PlaneOf(size_t c) const {
    Plane p;
    const size_t width = chunk_width_;
    if (separate_) {
      p.base = chunks_[c].data();
      p.pixel = sample_bytes_;
    } else {
      p.base = chunks_[0].data() + c * sample_bytes_;
      p.pixel = sample_bytes_ * samples_;
    }
    p.row = p.pixel * width;
    return p;
  }

  // Pixels [x0, x1) of row `r` of the decoded chunk into `out`, RGB with
  // `stride` floats a pixel.
  void Convert(uint32_t r, uint32_t x0, uint32_t x1, float *out,
               size_t stride) const {
    for (size_t c = 0; c < colours_; ++c) {
      const Plane p = PlaneOf(c);
      const unsigned char *s = p.base + r * p.row;
      float *o = out + c;
      for (uint32_t x = x0; x < x1; ++x, s += p.pixel, o += stride) {
        if (is_float_) {
          std::memcpy(o, s, sizeof(float));
        } else if (sample_bytes_ == 2) {
          uint16_t v;
          std::memcpy(&v, s, sizeof v);
          *o = lut_[v];
        } else {
          *o = lut_[*s];
        }
      }
    }
    if (colours_ == 1) {
      for (uint32_t x = x0; x < x1; ++x) {
        float *o = out + static_cast<size_t>(x - x0) * stride;
        o[1] = o[2] = o[0];
      }
    }
  }

  std::string DecodeStrip(uint32_t strip) {
    const uint32_t per_plane = TIFFNumberOfStrips(tiff_.get()) /
                               static_cast<uint32_t>(separate_ ? samples_ : 1);
    for (size_t c = 0; c < chunks_.size(); ++c) {
      const auto index = static_cast<uint32_t>(strip + c * per_plane);
      if (TIFFReadEncodedStrip(tiff_.get(), index, chunks_[c].data(),
                               static_cast<tmsize_t>(chunks_[c].size())) < 0) {
        strip_ = UINT32_MAX;
        return Failed();
      }
    }
    strip_ = strip;
    return {};
  }

  std::string ReadTiles() {
    TIFF *t = tiff_.get();
    const auto w = static_cast<uint32_t>(info_.width);
    const auto h = static_cast<uint32_t>(info_.height);
    for (uint32_t ty = 0; ty < h; ty += chunk_rows_) {
      for (uint32_t tx = 0; tx < w; tx += chunk_width_) {
        for (size_t c = 0; c < chunks_.size(); ++c) {
          const uint32_t tile =
              TIFFComputeTile(t, tx, ty, 0, static_cast<uint16_t>(c));
          if (TIFFReadEncodedTile(t, tile, chunks_[c].data(),
                                  static_cast<tmsize_t>(chunks_[c].size())) <
              0) {
            return Failed();
          }
        }
        const uint32_t x1 = std::min(w, tx + chunk_width_);
        const uint32_t y1 = std::min(h, ty + chunk_rows_);
        for (uint32_t y = ty; y < y1; ++y) {
          Convert(y - ty, 0, x1 - tx, whole_.data() + (size_t{y} * w + tx) * 3,
                  3);
        }
      }
    }
    tiff_.reset();
    return {};
  }

  SourceClient client_;
  std::string name_;
  Messages messages_;
  Tiff tiff_{nullptr, TIFFClose};
  bool tiled_ = false, separate_ = false, is_float_ = false;
  size_t samples_ = 1, colours_ = 3, sample_bytes_ = 1;
  uint32_t chunk_width_ = 0, chunk_rows_ = 1;
  uint32_t strip_ = UINT32_MAX;  // the strip in chunks_
  std::vector<float> lut_;
  // The decoded strip or tile: one buffer, or one a colour plane.
  std::vector<std::vector<unsigned char>> chunks_;
  std::vector<float> whole_;  // a tiled file's every pixel, RGB
};

// The sink as the library's client. The library goes back to write the
// first directory's offset, and seeks to the end to append.
struct SinkClient {
  ByteSink *sink;
  uint64_t end = 0;   // bytes written so far, the farthest
  std::string error;  // the sink's first, which names the file
};

tmsize_t SinkWrite(thandle_t h, void *data, tmsize_t n) {
  auto *c = static_cast<SinkClient *>(h);
  if (n < 0 || !c->error.empty()) return -1;
  c->error = c->sink->Write(data, static_cast<size_t>(n));
  if (!c->error.empty()) return -1;
  c->end = std::max(c->end, c->sink->position());
  return n;
}

tmsize_t NoRead(thandle_t, void *, tmsize_t) { return -1; }

toff_t SinkSeek(thandle_t h, toff_t offset, int whence) {
  auto *c = static_cast<SinkClient *>(h);
  const uint64_t base = whence == SEEK_CUR   ? c->sink->position()
                        : whence == SEEK_END ? c->end
                                             : 0;
  const uint64_t to = base + offset;
  if (to != c->sink->position() && c->error.empty()) {
    c->error = c->sink->Seek(to);
  }
  return c->error.empty() ? to : static_cast<toff_t>(-1);
}

toff_t SinkSize(thandle_t h) { return static_cast<SinkClient *>(h)->end; }

// Rounded in double: a float product can round across the half-way mark.
uint16_t QuantiseTo(float v, double top) {
  if (!(v > 0.0f)) return 0;  // NaN too
  if (v >= 1.0f) return static_cast<uint16_t>(top);
  return static_cast<uint16_t>(std::lround(static_cast<double>(v) * top));
}

// The strip rows a strip holds when the layout does not say: about 256 KiB.
constexpr size_t kStripBytes = size_t{1} << 18;

// Rows become samples in Prepare, on the workers, and each strip or row of
// tiles wholly inside the band is compressed there too, by a libtiff of its
// own; Write writes those as they are, in order, and gathers the rows of a
// chunk that a band's edge cuts, to have the library compress it once whole.
// Either way a chunk's bytes are the same, so the file does not depend on
// the bands.
class TiffRowEncoder final : public RowEncoder {
 public:
  TiffRowEncoder(int width, int height, int channels, const TiffLayout &layout,
                 const RowImageInfo *input, ByteSink *sink, std::string name)
      : width_(static_cast<size_t>(width)),
        height_(height),
        channels_(static_cast<size_t>(channels)),
        layout_(layout),
        colours_(layout.grey ? 1 : 3),
        samples_(colours_ + (layout.alpha && channels == 4 ? 1 : 0)),
        sample_bytes_(static_cast<size_t>(layout.bits / 8)),
        pixel_bytes_(samples_ * sample_bytes_),
        step_(layout.separate ? sample_bytes_ : pixel_bytes_),
        row_bytes_(width_ * pixel_bytes_),
        sink_(sink),
        name_(std::move(name)),
        memory_(&buffer_),
        client_{sink->seekable() ? sink : &memory_, 0, {}} {
    SilenceGlobalHandlers();
    tiled_ = layout.tile_width > 0 && layout.tile_height > 0;
    chunk_rows_ = tiled_ ? layout.tile_height
                  : layout.rows_per_strip > 0
                      ? std::min(layout.rows_per_strip, height)
                      : static_cast<int>(std::clamp<size_t>(
                            kStripBytes / std::max<size_t>(row_bytes_, 1), 1,
                            static_cast<size_t>(height)));
    const Options options = MakeOptions(&messages_);
    if (!options) {
      error_ = Say("out of memory");
      return;
    }
    tiff_.reset(TIFFClientOpenExt(name_.c_str(), "w", &client_, NoRead,
                                  SinkWrite, SinkSeek, NoClose, SinkSize, NoMap,
                                  NoUnmap, options.get()));
    if (!tiff_) {
      error_ = Failed();
      return;
    }
    // The profile and the descriptive tags in the file's own directory
    // alone: the chunks' libtiffs need only the layout.
    TIFF *t = tiff_.get();
    bool ok = SetFields(t);
    if (ok && input != nullptr && !input->icc_profile.empty()) {
      ok = TIFFSetField(t, TIFFTAG_ICCPROFILE,
                        static_cast<uint32_t>(input->icc_profile.size()),
                        input->icc_profile.data());
    }
    if (ok && input != nullptr && input->tiff) {
      ok = WriteDescriptiveTags(t, input->desc.attributes);
    }
    if (!ok) {
      error_ = Failed();
      return;
    }
    rows_.resize(row_bytes_ * static_cast<size_t>(chunk_rows_));
  }

  int chunk_rows() const override { return chunk_rows_; }

  // The band's samples, then each chunk wholly inside it compressed, then
  // an index of those, then their count.
  void Prepare(int y, int rows, const float *pixels,
               std::vector<unsigned char> *prepared) override {
    const size_t n = width_ * static_cast<size_t>(rows);
    prepared->resize(n * pixel_bytes_);
    unsigned char *out = prepared->data();
    const bool alpha = samples_ > colours_;
    for (size_t i = 0; i < n; ++i) {
      const float *p = pixels + i * channels_;
      unsigned char *o = out + i * pixel_bytes_;
      for (size_t c = 0; c < samples_; ++c) {
        // Colour is sRGB in 8 and 16 bits; alpha is linear.
        const bool is_alpha = alpha && c == colours_;
        const float v = is_alpha ? p[3] : p[c];
        if (layout_.bits == 32) {
          std::memcpy(o + c * 4, &v, 4);
        } else if (layout_.bits == 16) {
          const uint16_t q =
              QuantiseTo(is_alpha ? v : LinearToSrgb(v), 65535.0);
          std::memcpy(o + c * 2, &q, 2);
        } else {
          o[c] = static_cast<unsigned char>(
              QuantiseTo(is_alpha ? v : LinearToSrgb(v), 255.0));
        }
      }
    }
    Compress(y, rows, prepared);
  }

  std::string Write(int y, int rows, const float *pixels,
                    const std::vector<unsigned char> &prepared) override {
    if (!error_.empty()) return error_;
    if (y != written_) return Fail("rows written out of order");
    const size_t samples = row_bytes_ * static_cast<size_t>(rows);
    const std::vector<unsigned char> *band = &prepared;
    std::vector<unsigned char> own;
    if (prepared.size() < samples + sizeof(uint64_t)) {
      Prepare(y, rows, pixels, &own);  // Prepare was not called
      band = &own;
    }
    uint64_t count = 0;
    std::memcpy(&count, band->data() + band->size() - sizeof count,
                sizeof count);
    std::vector<Compressed> index(count);
    if (count != 0) {
      std::memcpy(index.data(),
                  band->data() + band->size() - sizeof count -
                      count * sizeof(Compressed),
                  count * sizeof(Compressed));
    }
    const unsigned char *compressed = band->data() + samples;
    size_t next = 0;  // the next index entry
    for (int done = 0; done < rows;) {
      const int at = y + done;
      if (next < count && index[next].first == static_cast<uint64_t>(at)) {
        const Compressed &c = index[next++];
        if (!EmitRaw(at, compressed, c)) return error_;
        compressed += c.bytes;
        done += static_cast<int>(c.rows);
        continue;
      }
      const int in_chunk = at % chunk_rows_;
      const int n = std::min(rows - done, chunk_rows_ - in_chunk);
      std::memcpy(rows_.data() + static_cast<size_t>(in_chunk) * row_bytes_,
                  band->data() + static_cast<size_t>(done) * row_bytes_,
                  static_cast<size_t>(n) * row_bytes_);
      done += n;
      const int end = y + done;
      if (end % chunk_rows_ == 0 || end == height_) {
        const int first = (end - 1) / chunk_rows_ * chunk_rows_;
        if (!Emit(first, end - first)) return error_;
      }
    }
    written_ = y + rows;
    return {};
  }

  std::string Finish() override {
    if (!error_.empty()) return error_;
    if (written_ != height_) return Fail("not every row was written");
    // Closing writes the directory; its failure is said by the handlers.
    const bool flushed = TIFFFlush(tiff_.get()) != 0;
    tiff_.reset();
    if (!flushed) return error_ = Failed();
    if (!client_.error.empty()) return error_ = client_.error;
    if (!sink_->seekable())
      error_ = sink_->Write(buffer_.data(), buffer_.size());
    return error_;
  }

 private:
  // A chunk Prepare compressed, as its index has it: the rows from `first`,
  // and the bytes of each strip or tile of them, one after another.
  struct Compressed {
    uint64_t first;
    uint64_t rows;
    uint64_t bytes;  // of them all
    uint64_t parts;  // strips or tiles: their sizes lead the bytes
  };

  // Every tag of the layout on `t`, opened for writing.
  bool SetFields(TIFF *t) const {
    const TiffLayout &layout = layout_;
    const bool is_float = layout.bits == 32;
    const auto compression = static_cast<uint16_t>(layout.compression);
    bool ok =
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width_)) &&
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height_)) &&
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE,
                     static_cast<uint16_t>(layout.bits)) &&
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL,
                     static_cast<uint16_t>(samples_)) &&
        TIFFSetField(t, TIFFTAG_SAMPLEFORMAT,
                     static_cast<uint16_t>(is_float ? SAMPLEFORMAT_IEEEFP
                                                    : SAMPLEFORMAT_UINT)) &&
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
                     static_cast<uint16_t>(layout.grey ? PHOTOMETRIC_MINISBLACK
                                                       : PHOTOMETRIC_RGB)) &&
        TIFFSetField(
            t, TIFFTAG_PLANARCONFIG,
            static_cast<uint16_t>(layout.separate ? PLANARCONFIG_SEPARATE
                                                  : PLANARCONFIG_CONTIG)) &&
        TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    if (ok && samples_ > colours_) {
      const uint16_t extra =
          layout.associated ? EXTRASAMPLE_ASSOCALPHA : EXTRASAMPLE_UNASSALPHA;
      ok = TIFFSetField(t, TIFFTAG_EXTRASAMPLES, uint16_t{1}, &extra);
    }
    if (ok && layout.predictor != PREDICTOR_NONE &&
        (compression == COMPRESSION_LZW ||
         compression == COMPRESSION_ADOBE_DEFLATE)) {
      // The floating-point predictor is for float samples alone.
      const auto predictor = static_cast<uint16_t>(
          layout.predictor == PREDICTOR_FLOATINGPOINT && !is_float
              ? PREDICTOR_HORIZONTAL
              : layout.predictor);
      ok = TIFFSetField(t, TIFFTAG_PREDICTOR, predictor);
    }
    if (ok && tiled_) {
      ok = TIFFSetField(t, TIFFTAG_TILEWIDTH,
                        static_cast<uint32_t>(layout.tile_width)) &&
           TIFFSetField(t, TIFFTAG_TILELENGTH,
                        static_cast<uint32_t>(layout.tile_height));
    } else if (ok) {
      ok = TIFFSetField(t, TIFFTAG_ROWSPERSTRIP,
                        static_cast<uint32_t>(chunk_rows_));
    }
    return ok;
  }

  // The chunks wholly inside the band of rows [y, y + rows) whose samples
  // lead `prepared`, compressed after them by a libtiff of their own: a
  // file of the output's layout in memory, of which only these chunks are
  // written and which is never finished. The index and its count follow.
  // A chunk that fails is left out, for Write to compress and report.
  void Compress(int y, int rows, std::vector<unsigned char> *prepared) const {
    std::vector<Compressed> index;
    const int first_whole = (y + chunk_rows_ - 1) / chunk_rows_ * chunk_rows_;
    std::vector<unsigned char> file;
    MemorySink memory(&file);
    SinkClient client{&memory, 0, {}};
    Messages messages;
    Tiff tiff{nullptr, TIFFCleanup};
    std::vector<unsigned char> tile;
    for (int first = first_whole; first < y + rows; first += chunk_rows_) {
      const int count = std::min(chunk_rows_, height_ - first);
      if (first + count > y + rows) break;
      if (!tiff) {
        const Options options = MakeOptions(&messages);
        if (!options) return Finish(prepared, index);
        tiff.reset(TIFFClientOpenExt(name_.c_str(), "w", &client, NoRead,
                                     SinkWrite, SinkSeek, NoClose, SinkSize,
                                     NoMap, NoUnmap, options.get()));
        if (!tiff || !SetFields(tiff.get())) return Finish(prepared, index);
      }
      TIFF *t = tiff.get();
      const unsigned char *from =
          prepared->data() + static_cast<size_t>(first - y) * row_bytes_;
      std::vector<uint32_t> parts;
      for (size_t s = 0; s < Planes(); ++s) {
        for (size_t x = 0; x < width_; x += Across()) {
          size_t bytes = 0;
          // (The library does not change what it is given to compress.)
          auto *data = const_cast<unsigned char *>(
              Part(from, count, s, x, &tile, &bytes));
          parts.push_back(PartId(t, first, s, x));
          const tmsize_t n = static_cast<tmsize_t>(bytes);
          if ((tiled_ ? TIFFWriteEncodedTile(t, parts.back(), data, n)
                      : TIFFWriteEncodedStrip(t, parts.back(), data, n)) < 0) {
            return Finish(prepared, index);
          }
        }
      }
      if (!client.error.empty()) return Finish(prepared, index);
      // Each part's size, then each part's bytes, as the library put them.
      Compressed c{static_cast<uint64_t>(first), static_cast<uint64_t>(count),
                   parts.size() * sizeof(uint64_t), parts.size()};
      const size_t at = prepared->size();
      prepared->resize(at + c.bytes);
      for (size_t k = 0; k < parts.size(); ++k) {
        const uint64_t offset = TIFFGetStrileOffset(t, parts[k]);
        const uint64_t bytes = TIFFGetStrileByteCount(t, parts[k]);
        if (offset > file.size() || bytes > file.size() - offset) {
          prepared->resize(at);
          return Finish(prepared, index);
        }
        std::memcpy(prepared->data() + at + k * sizeof(uint64_t), &bytes,
                    sizeof bytes);
        prepared->insert(
            prepared->end(), file.begin() + static_cast<std::ptrdiff_t>(offset),
            file.begin() + static_cast<std::ptrdiff_t>(offset + bytes));
        c.bytes += bytes;
      }
      index.push_back(c);
    }
    Finish(prepared, index);
  }

  static void Finish(std::vector<unsigned char> *prepared,
                     const std::vector<Compressed> &index) {
    const uint64_t count = index.size();
    const auto *p = reinterpret_cast<const unsigned char *>(index.data());
    prepared->insert(prepared->end(), p, p + count * sizeof(Compressed));
    p = reinterpret_cast<const unsigned char *>(&count);
    prepared->insert(prepared->end(), p, p + sizeof count);
  }

  // The chunk of rows [first, ...) Prepare compressed, at `bytes`: its
  // parts plane by plane, each plane's strip or tiles left to right.
  bool EmitRaw(int first, const unsigned char *bytes, const Compressed &c) {
    TIFF *t = tiff_.get();
    const unsigned char *data =
        bytes + static_cast<size_t>(c.parts) * sizeof(uint64_t);
    const size_t across = (width_ + Across() - 1) / Across();
    for (size_t k = 0; k < c.parts; ++k) {
      uint64_t size = 0;
      std::memcpy(&size, bytes + k * sizeof size, sizeof size);
      const uint32_t id = PartId(t, first, k / across, k % across * Across());
      const tmsize_t n = static_cast<tmsize_t>(size);
      auto *d = const_cast<unsigned char *>(data);
      const tmsize_t wrote = tiled_ ? TIFFWriteRawTile(t, id, d, n)
                                    : TIFFWriteRawStrip(t, id, d, n);
      if (wrote != n) {
        error_ = Failed();
        return false;
      }
      data += size;
    }
    return true;
  }

  // The planes a chunk has: one for each sample when they are separate.
  size_t Planes() const { return layout_.separate ? samples_ : 1; }
  // The columns of a part: a tile's width, or a strip's, the whole row.
  size_t Across() const {
    return tiled_ ? static_cast<size_t>(layout_.tile_width) : width_;
  }

  // The strip or tile of plane `s` (every sample when they are contiguous)
  // at column `x` and row `first`.
  uint32_t PartId(TIFF *t, int first, size_t s, size_t x) const {
    const auto plane = static_cast<uint16_t>(s);
    return tiled_ ? TIFFComputeTile(t, static_cast<uint32_t>(x),
                                    static_cast<uint32_t>(first), 0, plane)
                  : TIFFComputeStrip(t, static_cast<uint32_t>(first), plane);
  }

  // The part of the `rows` rows at `from` that PartId names, with its size
  // in `bytes`: the rows themselves for a contiguous strip, else gathered
  // into `buffer`. Past the image's edge a tile is zeros.
  const unsigned char *Part(const unsigned char *from, int rows, size_t s,
                            size_t x, std::vector<unsigned char> *buffer,
                            size_t *bytes) const {
    const size_t n = static_cast<size_t>(rows);
    if (!tiled_ && !layout_.separate) {
      *bytes = n * row_bytes_;
      return from;
    }
    const size_t across = Across();
    const size_t lines = tiled_ ? static_cast<size_t>(layout_.tile_height) : n;
    buffer->assign(across * step_ * lines, 0);
    const size_t x1 = std::min(width_, x + across);
    for (size_t r = 0; r < n; ++r) {
      const unsigned char *in = from + r * row_bytes_ + x * pixel_bytes_;
      unsigned char *o = buffer->data() + r * across * step_;
      if (!layout_.separate) {
        std::memcpy(o, in, (x1 - x) * pixel_bytes_);
        continue;
      }
      in += s * sample_bytes_;
      for (size_t c = x; c < x1; ++c, in += pixel_bytes_, o += sample_bytes_) {
        std::memcpy(o, in, sample_bytes_);
      }
    }
    *bytes = buffer->size();
    return buffer->data();
  }

  // The `rows` gathered from row `first` as a strip, or as a row of tiles,
  // of each plane.
  bool Emit(int first, int rows) {
    TIFF *t = tiff_.get();
    for (size_t s = 0; s < Planes(); ++s) {
      for (size_t x = 0; x < width_; x += Across()) {
        size_t bytes = 0;
        auto *data = const_cast<unsigned char *>(
            Part(rows_.data(), rows, s, x, &tile_, &bytes));
        const uint32_t id = PartId(t, first, s, x);
        const tmsize_t n = static_cast<tmsize_t>(bytes);
        if ((tiled_ ? TIFFWriteEncodedTile(t, id, data, n)
                    : TIFFWriteEncodedStrip(t, id, data, n)) < 0) {
          error_ = Failed();
          return false;
        }
      }
    }
    return true;
  }

  std::string Say(const std::string &cause) const {
    return name_ + ": " + cause;
  }
  std::string Fail(const std::string &cause) {
    if (error_.empty()) error_ = Say(cause);
    return error_;
  }
  // The sink's own error names the file already.
  std::string Failed() const {
    if (!client_.error.empty()) return client_.error;
    return Say("libtiff: " + (messages_.error.empty()
                                  ? std::string("could not write the file")
                                  : messages_.error));
  }

  size_t width_;
  int height_;
  size_t channels_;
  TiffLayout layout_;
  size_t colours_, samples_, sample_bytes_, pixel_bytes_, step_, row_bytes_;
  ByteSink *sink_;
  std::string name_;
  // One that cannot seek gets the file whole, at Finish.
  std::vector<unsigned char> buffer_;
  MemorySink memory_;
  SinkClient client_;
  Messages messages_;
  Tiff tiff_{nullptr, TIFFClose};
  bool tiled_ = false;
  int chunk_rows_ = 1;
  int written_ = 0;
  std::vector<unsigned char> rows_;  // the strip, or row of tiles, gathering
  std::vector<unsigned char> tile_;  // a part gathered
  std::string error_;
};

}  // namespace

DecoderResult OpenTiff(ByteSource *source, const std::string &name,
                       const DecodeLimits &limits, std::string *error) {
  auto decoder = std::make_unique<TiffDecoder>(source, name);
  *error = decoder->Open(limits);
  if (!error->empty()) return nullptr;
  return decoder;
}

std::unique_ptr<RowEncoder> TiffEncoder(int width, int height, int channels,
                                        const TiffLayout &layout,
                                        const RowImageInfo *input,
                                        ByteSink *sink,
                                        const std::string &name) {
  return std::make_unique<TiffRowEncoder>(width, height, channels, layout,
                                          input, sink, name);
}

}  // namespace mirel::host
