/*
 * Decodes image files into float RGB pixels and encodes float images back into files. ReadImage
 * loads the bytes and passes them to DecodeImage, which parses PFM here and leaves the other
 * formats to stb_image; decoded pixels have three channels, top row first, with 8- and 16-bit
 * samples turned from sRGB to linear. WriteImage goes the other way: EncodeImage picks an encoder
 * by file extension and fills a memory buffer, which is written to disk afterwards. Failures
 * travel as text in the result, not as exceptions thrown here.
 */
#include "image_io.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "file_io.h"

extern "C" {
#include <stb_image.h>
#include <stb_image_write.h>
}

namespace mirel::host {
namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char holds for non-ASCII bytes where char is signed.
std::string Lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The result keeps its dot and is lower case: "a/B.PNG" gives ".png". A dot before the last slash
// belongs to a directory, so "out.d/render" gives an empty string.
std::string Extension(const std::string &path) {
  const size_t dot = path.find_last_of('.');
  const size_t slash = path.find_last_of("/\\");
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return {};
  }
  return Lower(path.substr(dot));
}

// Sets just the error text; the decoders set ok as their last step, so an early return through
// here never carries it.
ImageResult Fail(const std::string &name, const std::string &cause) {
  ImageResult r;
  r.error = name + ": " + cause;
  return r;
}

// Words the message only; the callers do the comparison with kMaxImagePixels.
std::string TooLarge(size_t w, size_t h) {
  return std::to_string(w) + " x " + std::to_string(h) +
         " pixels is more than the " + std::to_string(kMaxImagePixels) +
         " pixels accepted";
}

// PFM: "PF" (RGB) or "Pf" (grey), width and height, a scale whose sign is
// the byte order (negative: little-endian), then float rows bottom first.
ImageResult DecodePfm(const unsigned char *data, size_t size,
                      const std::string &name) {
  size_t at = 0;
  // Skips white space, then takes at most 32 characters, so binary data without white space cannot
  // yield a huge token. It moves `at`, which later marks where the pixels start, and returns false
  // at the end of the data.
  auto token = [&](std::string *out) {
    while (at < size && std::isspace(data[at])) ++at;
    const size_t start = at;
    while (at < size && !std::isspace(data[at]) && at - start < 32) ++at;
    out->assign(reinterpret_cast<const char *>(data) + start, at - start);
    return !out->empty();
  };
  std::string magic, ws, hs, ss;
  if (!token(&magic) || !token(&ws) || !token(&hs) || !token(&ss) ||
      at >= size) {
    return Fail(name, "truncated PFM header");
  }
  // Skipping more than one byte would be wrong: the first float may itself begin with a byte such
  // as 0x0a that looks like white space.
  ++at;  // the single white-space character that ends the header
  char *end = nullptr;
  const long w = std::strtol(ws.c_str(), &end, 10);
  // strtol stops at the first character it cannot use, so anything but the terminator here means
  // trailing junk, as in "12x".
  if (*end != '\0') return Fail(name, "bad PFM width");
  const long h = std::strtol(hs.c_str(), &end, 10);
  if (*end != '\0') return Fail(name, "bad PFM height");
  const double scale = std::strtod(ss.c_str(), &end);
  // Zero has no usable sign and so gives no byte order. Only the sign is used below; the magnitude
  // is not applied to the pixels.
  if (*end != '\0' || scale == 0.0 || !std::isfinite(scale)) {
    return Fail(name, "bad PFM scale");
  }
  if (w <= 0 || h <= 0) return Fail(name, "bad PFM size");
  // Each side is bounded before the two are multiplied, so the product is never formed from
  // arbitrarily large header values.
  if (static_cast<unsigned long>(w) > kMaxImagePixels ||
      static_cast<unsigned long>(h) > kMaxImagePixels ||
      static_cast<size_t>(w) * static_cast<size_t>(h) > kMaxImagePixels) {
    return Fail(name, TooLarge(static_cast<size_t>(w), static_cast<size_t>(h)));
  }
  const int in_channels = magic == "PF" ? 3 : 1;
  const size_t count = static_cast<size_t>(w) * static_cast<size_t>(h);
  // Divides what is there instead of multiplying what is needed, which avoids overflow. A 2 x 2
  // RGB image needs 48 bytes; with 47, 47 / 4 / 3 gives 3, less than the 4 pixels, and is refused.
  // Extra bytes at the end are accepted.
  if ((size - at) / 4 / static_cast<size_t>(in_channels) < count) {
    return Fail(name, "truncated PFM data");
  }
  const bool little = scale < 0;
  ImageResult r;
  r.image.width = static_cast<int>(w);
  r.image.height = static_cast<int>(h);
  r.image.channels = 3;
  r.image.pixels.resize(count * 3);
  for (size_t y = 0; y < static_cast<size_t>(h); ++y) {
    // Turns the bottom-first file into a top-first image: with h = 3, output row 0 reads file row
    // 2.
    const size_t src_row = static_cast<size_t>(h) - 1 - y;
    for (size_t x = 0; x < static_cast<size_t>(w); ++x) {
      for (int c = 0; c < 3; ++c) {
        // A grey file has one float per pixel, which is repeated in the three output channels.
        const int from = in_channels == 3 ? c : 0;
        const unsigned char *p =
            data + at +
            4 * ((src_row * static_cast<size_t>(w) + x) * in_channels + from);
        // Built from single bytes, so neither the host's byte order nor the alignment of the data
        // matters.
        uint32_t bits = little ? (uint32_t{p[0]} | uint32_t{p[1]} << 8 |
                                  uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24)
                               : (uint32_t{p[3]} | uint32_t{p[2]} << 8 |
                                  uint32_t{p[1]} << 16 | uint32_t{p[0]} << 24);
        float v;
        // Copies the bit pattern as it is; a pointer cast would break the aliasing rules.
        std::memcpy(&v, &bits, sizeof v);
        r.image.pixels[(y * static_cast<size_t>(w) + x) * 3 + c] = v;
      }
    }
  }
  r.ok = true;
  return r;
}

