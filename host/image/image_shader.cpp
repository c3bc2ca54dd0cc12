#include "image_shader.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace mirel::host {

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

  ShadeSource source{};
  std::memcpy(source.color, options.filter, sizeof source.color);
  source.alpha = options.alpha_bits;

  const unsigned threads = std::max(
      1u,
      std::min<unsigned>(options.threads, static_cast<unsigned>(input.height)));
  std::atomic<int> next_row{0};
  std::atomic<int> rows_done{0};
  const size_t in_stride = static_cast<size_t>(input.channels);

  auto rows = [&](auto call_module) {
    ShadeSample sample{};
    ShadeCall call{};
    call.sample = &sample;
    call.source = &source;
    for (int y; (y = next_row.fetch_add(1)) < input.height;) {
      const float *in = input.pixels.data() +
                        static_cast<size_t>(y) * input.width * in_stride;
      float *o = out.pixels.data() + static_cast<size_t>(y) * input.width * 4;
      for (int x = 0; x < input.width; ++x, in += in_stride, o += 4) {
        sample.color[0] = in[0];
        sample.color[1] = in[1];
        sample.color[2] = in[2];
        call_module(sample, call);
        o[0] = sample.filteredColor[0];
        o[1] = sample.filteredColor[1];
        o[2] = sample.filteredColor[2];
        std::memcpy(&o[3], &sample.alpha, sizeof(float));
      }
      rows_done.fetch_add(1);
    }
  };
  auto work = [&] {
    if (shade != nullptr) {
      rows([shade](ShadeSample &, ShadeCall &call) { shade(&call); });
    } else {
      rows([&source](ShadeSample &sample, ShadeCall &) {
        std::memcpy(sample.filteredColor, sample.color, sizeof sample.color);
        sample.alpha = source.alpha;
      });
    }
  };

  // With a progress callback the calling thread reports while `threads`
  // workers shade; without one it is one of the workers itself.
  std::vector<std::thread> pool;
  const unsigned spawned = options.progress ? threads : threads - 1;
  for (unsigned t = 0; t < spawned; ++t) pool.emplace_back(work);
  if (options.progress) {
    while (rows_done.load() < input.height) {
      options.progress(rows_done.load(), input.height);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    options.progress(input.height, input.height);
  } else {
    work();
  }
  for (auto &t : pool) t.join();
}

}  // namespace mirel::host
