// clang-format off
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "image_codecs.h"

namespace mirel::host {
namespace {

// A progressive file may hold any number of scans, each a pass over the
// whole image: bounded so a small file cannot take minutes.
constexpr int kMaxScans = 500;

struct ErrorManager {
  jpeg_error_mgr pub;
  jpeg_progress_mgr progress;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool source_failed;  // the source's own error, not the file's
  const std::string *name;
  std::vector<std::string> *warnings;
};

// The file read through a SequentialReader, a buffer at a time.
struct SourceManager {
  jpeg_source_mgr pub;
  SequentialReader *reader;
  unsigned char *buffer;
  size_t size;
};

constexpr size_t kSourceBuffer = size_t{1} << 16;

// libjpeg reports errors by a callback that must not return, through its
// own C frames, where an exception may not pass: setjmp and longjmp, as its
// documentation has it.
// NOLINTBEGIN(cert-err52-cpp)

// libjpeg's default would print and exit the process.
[[noreturn]] void ErrorExit(j_common_ptr cinfo) {
  auto *err = reinterpret_cast<ErrorManager *>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Warnings that leave the picture whole are passed on; any other warning
// means corrupt or missing data that libjpeg would paper over with grey,
// so the file is refused.
void EmitMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  auto *err = reinterpret_cast<ErrorManager *>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  switch (cinfo->err->msg_code) {
    case JWRN_ADOBE_XFORM:
    case JWRN_EXTRANEOUS_DATA:
    case JWRN_JFIF_MAJOR:
      if (err->warnings->size() < 8) {
        err->warnings->push_back(*err->name + ": " + err->message);
      }
      return;
    default: std::longjmp(err->jump, 1);
  }
}

void CountScans(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  const auto *d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > kMaxScans) {
    auto *err = reinterpret_cast<ErrorManager *>(cinfo->err);
    (void)std::snprintf(err->message, sizeof err->message, "more than %d scans",
                        kMaxScans);
    std::longjmp(err->jump, 1);
  }
}

void InitSource(j_decompress_ptr) {}

boolean FillInputBuffer(j_decompress_ptr cinfo) {
  auto *src = reinterpret_cast<SourceManager *>(cinfo->src);
  const size_t got = src->reader->Read(src->buffer, src->size);
  if (got == 0) {
    if (!src->reader->error().empty()) {
      auto *err = reinterpret_cast<ErrorManager *>(cinfo->err);
      err->source_failed = true;
      std::longjmp(err->jump, 1);
    }
    // As libjpeg's own sources do at the end: a warning (which refuses the
    // file) and an end marker, should the warning return.
    WARNMS(cinfo, JWRN_JPEG_EOF);
    static const JOCTET kEnd[2] = {0xff, JPEG_EOI};
    src->pub.next_input_byte = kEnd;
    src->pub.bytes_in_buffer = sizeof kEnd;
    return TRUE;
  }
  src->pub.next_input_byte = src->buffer;
  src->pub.bytes_in_buffer = got;
  return TRUE;
}

void SkipInputData(j_decompress_ptr cinfo, long bytes) {
  auto *src = reinterpret_cast<SourceManager *>(cinfo->src);
  if (bytes <= 0) return;
  const auto n = static_cast<size_t>(bytes);
  if (n <= src->pub.bytes_in_buffer) {
    src->pub.next_input_byte += n;
    src->pub.bytes_in_buffer -= n;
    return;
  }
  // Past the end, the next fill finds nothing.
  src->reader->Seek(src->reader->position() + (n - src->pub.bytes_in_buffer));
  src->pub.bytes_in_buffer = 0;
}

void TermSource(j_decompress_ptr) {}

uint32_t Read(const unsigned char *p, int bytes, bool big) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) {
    v |= uint32_t{p[i]} << (8 * (big ? bytes - 1 - i : i));
  }
  return v;
}

// A JPEG streamed a band at a time when its rows come in order (one scan,
// no turn); else read whole at Open, turned, and its rows handed out.
//
// No C++ object is made between a setjmp and a longjmp to it: every one is
// made before, so none is skipped over.
class JpegDecoder final : public RowDecoder {
 public:
  JpegDecoder(ByteSource *source, std::string name)
      : reader_(source, kSourceBuffer),
        buffer_(kSourceBuffer),
        name_(std::move(name)) {
    err_.message[0] = '\0';
    err_.source_failed = false;
    err_.name = &name_;
    err_.warnings = &info_.warnings;
    err_.progress = jpeg_progress_mgr{};
    err_.progress.progress_monitor = CountScans;
    src_.pub.init_source = InitSource;
    src_.pub.fill_input_buffer = FillInputBuffer;
    src_.pub.skip_input_data = SkipInputData;
    src_.pub.resync_to_restart = jpeg_resync_to_restart;
    src_.pub.term_source = TermSource;
    src_.pub.next_input_byte = nullptr;
    src_.pub.bytes_in_buffer = 0;
    src_.reader = &reader_;
    src_.buffer = buffer_.data();
    src_.size = buffer_.size();
    for (int i = 0; i < 256; ++i) {
      lut_[i] = SrgbToLinear(static_cast<float>(i) / 255.0f);
    }
  }
  JpegDecoder(const JpegDecoder &) = delete;
  JpegDecoder &operator=(const JpegDecoder &) = delete;
  ~JpegDecoder() override {
    if (created_) jpeg_destroy_decompress(&cinfo_);
  }

