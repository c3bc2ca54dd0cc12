// Frame name patterns and frame ranges, as tables: what each spelling
// names, what is refused and why, and that a name parses back to its frame.
#include "frame_sequence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirel::host {
namespace {

struct NameCase {
  const char *pattern;
  int frame;
  const char *name;
};

TEST(FrameSequenceTest, PatternsNameEachFrame) {
  const NameCase cases[] = {
      {"in.#.exr", 1, "in.0001.exr"},
      {"in.#.exr", 0, "in.0000.exr"},
      {"in.#.exr", 12345, "in.12345.exr"},  // more digits, in full
      {"in.#.exr", -1, "in.-0001.exr"},     // the sign before the padding
      {"in.##.exr", 7, "in.00000007.exr"},  // four digits each
      {"in.@@@.exr", 7, "in.007.exr"},
      {"in.@@@.exr", -3, "in.-003.exr"},
      {"in.@.exr", 11, "in.11.exr"},
      {"in.#@.exr", 5, "in.00005.exr"},  // one field of 4 + 1
      {"f%04d.png", 42, "f0042.png"},
      {"f%d.png", 42, "f42.png"},
      {"f%d.png", -42, "f-42.png"},
      {"shots/#/f.png", 3, "shots/0003/f.png"},
      // A '%' that starts no field is the file's own.
      {"50%.png", 3, "50%.png"},
      {"a%x#.png", 3, "a%x0003.png"},
      {"plain.exr", 3, "plain.exr"},
  };
  for (const NameCase &c : cases) {
    FramePattern p;
    ASSERT_EQ("", ParseFramePattern(c.pattern, &p)) << c.pattern;
    EXPECT_EQ(c.name, FrameName(p, c.frame)) << c.pattern << " " << c.frame;
  }
}

TEST(FrameSequenceTest, NamesParseBackToTheirFrameAndNothingElse) {
  const int frames[] = {-kMaxFrameNumber, -12345, -1, 0, 1, 9999, 10000,
                        kMaxFrameNumber};
  for (const char *text : {"in.#.exr", "in.@.exr", "in.%d.exr", "a#a", "%03d",
                           "x.@@@@@@@@@@@@.y"}) {
    FramePattern p;
    ASSERT_EQ("", ParseFramePattern(text, &p));
    for (int f : frames) {
      int back = 0;
      EXPECT_TRUE(FrameOfName(p, FrameName(p, f), &back)) << text << " " << f;
      EXPECT_EQ(f, back) << text;
    }
  }
  // Spellings no frame has: each would be a second name of one.
  struct NotAName {
    const char *pattern, *name;
  };
  const NotAName not_names[] = {
      {"in.#.exr", "in.001.exr"},    // short of the width
      {"in.#.exr", "in.01234.exr"},  // past the width with a zero
      {"in.#.exr", "in.-0000.exr"},  // 0 has no sign
      {"in.#.exr", "in.+0001.exr"},
      {"in.#.exr", "in.00a1.exr"},
      {"in.#.exr", "in..exr"},
      {"in.#.exr", "in.exr"},
      {"in.#.exr", "in.1234567890.exr"},  // past the largest frame
      {"in.#.exr", "out.0001.exr"},
      {"in.#.exr", "in.0001.exr.tmp"},
      {"a#a", "aa"},  // the prefix and suffix overlapping
      {"in.%d.exr", "in.01.exr"},
  };
  for (const NotAName &c : not_names) {
    FramePattern p;
    ASSERT_EQ("", ParseFramePattern(c.pattern, &p));
    int frame = 0;
    EXPECT_FALSE(FrameOfName(p, c.name, &frame)) << c.name << " " << frame;
  }
}

struct RefusedCase {
  const char *text;
  const char *says;
};

TEST(FrameSequenceTest, PatternsRefused) {
  const RefusedCase cases[] = {
      {"a.#.b.#.exr", "a.#.b.#.exr: more than one frame field ('#' and '#')"},
      {"a.%04d.@.exr", "more than one frame field ('%04d' and '@')"},
      {"f%4d.png", "'%4d' pads with spaces (use %04d)"},
      {"f%099d.png", "wider than 32 digits"},
      {"#########", "wider than 32 digits"},
  };
  for (const RefusedCase &c : cases) {
    FramePattern p;
    const std::string why = ParseFramePattern(c.text, &p);
    EXPECT_NE(std::string::npos, why.find(c.says)) << c.text << ": " << why;
  }
}

struct RangeCase {
  const char *text;
  std::vector<int> frames;
};

TEST(FrameSequenceTest, RangesGiveTheirFramesInOrder) {
  const RangeCase cases[] = {
      {"7", {7}},
      {"007", {7}},
      {"-3", {-3}},
      {"1-5", {1, 2, 3, 4, 5}},
      {"5-5", {5}},
      {"1-9x2", {1, 3, 5, 7, 9}},
      {"1-10x4", {1, 5, 9}},  // the step need not reach the end
      {"1,5,10-12", {1, 5, 10, 11, 12}},
      {"-5--1", {-5, -4, -3, -2, -1}},
      {"-2-2", {-2, -1, 0, 1, 2}},
      {"3,1,2", {3, 1, 2}},            // as given, not sorted
      {"1-3,2-5,1", {1, 2, 3, 4, 5}},  // each frame once, where first given
      {"999999999", {999999999}},
  };
  for (const RangeCase &c : cases) {
    std::vector<int> frames;
    EXPECT_EQ("", ParseFrameRanges(c.text, kMaxFrames, &frames)) << c.text;
    EXPECT_EQ(c.frames, frames) << c.text;
  }
  std::vector<int> frames;
  EXPECT_EQ("", ParseFrameRanges("1-10000000", kMaxFrames, &frames));
  EXPECT_EQ(kMaxFrames, frames.size());
}

TEST(FrameSequenceTest, RangesRefused) {
  const RefusedCase cases[] = {
      {"24-1", "'24-1': the range runs backwards (write 1-24)"},
      {"-1--5", "'-1--5': the range runs backwards"},
      {"", "no frames given"},
      {"1,,2", "an empty entry in the frame list '1,,2'"},
      {"1,", "an empty entry"},
      {"1-24x0", "'1-24x0': a step of 0"},
      {"1-", "'1-': not a frame or a range"},
      {"1x2", "'1x2': not a frame or a range"},
      {"1-9x-1", "not a frame or a range"},
      {"1-9x2x3", "not a frame or a range"},
      {"1 - 2", "not a frame or a range"},
      {"--1", "not a frame or a range"},
      {"a", "'a': not a frame or a range"},
      {"1000000000", "'1000000000': a frame number past 999999999"},
      {"1--1000000000", "a frame number past 999999999"},
      {"1-5x1000000000", "a frame number past 999999999"},
      {"0-10000000", "'0-10000000': more than 10000000 frames"},
      // Counted before any is made: not after a billion.
      {"1-999999999,1-999999999", "more than 10000000 frames"},
  };
  for (const RefusedCase &c : cases) {
    std::vector<int> frames;
    const std::string why = ParseFrameRanges(c.text, kMaxFrames, &frames);
    EXPECT_NE(std::string::npos, why.find(c.says)) << c.text << ": " << why;
    EXPECT_TRUE(frames.empty()) << c.text;
  }
}

TEST(FrameSequenceTest, FramesDescribedAsRanges) {
  EXPECT_EQ("1-3, 7, 9-10", DescribeFrames({1, 2, 3, 7, 9, 10}));
  EXPECT_EQ("-2-0, 5", DescribeFrames({-2, -1, 0, 5}));
  EXPECT_EQ("3, 2, 1", DescribeFrames({3, 2, 1}));
  EXPECT_EQ("", DescribeFrames({}));
}

}  // namespace
}  // namespace mirel::host
