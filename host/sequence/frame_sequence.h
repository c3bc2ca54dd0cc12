// Frame sequences as render pipelines name them: a file name pattern with
// one frame field, and a list of frame ranges. Pure text: nothing here
// touches a file.
//
// A field is a run of '#' (four digits each) and '@' (one digit each), or
// printf's %d or %0Nd. A frame is written zero padded to the field's width,
// a negative one with '-' before the padded digits (-0001), and a frame
// with more digits than the width in full (12345 in '#').
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace mirel::host {

struct FramePattern {
  std::string text;    // the pattern as given
  std::string prefix;  // before the field (all of it when there is none)
  std::string suffix;  // after the field
  std::string field;   // the field as written ("#", "%04d"); empty: none
  int width = 0;       // digits the frame is padded to
  bool has_field() const { return !field.empty(); }
};

// The most frames a range list may give: more is a typing mistake, and
// would take a long time before any work.
inline constexpr size_t kMaxFrames = 10000000;
// The largest magnitude of a frame number.
inline constexpr int kMaxFrameNumber = 999999999;

// Reads `text`; returns an error naming what is wrong ("" on success): two
// frame fields, or a '%' field other than %d and %0Nd that would pad with
// spaces (%4d). Any other '%' is taken as itself.
std::string ParseFramePattern(const std::string &text, FramePattern *out);

// The file name of `frame`; the pattern itself when it has no field.
std::string FrameName(const FramePattern &pattern, int frame);

// Whether `name` is the name of a frame of `pattern` (one FrameName gives
// for it), and which frame. Only for a pattern with a field.
bool FrameOfName(const FramePattern &pattern, const std::string &name,
                 int *frame);

// Reads a comma-separated list of frames ("7", "-3"), ranges ("1-24",
// "-5--1") and stepped ranges ("1-24x2": 1, 3, ... 23), in the order
// given, a frame given again left out. Returns an error naming the part
// that is wrong ("" on success): a range that runs backwards, a step of 0,
// a number past kMaxFrameNumber, more than `max_frames` frames in all.
std::string ParseFrameRanges(const std::string &text, size_t max_frames,
                             std::vector<int> *frames);

// "1-3, 7, 9-10": `frames` as short as ranges of consecutive ones say it.
std::string DescribeFrames(const std::vector<int> &frames);

}  // namespace mirel::host