// Output callback for stb_image_write, which may call it several times for one image, hence the
// insert at the end. `context` is the vector the encoders pass as `out`.
void Append(void *context, void *data, int size) {
  auto *out = static_cast<std::vector<unsigned char> *>(context);
  const auto *bytes = static_cast<const unsigned char *>(data);
  out->insert(out->end(), bytes, bytes + size);
}

// Pixels are interleaved: with 4 channels, channel 1 of pixel 2 is element 9. Nothing is
// range-checked, and the encoders ask for channels 0 to 2, so an image needs at least three.
float Channel(const Image &image, size_t pixel, int c) {
  return image.pixels[pixel * static_cast<size_t>(image.channels) +
                      static_cast<size_t>(c)];
}

// Writes 8-bit RGBA whatever the image's channel count.
bool EncodePng(const Image &image, std::vector<unsigned char> *out) {
  const size_t n = static_cast<size_t>(image.width) * image.height;
  std::vector<unsigned char> bytes(n * 4);
  // Clamping comes before the rounding so that infinities and out-of-range values never reach
  // lround or the narrowing cast. 0.5 becomes 127.5 and rounds to 128.
  auto quantise = [](float v) {
    if (!(v > 0.0f)) return static_cast<unsigned char>(0);  // NaN too
    if (v >= 1.0f) return static_cast<unsigned char>(255);
    return static_cast<unsigned char>(std::lround(v * 255.0f));
  };
  for (size_t i = 0; i < n; ++i) {
    for (int c = 0; c < 3; ++c) {
      bytes[i * 4 + c] = quantise(LinearToSrgb(Channel(image, i, c)));
    }
    // Alpha is a plain fraction and skips the sRGB curve; an image that does not have four
    // channels is written opaque.
    bytes[i * 4 + 3] = image.channels == 4 ? quantise(Channel(image, i, 3)) : 255;
  }
  // The last argument is the row stride in bytes; rows are packed without padding.
  return stbi_write_png_to_func(Append, out, image.width, image.height, 4,
                                bytes.data(), image.width * 4) != 0;
}

