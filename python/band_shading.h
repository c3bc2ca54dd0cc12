// Shades a block of pixels from one buffer into another in bands over
// worker threads, while the calling thread waits and asks, between short
// waits, whether to stop: a caller that holds an interpreter lock can let
// it go for the whole pass and still answer an interrupt.
#pragma once

#include <cstddef>
#include <functional>

#include "host_records.h"

namespace mirel::python {

struct BandShading {
  ShaderShadeFn shade = nullptr;
  ShadeSource source{};
  const float *in = nullptr;
  float *out = nullptr;  // may be `in` itself: each pixel is read first
  size_t pixels = 0;
  size_t channels = 3;   // 3 or 4 floats a pixel, in and out alike
  unsigned threads = 0;  // 0: one for each core
};

// Shades every pixel and returns true; or returns false once
// `stop_requested` (called on this thread every few milliseconds while the
// workers run) has said true: no band is begun after that, every worker
// has been joined, and `out` is written in part. A pass of one band runs
// on this thread alone and never asks.
bool ShadeInBands(const BandShading &job,
                  const std::function<bool()> &stop_requested);

}  // namespace mirel::python
