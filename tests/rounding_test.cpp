// Every product is one correctly rounded float multiply in the rounding mode
// in force, checked against the double-product oracle over the operand
// classes and many random bit patterns; on 32-bit x86 also with the x87
// precision control set to 24 bits, as graphics libraries leave it.
#include <cfenv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fp_control.h"
#include "module_under_test.h"
#include "shade_harness.h"

namespace mirel::test {
namespace {

using host::Bits;
using host::FromBits;

// One rounding mode to run the whole operand set in. mxcsr_rc is checked where the build can read
// that register, and x87_24_bit is set on 32-bit x86 alone.
struct RoundingCase {
  const char *name;
  int mode;
  uint32_t mxcsr_rc;  // what the mode is in MXCSR bits 13-14
  bool x87_24_bit;
};

std::vector<RoundingCase> RoundingCases() {
  std::vector<RoundingCase> cases = {
      {"nearest", FE_TONEAREST, 0x0000, false},
      {"downward", FE_DOWNWARD, 0x2000, false},
      {"upward", FE_UPWARD, 0x4000, false},
      {"toward_zero", FE_TOWARDZERO, 0x6000, false},
  };
#if defined(__i386__)
  // The count is fixed before the loop, because push_back grows cases: the four modes become
  // eight, and a live size() would run past the end of names.
  const size_t n = cases.size();
  for (size_t i = 0; i < n; ++i) {
    static const char *names[] = {"nearest_x87_24bit", "downward_x87_24bit",
                                  "upward_x87_24bit", "toward_zero_x87_24bit"};
    // A copy, since push_back may move the vector's elements.
    RoundingCase c = cases[i];
    c.name = names[i];
    c.x87_24_bit = true;
    cases.push_back(c);
  }
#endif
  return cases;
}

std::ostream &operator<<(std::ostream &os, const RoundingCase &c) {
  return os << c.name;
}

class RoundingTest : public ModuleTest,
                     public ::testing::WithParamInterface<RoundingCase> {};

TEST_P(RoundingTest, ProductsMatchTheOracle) {
  const RoundingCase c = GetParam();
  // The seed depends on the mode, so a mode and its x87 variant get the same operands.
  const uint32_t seed = 0x0dd5eed0u + static_cast<uint32_t>(c.mode);
  SCOPED_TRACE("operand seed " + std::to_string(seed));
  const auto pairs = host::MultiplyOperands(seed, 20000);

  // Stands before the first change of mode: a failing ASSERT below returns at once, past the reset
  // at the end of the test.
  host::FpControlGuard restore;
  ASSERT_EQ(0, std::fesetround(c.mode));
  if (host::kHaveX86FpControl) {
    // The module multiplies with SSE: the mode must have reached MXCSR.
    ASSERT_EQ(c.mxcsr_rc, host::ReadMxcsr() & 0x6000u);
  }
  if (c.x87_24_bit) {
    host::SetX87Precision(host::kX87Precision24);
    ASSERT_EQ(host::kX87Precision24,
              host::ReadX87ControlWord() & host::kX87PrecisionMask);
  }

  host::RecordArena arena(seed);
  auto *call = reinterpret_cast<ShadeCall *>(arena.call());
  size_t mismatches = 0;
  std::string first;
  for (size_t i = 0; i < pairs.size(); i += 3) {
    float color[3], filter[3];
    for (size_t k = 0; k < 3; ++k) {
      // Three pairs go into each call, wrapping at the end: with 20 pairs the last call would take
      // 18, 19 and 0.
      const auto &p = pairs[(i + k) % pairs.size()];
      color[k] = FromBits(p.first);
      filter[k] = FromBits(p.second);
    }
    arena.SetSampleColor(color);
    arena.SetSourceColor(filter);
    arena.Snapshot();
    // A non-zero status counts as a mismatch too, though it adds no line to the report.
    if (entries().shade(call) != 0) ++mismatches;
    for (int k = 0; k < 3; ++k) {
      // Computed while the tested mode is in force, so that the expectation is rounded the same
      // way.
      const uint32_t expected = Bits(host::OracleProduct(color[k], filter[k]));
      const uint32_t got = Bits(arena.Filtered(k));
      if (!host::ProductMatches(got, expected)) {
        // Every mismatch is counted, but once the count passes five no more lines are added. A
        // line needs 51 characters and a NUL, within the 96.
        if (++mismatches <= 5) {
          char line[96];
          std::snprintf(line, sizeof line,
                        "\n  %08x * %08x: got %08x, want %08x", Bits(color[k]),
                        Bits(filter[k]), got, expected);
          first += line;
        }
      }
    }
    // Stops at the first stray write, without returning, so the reset and the mismatch report
    // still run.
    const std::string stray = arena.Changes(arena.ShadeWrites());
    if (!stray.empty()) {
      ADD_FAILURE() << "stray writes: " << stray;
      break;
    }
  }
  // Back to nearest before the message below is formatted.
  std::fesetround(FE_TONEAREST);
  EXPECT_EQ(0u, mismatches) << "of " << pairs.size() << " products" << first;
}

INSTANTIATE_TEST_SUITE_P(Modes, RoundingTest,
                         ::testing::ValuesIn(RoundingCases()),
                         [](const auto &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace mirel::test
