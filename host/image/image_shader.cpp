/*
 * Runs a shade function over an image's float pixels, its rows shared out among threads.
 * ShadeImageInto sizes the result, builds one source record and starts the workers, which claim
 * rows from a shared counter. Each claimed row goes through ShadePixels, which feeds its pixels
 * one by one through a single reused sample. The workers write separate rows, so the output needs
 * no lock.
 */
#include "image_shader.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <type_traits>
#include <vector>

namespace mirel::host {

void ShadePixels(ShaderShadeFn shade, ShadeSource *source, const float *in,
                 size_t in_channels, float *out, size_t pixels,
                 size_t out_channels) {
  // Not cleared between pixels: a result field that `shade` leaves unwritten keeps the value of
  // the pixel before.
  ShadeSample sample{};
  ShadeCall call{};
  call.sample = &sample;
  call.source = source;
  // The output's channels are a constant in each loop, so the per-pixel
  // code has no branch for them.
  auto each = [&](auto call_module, auto channels) {
    for (size_t i = 0; i < pixels; ++i, in += in_channels, out += channels) {
      sample.color[0] = in[0];
      sample.color[1] = in[1];
      sample.color[2] = in[2];
      call_module();
      out[0] = sample.filteredColor[0];
      out[1] = sample.filteredColor[1];
      out[2] = sample.filteredColor[2];
      if constexpr (decltype(channels)::value == 4) {
        // Copies the bits as they stand: converting 0x3f800000 by value would give 1065353216, not
        // 1.0.
        std::memcpy(&out[3], &sample.alpha, sizeof(float));
      }
    }
  };
  auto with_channels = [&](auto call_module) {
    if (out_channels == 3) {
      each(call_module, std::integral_constant<size_t, 3>{});
    } else {
      each(call_module, std::integral_constant<size_t, 4>{});
    }
  };
  if (shade != nullptr) {
    with_channels([shade, &call] { shade(&call); });
  } else {
    with_channels([&sample, source] {
      std::memcpy(sample.filteredColor, sample.color, sizeof sample.color);
      sample.alpha = source->alpha;
    });
  }
}

ShadeSource MakeShadeSource(const ShadeImageOptions &options) {
  ShadeSource source{};
  std::memcpy(source.color, options.filter, sizeof source.color);
  source.alpha = options.alpha_bits;
  return source;
}

Image ShadeImage(ShaderShadeFn shade, const Image &input,
                 const ShadeImageOptions &options) {
  Image out;
  ShadeImageInto(shade, input, options, &out);
  return out;
}

void ShadeImageInto(ShaderShadeFn shade, const Image &input,
                    const ShadeImageOptions &options, Image *result) {
  Image &out = *result;
  out.width = input.width;
  out.height = input.height;
  out.channels = 4;
  out.pixels.resize(static_cast<size_t>(input.width) * input.height * 4);

  ShadeSource source = MakeShadeSource(options);
  // Between one thread and one a row: 8 threads asked for 3 rows give 3, and 0 gives 1.
  const unsigned threads = std::max(
      1u,
      std::min<unsigned>(options.threads, static_cast<unsigned>(input.height)));
  std::atomic<int> next_row{0};
  const size_t in_stride = static_cast<size_t>(input.channels);
  const size_t width = static_cast<size_t>(input.width);

  auto work = [&] {
    // fetch_add returns the old value, so no row is claimed twice. With 3 rows and 2 workers the
    // counter ends at 5, each worker having drawn one number too many.
    for (int y; (y = next_row.fetch_add(1)) < input.height;) {
      ShadePixels(
          shade, &source,
          input.pixels.data() + static_cast<size_t>(y) * width * in_stride,
          in_stride, out.pixels.data() + static_cast<size_t>(y) * width * 4,
          width);
    }
  };

  // The calling thread is one of the workers.
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  // The workers hold references to this function's locals, so all must end before it returns.
  for (auto &t : pool) t.join();
}

}  // namespace mirel::host
