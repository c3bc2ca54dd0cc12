// `shader-host shade` over a frame sequence: INPUT and OUTPUT are patterns
// with a frame field, and each frame is one ShadeFile.
#pragma once

#include <cstddef>

#include "commands.h"
#include "frame_sequence.h"
#include "stream_shader.h"

namespace mirel::cli {

// Below this many pixels a run is over before progress would be read.
extern const size_t kProgressPixels;

unsigned DefaultThreads();

// Shades the frames of `args` (--frames, else those on disk) from `input`
// to `output`, each with `options` but for its threads, progress and
// callbacks. Everything that can be found wrong before any work (a
// missing input, two frames for one file) is.
int RunShadeSequence(const ShadeArgs &args, const host::FramePattern &input,
                     const host::FramePattern &output,
                     const host::ShadeFileOptions &options);

}  // namespace mirel::cli
