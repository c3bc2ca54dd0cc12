// clang-format off
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <algorithm>
#include <cmath>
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
    ReadMarkers();
    info_.grey = cinfo_.jpeg_color_space == JCS_GRAYSCALE;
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
    jpeg_save_markers(&cinfo_, JPEG_APP0 + 2, 0xffff);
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

  // The orientation, and the Exif and ICC profile to carry over. A profile
  // whose chunks do not make one whole is left behind, not refused: the
  // pixels do not need it.
  void ReadMarkers() {
    static const unsigned char kExif[6] = {'E', 'x', 'i', 'f', 0, 0};
    static const unsigned char kIcc[12] = {'I', 'C', 'C', '_', 'P', 'R',
                                           'O', 'F', 'I', 'L', 'E', 0};
    std::vector<jpeg_saved_marker_ptr> chunks;
    int count = 0;
    bool chunks_ok = true;
    for (jpeg_saved_marker_ptr m = cinfo_.marker_list; m != nullptr;
         m = m->next) {
      if (m->marker == JPEG_APP0 + 1 && info_.exif.empty() &&
          m->data_length >= sizeof kExif &&
          std::memcmp(m->data, kExif, sizeof kExif) == 0) {
        orientation_ = ExifOrientation(m->data, m->data_length);
        info_.exif.assign(m->data + sizeof kExif, m->data + m->data_length);
      } else if (m->marker == JPEG_APP0 + 2 &&
                 m->data_length > sizeof kIcc + 2 &&
                 std::memcmp(m->data, kIcc, sizeof kIcc) == 0) {
        const int seq = m->data[sizeof kIcc];
        const int of = m->data[sizeof kIcc + 1];
        if (count == 0) {
          count = of;
          chunks.assign(static_cast<size_t>(count), nullptr);
        }
        if (seq < 1 || seq > count || of != count ||
            chunks[static_cast<size_t>(seq - 1)] != nullptr) {
          chunks_ok = false;
        } else {
          chunks[static_cast<size_t>(seq - 1)] = m;
        }
      }
    }
    for (const jpeg_saved_marker_ptr m : chunks) chunks_ok &= m != nullptr;
    if (!chunks_ok) return;
    for (const jpeg_saved_marker_ptr m : chunks) {
      info_.icc_profile.insert(info_.icc_profile.end(),
                               m->data + sizeof kIcc + 2,
                               m->data + m->data_length);
    }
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

// The encoder's output through a ByteSink, a buffer at a time. A failed
// write jumps out as an error would, the sink's message kept.
struct DestinationManager {
  jpeg_destination_mgr pub;
  ByteSink *sink;
  unsigned char *buffer;
  size_t size;
  std::string *sink_error;
};

void Flush(j_compress_ptr cinfo, size_t n) {
  auto *dst = reinterpret_cast<DestinationManager *>(cinfo->dest);
  if (n != 0) *dst->sink_error = dst->sink->Write(dst->buffer, n);
  if (!dst->sink_error->empty()) {
    auto *err = reinterpret_cast<ErrorManager *>(cinfo->err);
    err->source_failed = true;
    std::longjmp(err->jump, 1);
  }
  dst->pub.next_output_byte = dst->buffer;
  dst->pub.free_in_buffer = dst->size;
}

void InitDestination(j_compress_ptr cinfo) { Flush(cinfo, 0); }

// libjpeg asks for the whole buffer to be written, whatever it says free.
boolean EmptyOutputBuffer(j_compress_ptr cinfo) {
  Flush(cinfo, reinterpret_cast<DestinationManager *>(cinfo->dest)->size);
  return TRUE;
}

void TermDestination(j_compress_ptr cinfo) {
  const auto *dst = reinterpret_cast<DestinationManager *>(cinfo->dest);
  Flush(cinfo, dst->size - dst->pub.free_in_buffer);
}

unsigned char Quantise(float v) {
  if (!(v > 0.0f)) return 0;  // NaN too
  if (v >= 1.0f) return 255;
  return static_cast<unsigned char>(std::lround(v * 255.0f));
}

// The most bytes a marker's body may hold.
constexpr size_t kMaxMarkerBytes = 65533;

// 8-bit sRGB, RGB or grey: the bytes made by Prepare, on any thread, and
// handed to libjpeg by Write, which compresses as they come.
//
// As for the decoder, no C++ object is made between a setjmp and a longjmp.
class JpegRowEncoder final : public RowEncoder {
 public:
  JpegRowEncoder(int width, int height, int channels,
                 const EncodeOptions &options, ByteSink *sink, std::string name)
      : width_(static_cast<size_t>(width)),
        height_(height),
        channels_(static_cast<size_t>(channels)),
        components_(options.grey ? 1 : 3),
        quality_(std::clamp(options.quality, 1, 100)),
        buffer_(kSourceBuffer),
        name_(std::move(name)) {
    if (options.input != nullptr) {
      const std::vector<unsigned char> &exif = options.input->exif;
      if (!exif.empty() && exif.size() <= kMaxMarkerBytes - 6) {
        static const unsigned char kExif[6] = {'E', 'x', 'i', 'f', 0, 0};
        std::vector<unsigned char> tiff = exif;
        ClearExifOrientation(&tiff);
        exif_.assign(kExif, kExif + sizeof kExif);
        exif_.insert(exif_.end(), tiff.begin(), tiff.end());
      }
      icc_ = options.input->icc_profile;
    }
    err_.message[0] = '\0';
    err_.source_failed = false;
    err_.name = &name_;
    err_.warnings = &warnings_;
    dest_.pub.init_destination = InitDestination;
    dest_.pub.empty_output_buffer = EmptyOutputBuffer;
    dest_.pub.term_destination = TermDestination;
    dest_.sink = sink;
    dest_.buffer = buffer_.data();
    dest_.size = buffer_.size();
    dest_.sink_error = &sink_error_;
  }
  JpegRowEncoder(const JpegRowEncoder &) = delete;
  JpegRowEncoder &operator=(const JpegRowEncoder &) = delete;
  ~JpegRowEncoder() override {
    if (created_) jpeg_destroy_compress(&cinfo_);
  }

  void Prepare(int, int rows, const float *pixels,
               std::vector<unsigned char> *prepared) override {
    const size_t n = width_ * static_cast<size_t>(rows);
    prepared->resize(n * components_);
    unsigned char *out = prepared->data();
    for (size_t i = 0; i < n; ++i) {
      const float *p = pixels + i * channels_;
      if (components_ == 1) {
        // Rec. 709 luma, of linear light as the colours are.
        out[i] = Quantise(
            LinearToSrgb(0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2]));
      } else {
        for (size_t c = 0; c < 3; ++c) {
          out[i * 3 + c] = Quantise(LinearToSrgb(p[c]));
        }
      }
    }
  }

  std::string Write(int y, int rows, const float *pixels,
                    const std::vector<unsigned char> &prepared) override {
    if (!error_.empty()) return error_;
    if (y != written_) return Fail("rows written out of order");
    const size_t row = width_ * components_;
    const std::vector<unsigned char> *band = &prepared;
    std::vector<unsigned char> own;
    if (prepared.size() != row * static_cast<size_t>(rows)) {
      Prepare(y, rows, pixels, &own);  // Prepare was not called
      band = &own;
    }
    lines_.resize(static_cast<size_t>(rows));
    for (size_t i = 0; i < lines_.size(); ++i) {
      // libjpeg reads the rows and never writes them.
      lines_[i] = const_cast<JSAMPROW>(band->data() + i * row);
    }
    if (y == 0 && !Begin()) return Failure();
    if (!Scan()) return Failure();
    written_ = y + rows;
    return {};
  }

  std::string Finish() override {
    if (!error_.empty()) return error_;
    if (written_ != height_) return Fail("not every row was written");
    if (!End()) return Failure();
    return {};
  }

 private:
  bool Begin() {
    if (setjmp(err_.jump) != 0) return false;
    cinfo_.err = jpeg_std_error(&err_.pub);
    err_.pub.error_exit = ErrorExit;
    err_.pub.emit_message = EmitMessage;
    jpeg_create_compress(&cinfo_);
    created_ = true;
    cinfo_.dest = &dest_.pub;
    cinfo_.image_width = static_cast<JDIMENSION>(width_);
    cinfo_.image_height = static_cast<JDIMENSION>(height_);
    cinfo_.input_components = components_;
    cinfo_.in_color_space = components_ == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo_);
    jpeg_set_quality(&cinfo_, quality_, TRUE);
    // At high quality the colour keeps its full resolution, as the eye
    // would otherwise see it bleed at sharp coloured edges.
    if (components_ == 3 && quality_ >= 90) {
      for (int c = 0; c < 3; ++c) {
        cinfo_.comp_info[c].h_samp_factor = 1;
        cinfo_.comp_info[c].v_samp_factor = 1;
      }
    }
    jpeg_start_compress(&cinfo_, TRUE);
    if (!exif_.empty()) {
      jpeg_write_marker(&cinfo_, JPEG_APP0 + 1, exif_.data(),
                        static_cast<unsigned>(exif_.size()));
    }
    // As many chunks as the profile needs, each numbered, of at most 255.
    if (!icc_.empty() && icc_.size() <= size_t{255} * 65519) {
      jpeg_write_icc_profile(&cinfo_, icc_.data(),
                             static_cast<unsigned>(icc_.size()));
    }
    return true;
  }

  bool Scan() {
    if (setjmp(err_.jump) != 0) return false;
    size_t done = 0;
    while (done < lines_.size()) {
      done +=
          jpeg_write_scanlines(&cinfo_, lines_.data() + done,
                               static_cast<JDIMENSION>(lines_.size() - done));
    }
    return true;
  }

  bool End() {
    if (setjmp(err_.jump) != 0) return false;
    jpeg_finish_compress(&cinfo_);
    return true;
  }

  std::string Fail(const std::string &cause) {
    if (error_.empty()) error_ = name_ + ": " + cause;
    return error_;
  }

  std::string Failure() {
    if (error_.empty()) {
      error_ = err_.source_failed
                   ? sink_error_
                   : name_ + ": cannot write the JPEG (libjpeg-turbo: " +
                         err_.message + ")";
    }
    return error_;
  }

  size_t width_;
  int height_;
  size_t channels_;
  int components_;
  int quality_;
  std::vector<unsigned char> buffer_;
  std::string name_;
  std::vector<unsigned char> exif_;  // the APP1 body, "Exif\0\0" first
  std::vector<unsigned char> icc_;
  std::vector<std::string> warnings_;  // libjpeg's that pass
  std::string sink_error_;
  std::string error_;  // the first, the sink's or libjpeg's
  ErrorManager err_{};
  DestinationManager dest_{};
  jpeg_compress_struct cinfo_{};
  std::vector<JSAMPROW> lines_;  // the band's rows, for libjpeg
  bool created_ = false;
  int written_ = 0;  // rows
};