  // Returns an error naming the file, empty when the rows can be read.
  std::string Open(const DecodeLimits &limits) {
    if (!Start()) return Failure();
    const size_t w = cinfo_.image_width, h = cinfo_.image_height;
    if (static_cast<uint64_t>(w) * h > limits.max_pixels) {
      return name_ + ": " + TooLarge(w, h, limits.max_pixels);
    }
    for (jpeg_saved_marker_ptr m = cinfo_.marker_list; m != nullptr;
         m = m->next) {
      if (m->marker == JPEG_APP0 + 1) {
        orientation_ = ExifOrientation(m->data, m->data_length);
        if (orientation_ != 0) break;
      }
    }
    info_.whole = jpeg_has_multiple_scans(&cinfo_) ||
                  (orientation_ >= 2 && orientation_ <= 8);
    if (info_.whole && static_cast<uint64_t>(w) * h > limits.max_whole_pixels) {
      return name_ + ": " + TooLarge(w, h, limits.max_whole_pixels);
    }
    if (!Decompress()) return Failure();
    info_.width = static_cast<int>(cinfo_.output_width);
    info_.height = static_cast<int>(cinfo_.output_height);
    info_.channels = 3;
    row_.resize(size_t{cinfo_.output_width} * 3);
    if (info_.whole) {
      image_.width = info_.width;
      image_.height = info_.height;
      image_.channels = 3;
      image_.pixels.resize(row_.size() * cinfo_.output_height);
      if (!Scan(info_.height, image_.pixels.data())) return Failure();
      ApplyOrientation(orientation_, &image_);
      info_.width = image_.width;
      info_.height = image_.height;
      jpeg_destroy_decompress(&cinfo_);
      created_ = false;
    }
    return {};
  }

  bool concurrent() const override { return info_.whole; }

  std::string Read(int y, int rows, float *pixels) override {
    if (info_.whole) {
      const size_t row = static_cast<size_t>(image_.width) * 3;
      std::memcpy(pixels, image_.pixels.data() + static_cast<size_t>(y) * row,
                  static_cast<size_t>(rows) * row * sizeof(float));
      return {};
    }
    if (!failed_.empty()) return failed_;
    if (y != next_row_) return name_ + ": rows read out of order";
    if (!Scan(rows, pixels)) failed_ = Failure();
    return failed_;
  }

 private:
  // Up to the header read and checked.
  bool Start() {
    if (setjmp(err_.jump) != 0) return false;
    cinfo_.err = jpeg_std_error(&err_.pub);
    err_.pub.error_exit = ErrorExit;
    err_.pub.emit_message = EmitMessage;
    jpeg_create_decompress(&cinfo_);
    created_ = true;
    cinfo_.progress = &err_.progress;
    cinfo_.src = &src_.pub;
    jpeg_save_markers(&cinfo_, JPEG_APP0 + 1, 0xffff);
    jpeg_read_header(&cinfo_, TRUE);
    if (cinfo_.jpeg_color_space == JCS_CMYK ||
        cinfo_.jpeg_color_space == JCS_YCCK) {
      (void)std::snprintf(err_.message, sizeof err_.message,
                          "a CMYK JPEG, which is not read: convert it to RGB");
      return false;
    }
    if (cinfo_.jpeg_color_space != JCS_GRAYSCALE &&
        cinfo_.jpeg_color_space != JCS_YCbCr &&
        cinfo_.jpeg_color_space != JCS_RGB) {
      (void)std::snprintf(err_.message, sizeof err_.message,
                          "a JPEG of %d components in no colour space it reads",
                          cinfo_.num_components);
      return false;
    }
    return true;
  }