// Writes linear values without the sRGB curve and drops alpha.
bool EncodeHdr(const Image &image, std::vector<unsigned char> *out) {
  const size_t n = static_cast<size_t>(image.width) * image.height;
  std::vector<float> rgb(n * 3);
  for (size_t i = 0; i < n; ++i) {
    for (int c = 0; c < 3; ++c) {
      const float v = Channel(image, i, c);
      // RGBE has no sign and no NaN; it keeps everything above 1.
      rgb[i * 3 + c] = v > 0.0f ? std::min(v, std::numeric_limits<float>::max())
                                : 0.0f;
    }
  }
  return stbi_write_hdr_to_func(Append, out, image.width, image.height, 3,
                                rgb.data()) != 0;
}

// Writes three channels with a header such as "PF", "640 480", "-1.0", one per line. Values are
// not clamped, so negatives and values above 1 survive a trip through DecodePfm.
void EncodePfm(const Image &image, std::vector<unsigned char> *out) {
  const std::string header = "PF\n" + std::to_string(image.width) + " " +
                             std::to_string(image.height) + "\n-1.0\n";
  out->assign(header.begin(), header.end());
  // Bottom row first, the mirror of src_row in DecodePfm. y must be signed for the loop to end at
  // -1.
  for (int y = image.height - 1; y >= 0; --y) {
    for (int x = 0; x < image.width; ++x) {
      const size_t i = static_cast<size_t>(y) * image.width + x;
      for (int c = 0; c < 3; ++c) {
        const float v = Channel(image, i, c);
        uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        for (int b = 0; b < 4; ++b) {
          // Low byte first, to match the negative scale in the header: 1.0f is 0x3f800000 and is
          // written 00 00 80 3f.
          out->push_back(static_cast<unsigned char>(bits >> (8 * b)));
        }
      }
    }
  }
}

}  // namespace

// The sRGB curve: a straight line near black, a power above it. 0.5 becomes about 0.214.
float SrgbToLinear(float v) {
  return v <= 0.04045f ? v / 12.92f
                       : static_cast<float>(std::pow((v + 0.055) / 1.055, 2.4));
}

// Inverse of SrgbToLinear; the threshold is the other one divided by 12.92. Negative input takes
// the straight branch, so pow never gets a negative base.
float LinearToSrgb(float v) {
  return v <= 0.0031308f
             ? v * 12.92f
             : static_cast<float>(1.055 * std::pow(static_cast<double>(v), 1.0 / 2.4) -
                                  0.055);
}

