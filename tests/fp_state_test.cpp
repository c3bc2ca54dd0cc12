// The entries leave the floating-point control state as they found it:
// they neither set nor save a rounding mode or precision.
#include <cstdint>
#include <cstdio>

#include "fp_control.h"
#include "module_under_test.h"
#include "record_layout.h"

namespace mirel::test {
namespace {

// Calls each entry under several floating-point settings and compares the x87 control word and
// MXCSR afterwards with the values loaded just before. The entries differ in signature, so a table
// of small lambdas gives them one shape, and they share one arena. The order inside the loop
// matters: load both registers, call, read both back, and only then let the test macros run.
struct FpSetting {
  const char *name;
  uint16_t x87_control;
  uint32_t mxcsr;
};

std::ostream &operator<<(std::ostream &os, const FpSetting &c) {
  return os << c.name;
}

class FpStateTest : public ModuleTest,
                    public ::testing::WithParamInterface<FpSetting> {};

TEST_P(FpStateTest, EveryEntryLeavesControlWordAndMxcsrAlone) {
  if (!host::kHaveX86FpControl) GTEST_SKIP() << "not an x86 build";
  const FpSetting s = GetParam();
  const host::ModuleEntries &e = entries();
  host::RecordArena arena(0xf9u);
  // The first product is about 1e-45, far below the smallest normal float, so shading can raise
  // MXCSR exception flags as well as compute ordinary values.
  const float color[3] = {1e-30f, 3.0f, -2.0f};
  const float filter[3] = {1e-15f, 1.0f / 3.0f, 0.1f};
  arena.SetSampleColor(color);
  arena.SetSourceColor(filter);

  struct Call {
    const char *entry;
    int32_t (*invoke)(const host::ModuleEntries &, host::RecordArena &);
  };
  const Call calls[] = {
      {"information",
       [](const host::ModuleEntries &m, host::RecordArena &a) {
         return m.information(reinterpret_cast<ShaderInfo *>(a.info()));
       }},
      {"initialize", [](const host::ModuleEntries &m,
                        host::RecordArena &) { return m.initialize(); }},
      {"host_info", [](const host::ModuleEntries &m,
                       host::RecordArena &) { return m.host_info(); }},
      {"finish", [](const host::ModuleEntries &m,
                    host::RecordArena &) { return m.finish(); }},
      {"shade",
       [](const host::ModuleEntries &m, host::RecordArena &a) {
         return m.shade(reinterpret_cast<ShadeCall *>(a.call()));
       }},
  };

  host::FpControlGuard restore;
  for (const Call &c : calls) {
    SCOPED_TRACE(c.entry);
    // Both registers are loaded again for each entry, so a change made by one cannot be blamed on
    // the next.
    host::WriteX87ControlWord(s.x87_control);
    host::WriteMxcsr(s.mxcsr);
    const int32_t status = c.invoke(e, arena);
    const uint16_t cw = host::ReadX87ControlWord();
    const uint32_t csr = host::ReadMxcsr();
    // Back to the MXCSR of the two default settings, so the checks and their printing do not run
    // under the tested rounding mode. The values to compare are already saved.
    host::WriteMxcsr(0x1f80);
    EXPECT_EQ(0, status);
    EXPECT_EQ(s.x87_control, cw) << std::hex << "x87 control word 0x" << cw;
    // Exception flags are sticky results of arithmetic, not control settings, so they are masked
    // out on both sides.
    EXPECT_EQ(s.mxcsr & ~host::kMxcsrExceptionFlags,
              csr & ~host::kMxcsrExceptionFlags)
        << std::hex << "MXCSR 0x" << csr;
  }
}

// The first three settings vary the x87 word under one MXCSR, the fourth varies MXCSR alone, and
// the last varies both.
INSTANTIATE_TEST_SUITE_P(
    Settings, FpStateTest,
    ::testing::Values(FpSetting{"linux_default", 0x037f, 0x1f80},
                      FpSetting{"windows_default", 0x027f, 0x1f80},
                      // 24-bit precision, as Direct3D leaves it, rounding down.
                      FpSetting{"x87_24bit_down", 0x047f, 0x1f80},
                      FpSetting{"sse_toward_zero_flush", 0x037f,
                                0x1f80 | 0x6000 | 0x8000},
                      FpSetting{"sse_upward", 0x0f7f, 0x1f80 | 0x4000}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirel::test
