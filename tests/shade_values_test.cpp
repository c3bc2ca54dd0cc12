// The shade entry's results: IEEE products, no clamping, alpha bit for bit.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "module_under_test.h"
#include "shade_harness.h"

namespace mirel::test {
namespace {

using host::Bits;
using host::FromBits;

constexpr float kInf = std::numeric_limits<float>::infinity();
// The sign and payload of a NaN made by infinity times zero differ between processors, so the
// cases ask for no exact pattern.
constexpr uint32_t kAnyNan = 0x7fc00000u;  // expectation: any quiet NaN
// These are set at run time, in the order written, so they must stay above kValueCases, which
// copies them.
const float kQNan = FromBits(0x7fc00000u);
// The exponent bits are all ones and bit 22, the quiet bit, is clear, which makes this and the
// next signalling NaNs.
const float kSNan = FromBits(0x7fa00001u);
const float kNegSNan = FromBits(0xff800001u);

// The expectations are bits rather than floats, so that -0 differs from 0 and a NaN can be
// matched.
struct ValueCase {
  const char *name;
  float color[3];
  float filter[3];
  uint32_t expected[3];  // bit patterns, kAnyNan for any quiet NaN
};

std::ostream &operator<<(std::ostream &os, const ValueCase &c) {
  return os << c.name;
}

class ShadeValueTest : public ModuleTest,
                       public ::testing::WithParamInterface<ValueCase> {};

TEST_P(ShadeValueTest, FilteredColorIsTheIeeeProduct) {
  const ValueCase &c = GetParam();
  // The alpha here is the pattern of 1.0f and plays no part in the checks; ShadeAlphaTest covers
  // alpha.
  const ShadeInput in = {{c.color[0], c.color[1], c.color[2]},
                         {c.filter[0], c.filter[1], c.filter[2]},
                         0x3f800000u};
  const ShadeOutput out = ShadeInArena(entries(), in, 0x5eed0001u);
  EXPECT_EQ(0, out.status);
  for (int k = 0; k < 3; ++k) {
    EXPECT_TRUE(host::ProductMatches(out.filtered[k], c.expected[k]))
        << "component " << k << ": got 0x" << std::hex << out.filtered[k]
        << ", expected 0x" << c.expected[k];
  }
  EXPECT_EQ("", out.stray_writes);
}

// The rounded rows assume round to nearest, ties to even, and subnormals that are not flushed to
// zero. In the last row, 1.0f / 3.0f is slightly above a third, so times 3 it gives 1 + 2^-25,
// which rounds to 1; 16777215 squared is 2^48 - 2^25 + 1, where floats lie 2^24 apart, so the
// final 1 is lost and 0x577ffffe remains.
const ValueCase kValueCases[] = {
    {"ordinary",
     {0.5f, 1.0f, 2.0f},
     {0.5f, 0.25f, 0.5f},
     {Bits(0.25f), Bits(0.25f), Bits(1.0f)}},
    {"negative_and_above_one",
     {3.0f, -1.0f, 1.5f},
     {-2.0f, 2.0f, -3.0f},
     {Bits(-6.0f), Bits(-2.0f), Bits(-4.5f)}},
    {"signed_zeros",
     {0.0f, -0.0f, -0.0f},
     {5.0f, 5.0f, -3.0f},
     {Bits(0.0f), Bits(-0.0f), Bits(0.0f)}},
    {"infinities",
     {kInf, -kInf, kInf},
     {2.0f, 2.0f, -kInf},
     {Bits(kInf), Bits(-kInf), Bits(-kInf)}},
    {"inf_times_zero",
     {kInf, 0.0f, -0.0f},
     {0.0f, -kInf, kInf},
     {kAnyNan, kAnyNan, kAnyNan}},
    {"nan_operands",
     {kQNan, 1.0f, kNegSNan},
     {1.0f, kSNan, 0.0f},
     {kAnyNan, kAnyNan, kAnyNan}},
    // 2^-70 * 2^-70 = 2^-140, exactly representable as a subnormal.
    {"subnormal_exact",
     {0x1.0p-70f, 0x1.0p-126f, 0x1.0p-149f},
     {0x1.0p-70f, 0.5f, 1.0f},
     {Bits(0x1.0p-140f), Bits(0x1.0p-127f), 0x00000001u}},
    // 2^-150 is a tie between 0 and the smallest subnormal: ties to even
    // gives 0; 1.5 * 2^-150 rounds up to 2^-149; 0.75 * 2^-149 likewise.
    {"subnormal_rounded",
     {0x1.0p-75f, 0x1.8p-75f, -0x1.0p-149f},
     {0x1.0p-75f, 0x1.0p-75f, 0.5f},
     {0x00000000u, 0x00000001u, 0x80000000u}},
    {"beyond_float_range",
     {0x1.0p100f, -0x1.0p100f, 3.4028235e38f},
     {0x1.0p100f, 0x1.0p100f, 2.0f},
     {Bits(kInf), Bits(-kInf), Bits(kInf)}},
    // One rounding of an inexact product: 1.1f * 1.1f.
    {"inexact",
     {1.1f, 1.0f / 3.0f, 16777215.0f},
     {1.1f, 3.0f, 16777215.0f},
     {0x3f9ae148u, 0x3f800000u, 0x577ffffeu}},
};

// The names become part of the test names, where GoogleTest takes letters, digits and underscores,
// and each must be unique.
INSTANTIATE_TEST_SUITE_P(Values, ShadeValueTest,
                         ::testing::ValuesIn(kValueCases),
                         [](const auto &info) {
                           return std::string(info.param.name);
                         });

// The parameter is an integer, so the test itself does not load the pattern as a float, which
// could alter a signalling NaN.
class ShadeAlphaTest : public ModuleTest,
                       public ::testing::WithParamInterface<uint32_t> {};

TEST_P(ShadeAlphaTest, SourceAlphaArrivesBitForBit) {
  const uint32_t alpha = GetParam();
  const ShadeInput in = {{1.0f, 2.0f, 3.0f}, {1.0f, 1.0f, 1.0f}, alpha};
  // Different seeds give the sample different stale alphas to overwrite.
  for (uint32_t seed : {1u, 2u, 3u}) {
    const ShadeOutput out = ShadeInArena(entries(), in, seed);
    EXPECT_EQ(0, out.status);
    // Compared as integers: NaN patterns would fail a float comparison even when equal, and -0
    // would pass for 0.
    EXPECT_EQ(alpha, out.alpha) << std::hex << "got 0x" << out.alpha;
    EXPECT_EQ("", out.stray_writes);
  }
}

INSTANTIATE_TEST_SUITE_P(
    AlphaPatterns, ShadeAlphaTest,
    ::testing::Values(0x7fa00001u,  // signalling NaN: an x87 load quiets it
                      0xff800001u,  // negative signalling NaN
                      0xffffffffu, 0x7fc00000u, 0x7f800000u, 0x00000000u,
                      0x80000000u, 0x00000001u,  // subnormal: DAZ flushes it
                      0x3f800000u, 0xdeadbeefu),
    [](const auto &info) {
      // Room for the x, eight hex digits and the NUL, ten in all; 1 becomes x00000001, so the
      // leading zeros keep the names even.
      char name[16];
      std::snprintf(name, sizeof name, "x%08x", info.param);
      return std::string(name);
    });

}  // namespace
}  // namespace mirel::test