// PFM is tested first because stb_image does not read it. `name` serves only to label errors.
ImageResult DecodeImage(const unsigned char *data, size_t size,
                        const std::string &name) {
  if (size >= 2 && data[0] == 'P' && (data[1] == 'F' || data[1] == 'f')) {
    return DecodePfm(data, size, name);
  }
  // stb_image takes an int length; PFM data, handled above, is not bound by this.
  if (size > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return Fail(name, "file too large");
  }
  const int len = static_cast<int>(size);
  int w = 0, h = 0, comp = 0;
  // Reads the header alone, so an oversized image is refused below before its pixels are decoded.
  if (!stbi_info_from_memory(data, len, &w, &h, &comp)) {
    return Fail(name, std::string("not a PNG, JPEG, HDR or PFM image (") +
                          stbi_failure_reason() + ")");
  }
  if (w <= 0 || h <= 0 ||
      static_cast<size_t>(w) * static_cast<size_t>(h) > kMaxImagePixels) {
    return Fail(name, TooLarge(static_cast<size_t>(w), static_cast<size_t>(h)));
  }
  ImageResult r;
  r.image.width = w;
  r.image.height = h;
  r.image.channels = 3;
  // The final 3 passed to the loaders below makes them return three channels whatever the file
  // holds, which is what makes this count right.
  const size_t count = static_cast<size_t>(w) * static_cast<size_t>(h) * 3;
  // HDR must be told apart first: stbi_loadf would apply a gamma of its own to 8-bit input, while
  // HDR floats are already linear.
  if (stbi_is_hdr_from_memory(data, len)) {
    float *p = stbi_loadf_from_memory(data, len, &w, &h, &comp, 3);
    if (p == nullptr) return Fail(name, std::string("truncated or corrupt (") +
                                            stbi_failure_reason() + ")");
    // stb_image allocated the buffer, so it is copied and then released with stbi_image_free; the
    // other branches do likewise.
    r.image.pixels.assign(p, p + count);
    stbi_image_free(p);
  } else if (stbi_is_16_bit_from_memory(data, len)) {
    // Kept at 16 bits until converted, so the extra precision is not lost on the way to float.
    stbi_us *p = stbi_load_16_from_memory(data, len, &w, &h, &comp, 3);
    if (p == nullptr) return Fail(name, std::string("truncated or corrupt (") +
                                            stbi_failure_reason() + ")");
    r.image.pixels.resize(count);
    for (size_t i = 0; i < count; ++i) {
      r.image.pixels[i] = SrgbToLinear(p[i] / 65535.0f);
    }
    stbi_image_free(p);
  } else {
    stbi_uc *p = stbi_load_from_memory(data, len, &w, &h, &comp, 3);
    if (p == nullptr) return Fail(name, std::string("truncated or corrupt (") +
                                            stbi_failure_reason() + ")");
    // An 8-bit sample has 256 possible values, so the power function runs 256 times instead of
    // once per sample.
    float lut[256];
    for (int i = 0; i < 256; ++i) lut[i] = SrgbToLinear(i / 255.0f);
    r.image.pixels.resize(count);
    for (size_t i = 0; i < count; ++i) r.image.pixels[i] = lut[p[i]];
    stbi_image_free(p);
  }
  r.ok = true;
  return r;
}

ImageResult ReadImage(const std::string &path) {
  std::vector<unsigned char> bytes;
  const std::string error = ReadWholeFile(path, kMaxImageFileBytes, &bytes);
  if (!error.empty()) {
    ImageResult r;
    r.error = error;
    return r;
  }
  if (bytes.empty()) return Fail(path, "empty file, not an image");
  return DecodeImage(bytes.data(), bytes.size(), path);
}

// Must accept the same extensions as EncodeImage, since WriteImage relies on this check to give
// the right message.
bool IsWritableImagePath(const std::string &path) {
  const std::string ext = Extension(path);
  return ext == ".png" || ext == ".hdr" || ext == ".pfm";
}

// Clears `out` first because Append adds to what is there. False means either an unknown extension
// or a failed encoder.
bool EncodeImage(const std::string &path, const Image &image,
                 std::vector<unsigned char> *out) {
  out->clear();
  const std::string ext = Extension(path);
  if (ext == ".png") return EncodePng(image, out);
  if (ext == ".hdr") return EncodeHdr(image, out);
  if (ext == ".pfm") {
    EncodePfm(image, out);
    return true;
  }
  return false;
}

// Checks the extension first so that a wrong one is not reported as a failed encoding. As encoding
// finishes in memory, its failure leaves a file already at `path` untouched.
std::string WriteImage(const std::string &path, const Image &image) {
  std::vector<unsigned char> bytes;
  if (!IsWritableImagePath(path)) {
    return path + ": unknown output format (use .png, .hdr or .pfm)";
  }
  if (!EncodeImage(path, image, &bytes)) return path + ": encoding failed";
  return WriteFileAtomically(path, bytes);
}

}  // namespace mirel::host
