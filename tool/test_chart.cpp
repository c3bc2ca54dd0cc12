/*
 * Draws a fixed chart in code and joins two images into one canvas. The chart is cut into
 * horizontal zones by row, and each pixel is computed on its own and stored once. Pixels are
 * interleaved floats in row order, and nothing here clamps them.
 */
#include "test_chart.h"

#include <algorithm>
#include <cstddef>

namespace mirel::host {
namespace {

// Assumes three channels and an already sized buffer; x and y are not checked.
void Put(Image &img, int x, int y, float r, float g, float b) {
  float *p = &img.pixels[(static_cast<size_t>(y) * img.width + x) * 3];
  p[0] = r;
  p[1] = g;
  p[2] = b;
}

}  // namespace

Image MakeTestChart() {
  Image img;
  img.width = kChartWidth;
  img.height = kChartHeight;
  img.channels = 3;
  img.pixels.assign(static_cast<size_t>(img.width) * img.height * 3, 0.0f);
  const int w = img.width;
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < w; ++x) {
      // Dividing by w - 1 makes the last column exactly 1.
      const float t = static_cast<float>(x) / static_cast<float>(w - 1);
      if (y < 120) {
        // Ramps from 0 to 1: red, green, blue, then neutral.
        const int band = y / 30;
        Put(img, x, y, band == 0 || band == 3 ? t : 0.0f,
            band == 1 || band == 3 ? t : 0.0f,
            band == 2 || band == 3 ? t : 0.0f);
      } else if (y < 160) {
        // Twelve grey steps from black to white.
        const int step_index = x * 12 / w;
        // With w = 480 each step is 40 pixels wide; x = 479 gives index 11, hence 1.0.
        const float step = static_cast<float>(step_index) / 11.0f;
        Put(img, x, y, step, step, step);
      } else if (y < 220) {
        // Swatches out of the 0..1 range, which a filter must carry through.
        static const float swatches[8][3] = {
            {1.5f, 1.5f, 1.5f},   {2.0f, 2.0f, 2.0f},    {4.0f, 2.0f, 1.0f},
            {8.0f, 8.0f, 8.0f},   {-0.5f, -0.5f, -0.5f}, {-1.0f, 0.5f, 1.0f},
            {0.5f, -0.25f, 2.0f}, {1.2f, 0.8f, -0.3f}};
        const float *s = swatches[std::min(7, x * 8 / w)];
        Put(img, x, y, s[0], s[1], s[2]);
      } else {
        // Squares are 20 pixels wide; at x = 0, y = 220 the sum is 11, so the first is dark.
        const bool light = ((x / 20) + (y / 20)) % 2 == 0;
        const float v = light ? 0.85f : 0.05f;
        Put(img, x, y, v, v, v);
      }
    }
  }
  return img;
}

Image SideBySide(const Image &left, const Image &right, int gutter) {
  Image out;
  out.width = left.width + gutter + right.width;
  out.height = std::max(left.height, right.height);
  out.channels = 4;
  out.pixels.assign(static_cast<size_t>(out.width) * out.height * 4, 0.0f);
  // Opaque alpha everywhere, so the gutter and the space under a shorter image stay solid black.
  for (size_t i = 3; i < out.pixels.size(); i += 4) out.pixels[i] = 1.0f;
  auto blit = [&](const Image &img, int x0) {
    for (int y = 0; y < img.height; ++y) {
      for (int x = 0; x < img.width; ++x) {
        // Steps by the source's own channel count, which must be at least three.
        const float *s = &img.pixels[(static_cast<size_t>(y) * img.width + x) *
                                     img.channels];
        float *d =
            &out.pixels[(static_cast<size_t>(y) * out.width + x0 + x) * 4];
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        d[3] = img.channels == 4 ? s[3] : 1.0f;
      }
    }
  };
  blit(left, 0);
  blit(right, left.width + gutter);
  return out;
}

}  // namespace mirel::host
