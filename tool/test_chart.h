// The built-in test chart `shader-host demo` shades: colour ramps, a grey
// scale, swatches above 1.0 and below 0, and a checkerboard, in linear RGB.
#pragma once

#include "image_io.h"

namespace mirel::host {

inline constexpr int kChartWidth = 480;
inline constexpr int kChartHeight = 320;

Image MakeTestChart();

// `left` and `right` side by side with a dark gutter between them.
Image SideBySide(const Image &left, const Image &right, int gutter);

}  // namespace mirel::host
