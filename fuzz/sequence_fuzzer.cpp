// Fuzzes the frame pattern and range readers. The input is a pattern, a
// newline, and a frame list. Either is refused with a reason, or every
// frame listed is within bounds and given once, each frame's name under
// the pattern reads back as that frame, and a name that reads as a frame is
// that frame's one name.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "frame_sequence.h"

namespace {

// Fewer than the tool allows, so that a run stays quick: the count is
// checked before any frame is made, whatever the bound.
constexpr size_t kFuzzMaxFrames = 10000;

[[noreturn]] void Fail(const std::string &what, const std::string &text) {
  (void)std::fprintf(stderr, "sequence_fuzzer: %s: '%s'\n", what.c_str(),
                     text.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace mirel::host;
  const std::string all(reinterpret_cast<const char *>(data), size);
  const size_t newline = all.find('\n');
  const std::string pattern_text = all.substr(0, newline);
  const std::string ranges_text =
      newline == std::string::npos ? std::string() : all.substr(newline + 1);

  std::vector<int> frames;
  const std::string range_error =
      ParseFrameRanges(ranges_text, kFuzzMaxFrames, &frames);
  if (!range_error.empty()) {
    if (!frames.empty()) Fail("frames given with an error", ranges_text);
  } else {
    if (frames.empty()) Fail("no frames and no error", ranges_text);
    if (frames.size() > kFuzzMaxFrames) Fail("too many frames", ranges_text);
    std::set<int> seen;
    for (int f : frames) {
      if (f > kMaxFrameNumber || f < -kMaxFrameNumber) {
        Fail("a frame out of bounds", ranges_text);
      }
      if (!seen.insert(f).second) Fail("a frame given twice", ranges_text);
    }
    (void)DescribeFrames(frames);
  }

  FramePattern pattern;
  if (!ParseFramePattern(pattern_text, &pattern).empty()) return 0;
  if (pattern.prefix + pattern.field + pattern.suffix != pattern_text) {
    Fail("the parts do not make the pattern", pattern_text);
  }
  if (!pattern.has_field()) {
    if (FrameName(pattern, 1) != pattern_text) {
      Fail("a pattern without a field names another file", pattern_text);
    }
    return 0;
  }
  if (pattern.width < 1) Fail("a field without digits", pattern_text);
  // A few frames of the list, and the ones at the edges of the width.
  std::vector<int> named(
      frames.begin(),
      frames.begin() + std::min<std::ptrdiff_t>(
                           static_cast<std::ptrdiff_t>(frames.size()), 64));
  for (int f : {0, 1, -1, kMaxFrameNumber, -kMaxFrameNumber})
    named.push_back(f);
  std::set<std::string> names;
  for (int f : named) {
    const std::string name = FrameName(pattern, f);
    int back = 0;
    if (!FrameOfName(pattern, name, &back) || back != f) {
      Fail("a name read back as another frame: " + name, pattern_text);
    }
    names.insert(name);
  }
  if (names.size() != std::set<int>(named.begin(), named.end()).size()) {
    Fail("two frames with one name", pattern_text);
  }
  // The frame list's own text as a name, and as the field's digits: one
  // read as a frame is the name of that frame, spelt as FrameName spells it.
  for (const std::string &name :
       {ranges_text, pattern.prefix + ranges_text + pattern.suffix}) {
    int frame = 0;
    if (FrameOfName(pattern, name, &frame) &&
        FrameName(pattern, frame) != name) {
      Fail("a name not the one of its frame: " + name, pattern_text);
    }
  }
  return 0;
}
