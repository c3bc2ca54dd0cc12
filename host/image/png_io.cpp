#include <spng.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "image_codecs.h"

namespace mirel::host {
namespace {

using Context = std::unique_ptr<spng_ctx, void (*)(spng_ctx *)>;

// Ancillary chunks are kept in memory: bounded so that a file cannot ask
// for more than a few times its image's worth.
constexpr size_t kMaxChunkBytes = size_t{1} << 24;
constexpr size_t kMaxChunkCacheBytes = size_t{1} << 26;

std::string Corrupt(int err) {
  return std::string("truncated or corrupt PNG (libspng: ") +
         spng_strerror(err) + ")";
}

bool Near(double a, double b) { return std::fabs(a - b) < 0.01; }

bool SrgbPrimaries(const spng_chrm &c) {
  return Near(c.white_point_x, 0.3127) && Near(c.white_point_y, 0.3290) &&
         Near(c.red_x, 0.64) && Near(c.red_y, 0.33) && Near(c.green_x, 0.30) &&
         Near(c.green_y, 0.60) && Near(c.blue_x, 0.15) && Near(c.blue_y, 0.06);
}

}  // namespace

ImageResult DecodePng(const unsigned char *data, size_t size,
                      const std::string &name, size_t max_pixels) {
  const Context ctx(spng_ctx_new(0), spng_ctx_free);
  if (!ctx) return Fail(name, "out of memory");
  spng_set_chunk_limits(ctx.get(), kMaxChunkBytes, kMaxChunkCacheBytes);
  int err = spng_set_png_buffer(ctx.get(), data, size);
  spng_ihdr ihdr{};
  if (err == 0) err = spng_get_ihdr(ctx.get(), &ihdr);
  if (err != 0) return Fail(name, Corrupt(err));
  if (static_cast<uint64_t>(ihdr.width) * ihdr.height > max_pixels) {
    return Fail(name, TooLarge(ihdr.width, ihdr.height, max_pixels));
  }
  const bool sixteen = ihdr.bit_depth == 16;
  // Alpha is not read: a shade call takes its alpha from the command line.
  const int fmt = sixteen ? SPNG_FMT_RGBA16 : SPNG_FMT_RGB8;
  const size_t in_channels = sixteen ? 4 : 3;
  size_t bytes = 0;
  err = spng_decoded_image_size(ctx.get(), fmt, &bytes);
  if (err != 0) return Fail(name, Corrupt(err));
  std::vector<unsigned char> decoded(bytes);
  err = spng_decode_image(ctx.get(), decoded.data(), decoded.size(), fmt, 0);
  if (err != 0) return Fail(name, Corrupt(err));

  // How the stored values become linear light. An sRGB chunk wins; else a
  // stated gamma; else sRGB, which is what an unlabelled file means.
  ImageResult r;
  uint8_t intent = 0;
  double gamma = 0.0;
  const bool srgb = spng_get_srgb(ctx.get(), &intent) == 0;
  const bool gama = !srgb && spng_get_gama(ctx.get(), &gamma) == 0 &&
                    gamma > 0.0 && std::isfinite(gamma);
  spng_iccp iccp{};
  if (!srgb && spng_get_iccp(ctx.get(), &iccp) == 0) {
    r.warnings.push_back(
        name + ": its colour profile (iCCP \"" + iccp.profile_name +
        "\") is not applied; read as " +
        (gama ? "gamma " + std::to_string(gamma) + " (gAMA)" : "sRGB"));
  }
  spng_chrm chrm{};
  if (!srgb && spng_get_chrm(ctx.get(), &chrm) == 0 && !SrgbPrimaries(chrm)) {
    r.warnings.push_back(name +
                         ": its primaries (cHRM) are not sRGB's and are not "
                         "converted; read as sRGB primaries");
  }
  auto to_linear = [&](double v) {
    return gama ? static_cast<float>(std::pow(v, 1.0 / gamma))
                : SrgbToLinear(static_cast<float>(v));
  };

  const size_t count = static_cast<size_t>(ihdr.width) * ihdr.height;
  r.image.width = static_cast<int>(ihdr.width);
  r.image.height = static_cast<int>(ihdr.height);
  r.image.channels = 3;
  spng_trns trns{};
  r.image.had_alpha = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                      ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ||
                      spng_get_trns(ctx.get(), &trns) == 0;
  r.image.pixels.resize(count * 3);
  if (sixteen) {
    std::vector<float> lut(65536);
    for (size_t i = 0; i < lut.size(); ++i) {
      lut[i] = to_linear(static_cast<double>(i) / 65535.0);
    }
    for (size_t i = 0; i < count; ++i) {
      for (size_t c = 0; c < 3; ++c) {
        uint16_t v;
        std::memcpy(&v, &decoded[(i * in_channels + c) * 2], sizeof v);
        r.image.pixels[i * 3 + c] = lut[v];
      }
    }
  } else {
    float lut[256];
    for (int i = 0; i < 256; ++i) lut[i] = to_linear(i / 255.0);
    for (size_t i = 0; i < count * 3; ++i) r.image.pixels[i] = lut[decoded[i]];
  }
  r.ok = true;
  return r;
}

bool EncodePng(const Image &image, std::vector<unsigned char> *out) {
  const size_t n = static_cast<size_t>(image.width) * image.height;
  // Alpha is written only when the image has it.
  const size_t channels = static_cast<size_t>(image.channels);
  const size_t out_channels = image.channels == 4 ? 4 : 3;
  std::vector<unsigned char> bytes(n * out_channels);
  auto quantise = [](float v) {
    if (!(v > 0.0f)) return static_cast<unsigned char>(0);  // NaN too
    if (v >= 1.0f) return static_cast<unsigned char>(255);
    return static_cast<unsigned char>(std::lround(v * 255.0f));
  };
  for (size_t i = 0; i < n; ++i) {
    for (size_t c = 0; c < 3; ++c) {
      bytes[i * out_channels + c] =
          quantise(LinearToSrgb(image.pixels[i * channels + c]));
    }
    if (out_channels == 4) {
      bytes[i * 4 + 3] = quantise(image.pixels[i * channels + 3]);
    }
  }
  const Context ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  if (!ctx) return false;
  spng_ihdr ihdr{};
  ihdr.width = static_cast<uint32_t>(image.width);
  ihdr.height = static_cast<uint32_t>(image.height);
  ihdr.bit_depth = 8;
  ihdr.color_type = out_channels == 4 ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA
                                      : SPNG_COLOR_TYPE_TRUECOLOR;
  if (spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1) != 0 ||
      spng_set_ihdr(ctx.get(), &ihdr) != 0 ||
      // Said, so a reader need not guess (perceptual intent).
      spng_set_srgb(ctx.get(), 0) != 0 ||
      spng_encode_image(ctx.get(), bytes.data(), bytes.size(), SPNG_FMT_PNG,
                        SPNG_ENCODE_FINALIZE) != 0) {
    return false;
  }
  size_t length = 0;
  int err = 0;
  const std::unique_ptr<void, void (*)(void *)> png(
      spng_get_png_buffer(ctx.get(), &length, &err), std::free);
  if (!png || err != 0) return false;
  const auto *p = static_cast<const unsigned char *>(png.get());
  out->assign(p, p + length);
  return true;
}

}  // namespace mirel::host