  bool Decompress() {
    if (setjmp(err_.jump) != 0) return false;
    cinfo_.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo_);
    return true;
  }

  // The next `rows` rows into `pixels`; the file's end read after its last.
  bool Scan(int rows, float *pixels) {
    if (setjmp(err_.jump) != 0) return false;
    const size_t row = row_.size();
    for (int i = 0; i < rows; ++i) {
      JSAMPROW line = row_.data();
      if (jpeg_read_scanlines(&cinfo_, &line, 1) != 1) {
        (void)std::snprintf(err_.message, sizeof err_.message, "no more rows");
        return false;
      }
      float *out = pixels + static_cast<size_t>(i) * row;
      for (size_t k = 0; k < row; ++k) out[k] = lut_[row_[k]];
    }
    next_row_ += rows;
    if (cinfo_.output_scanline == cinfo_.output_height) {
      jpeg_finish_decompress(&cinfo_);
    }
    return true;
  }

  std::string Failure() const {
    if (err_.source_failed) return reader_.error();
    return name_ +
           ": truncated or corrupt JPEG (libjpeg-turbo: " + err_.message + ")";
  }

  SequentialReader reader_;
  std::vector<unsigned char> buffer_;
  std::string name_;
  ErrorManager err_{};
  SourceManager src_{};
  jpeg_decompress_struct cinfo_{};
  bool created_ = false;
  int orientation_ = 0;
  int next_row_ = 0;
  float lut_[256] = {};
  std::vector<unsigned char> row_;  // the row being decoded
  Image image_;                     // the whole image, when read whole
  std::string failed_;
};

// NOLINTEND(cert-err52-cpp)

}  // namespace

int ExifOrientation(const unsigned char *data, size_t size) {
  static const unsigned char kExif[6] = {'E', 'x', 'i', 'f', 0, 0};
  if (size < 6 + 8 || std::memcmp(data, kExif, 6) != 0) return 0;
  const unsigned char *tiff = data + 6;
  const size_t n = size - 6;
  bool big;
  if (tiff[0] == 'I' && tiff[1] == 'I') {
    big = false;
  } else if (tiff[0] == 'M' && tiff[1] == 'M') {
    big = true;
  } else {
    return 0;
  }
  if (Read(tiff + 2, 2, big) != 42) return 0;
  const uint32_t ifd = Read(tiff + 4, 4, big);
  if (ifd > n || n - ifd < 2) return 0;
  const uint32_t entries = Read(tiff + ifd, 2, big);
  // Each entry's 12 bytes lie inside the segment, or the list is bad.
  if ((n - ifd - 2) / 12 < entries) return 0;
  for (uint32_t i = 0; i < entries; ++i) {
    const unsigned char *e = tiff + ifd + 2 + size_t{12} * i;
    if (Read(e, 2, big) != 0x0112) continue;
    // SHORT, one value, held in the entry itself.
    if (Read(e + 2, 2, big) != 3 || Read(e + 4, 4, big) != 1) return 0;
    const uint32_t v = Read(e + 8, 2, big);
    return v >= 1 && v <= 8 ? static_cast<int>(v) : 0;
  }
  return 0;
}

void ApplyOrientation(int orientation, Image *image) {
  if (orientation < 2 || orientation > 8) return;
  const size_t w = static_cast<size_t>(image->width);
  const size_t h = static_cast<size_t>(image->height);
  const size_t ch = static_cast<size_t>(image->channels);
  const bool swap = orientation >= 5;
  const size_t ow = swap ? h : w, oh = swap ? w : h;
  std::vector<float> out(image->pixels.size());
  for (size_t y = 0; y < oh; ++y) {
    for (size_t x = 0; x < ow; ++x) {
      size_t sx = x, sy = y;
      switch (orientation) {
        case 2: sx = w - 1 - x; break;
        case 3:
          sx = w - 1 - x;
          sy = h - 1 - y;
          break;
        case 4: sy = h - 1 - y; break;
        case 5:
          sx = y;
          sy = x;
          break;
        case 6:
          sx = y;
          sy = h - 1 - x;
          break;
        case 7:
          sx = w - 1 - y;
          sy = h - 1 - x;
          break;
        case 8:
          sx = w - 1 - y;
          sy = x;
          break;
        default: break;
      }
      std::memcpy(&out[(y * ow + x) * ch], &image->pixels[(sy * w + sx) * ch],
                  ch * sizeof(float));
    }
  }
  image->pixels.swap(out);
  image->width = static_cast<int>(ow);
  image->height = static_cast<int>(oh);
}

DecoderResult OpenJpeg(ByteSource *source, const std::string &name,
                       const DecodeLimits &limits, std::string *error) {
  auto decoder = std::make_unique<JpegDecoder>(source, name);
  *error = decoder->Open(limits);
  if (!error->empty()) return nullptr;
  return decoder;
}

}  // namespace mirel::host