// NOLINTEND(cert-err52-cpp)

}  // namespace

namespace {

// Where in Exif TIFF data its orientation's value lies, or 0 for none:
// IFD0's entry 0x0112, a SHORT, one value, held in the entry itself.
size_t OrientationAt(const unsigned char *tiff, size_t n, bool *big) {
  if (n < 8) return 0;
  if (tiff[0] == 'I' && tiff[1] == 'I') {
    *big = false;
  } else if (tiff[0] == 'M' && tiff[1] == 'M') {
    *big = true;
  } else {
    return 0;
  }
  if (Read(tiff + 2, 2, *big) != 42) return 0;
  const uint32_t ifd = Read(tiff + 4, 4, *big);
  if (ifd > n || n - ifd < 2) return 0;
  const uint32_t entries = Read(tiff + ifd, 2, *big);
  // Each entry's 12 bytes lie inside the segment, or the list is bad.
  if ((n - ifd - 2) / 12 < entries) return 0;
  for (uint32_t i = 0; i < entries; ++i) {
    const size_t at = ifd + 2 + size_t{12} * i;
    const unsigned char *e = tiff + at;
    if (Read(e, 2, *big) != 0x0112) continue;
    if (Read(e + 2, 2, *big) != 3 || Read(e + 4, 4, *big) != 1) return 0;
    return at + 8;
  }
  return 0;
}

}  // namespace

int ExifOrientation(const unsigned char *data, size_t size) {
  static const unsigned char kExif[6] = {'E', 'x', 'i', 'f', 0, 0};
  if (size < 6 + 8 || std::memcmp(data, kExif, 6) != 0) return 0;
  bool big = false;
  const size_t at = OrientationAt(data + 6, size - 6, &big);
  if (at == 0) return 0;
  const uint32_t v = Read(data + 6 + at, 2, big);
  return v >= 1 && v <= 8 ? static_cast<int>(v) : 0;
}

void ClearExifOrientation(std::vector<unsigned char> *tiff) {
  bool big = false;
  const size_t at = OrientationAt(tiff->data(), tiff->size(), &big);
  if (at == 0) return;
  (*tiff)[at] = big ? 0 : 1;
  (*tiff)[at + 1] = big ? 1 : 0;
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

std::unique_ptr<RowEncoder> JpegEncoder(int width, int height, int channels,
                                        const EncodeOptions &options,
                                        ByteSink *sink,
                                        const std::string &name) {
  return std::make_unique<JpegRowEncoder>(width, height, channels, options,
                                          sink, name);
}

}  // namespace mirel::host
