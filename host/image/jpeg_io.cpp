// clang-format off
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <string>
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
  std::vector<std::string> *warnings;
};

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
      if (err->warnings->size() < 8) err->warnings->push_back(err->message);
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

uint32_t Read(const unsigned char *p, int bytes, bool big) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) {
    v |= uint32_t{p[i]} << (8 * (big ? bytes - 1 - i : i));
  }
  return v;
}

struct Decoded {
  int width = 0, height = 0, orientation = 0;
  bool too_large = false;
  std::vector<unsigned char> rgb;
  std::string error;  // libjpeg's reason, or ours
};

// No C++ object is made between setjmp and a longjmp to it: every one is
// made before, so none is skipped over.
void Decode(const unsigned char *data, size_t size, size_t max_pixels,
            std::vector<std::string> *warnings, Decoded *out) {
  jpeg_decompress_struct cinfo;
  ErrorManager err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = ErrorExit;
  err.pub.emit_message = EmitMessage;
  err.message[0] = '\0';
  err.warnings = warnings;
  err.progress = jpeg_progress_mgr{};
  err.progress.progress_monitor = CountScans;
  if (setjmp(err.jump) != 0) {
    out->error.assign(err.message);
    jpeg_destroy_decompress(&cinfo);
    return;
  }
  jpeg_create_decompress(&cinfo);
  cinfo.progress = &err.progress;
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xffff);
  jpeg_read_header(&cinfo, TRUE);
  if (cinfo.jpeg_color_space == JCS_CMYK ||
      cinfo.jpeg_color_space == JCS_YCCK) {
    (void)std::snprintf(err.message, sizeof err.message,
                        "a CMYK JPEG, which is not read: convert it to RGB");
    std::longjmp(err.jump, 1);
  }
  if (cinfo.jpeg_color_space != JCS_GRAYSCALE &&
      cinfo.jpeg_color_space != JCS_YCbCr &&
      cinfo.jpeg_color_space != JCS_RGB) {
    (void)std::snprintf(err.message, sizeof err.message,
                        "a JPEG of %d components in no colour space it reads",
                        cinfo.num_components);
    std::longjmp(err.jump, 1);
  }
  if (static_cast<uint64_t>(cinfo.image_width) * cinfo.image_height >
      max_pixels) {
    out->too_large = true;
    out->width = static_cast<int>(cinfo.image_width);
    out->height = static_cast<int>(cinfo.image_height);
    jpeg_destroy_decompress(&cinfo);
    return;
  }
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m != nullptr; m = m->next) {
    if (m->marker == JPEG_APP0 + 1) {
      out->orientation = ExifOrientation(m->data, m->data_length);
      if (out->orientation != 0) break;
    }
  }
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  const size_t row = size_t{cinfo.output_width} * 3;
  out->rgb.resize(row * cinfo.output_height);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW line = out->rgb.data() + row * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &line, 1);
  }
  jpeg_finish_decompress(&cinfo);
  out->width = static_cast<int>(cinfo.output_width);
  out->height = static_cast<int>(cinfo.output_height);
  jpeg_destroy_decompress(&cinfo);
}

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

ImageResult DecodeJpeg(const unsigned char *data, size_t size,
                       const std::string &name, size_t max_pixels) {
  ImageResult r;
  Decoded d;
  Decode(data, size, max_pixels, &r.warnings, &d);
  if (!d.error.empty()) {
    return Fail(name,
                "truncated or corrupt JPEG (libjpeg-turbo: " + d.error + ")");
  }
  if (d.too_large) {
    return Fail(name, TooLarge(static_cast<size_t>(d.width),
                               static_cast<size_t>(d.height), max_pixels));
  }
  for (std::string &w : r.warnings) w.insert(0, name + ": ");
  r.image.width = d.width;
  r.image.height = d.height;
  r.image.channels = 3;
  r.image.pixels.resize(d.rgb.size());
  float lut[256];
  for (int i = 0; i < 256; ++i)
    lut[i] = SrgbToLinear(static_cast<float>(i) / 255.0f);
  for (size_t i = 0; i < d.rgb.size(); ++i) r.image.pixels[i] = lut[d.rgb[i]];
  ApplyOrientation(d.orientation, &r.image);
  r.ok = true;
  return r;
}

}  // namespace mirel::host
