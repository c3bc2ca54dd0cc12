// The module as a 32-bit x86 host calls it: cdecl (the caller removes the
// arguments, so any argument list is safe), and correct on a stack that is
// aligned to 4 bytes only, as an MSVC-built host gives it.
#include <cstdint>

#include "call_probe.h"
#include "module_under_test.h"
#include "shade_harness.h"

namespace mirel::test {
namespace {

// Drives the module's entries through ProbeCall, which is told how far to misalign the stack and
// how many argument words to pass, and hands back eax and the change in the stack. The first test
// measures the probe itself, because the other two rest on the alignment it sets up. Those then
// shade a filled record and call the remaining entries with varying argument counts. The fixture
// skips them where there is no probe.
class AbiTest : public ModuleTest {
 protected:
  void SetUp() override {
    if (!kHaveCallProbe) GTEST_SKIP() << "32-bit x86 only";
    ModuleTest::SetUp();
  }
};

#if defined(__i386__)
uint32_t Word(const void *p) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

template <typename Fn>
const void *Address(Fn fn) {
  return reinterpret_cast<const void *>(fn);
}

TEST_F(AbiTest, TheProbeSetsTheAlignmentItIsAskedFor) {
  for (uint32_t misalign : {0u, 4u, 8u, 12u}) {
    for (uint32_t count : {0u, 1u, 3u}) {
      const uint32_t args[3] = {1, 2, 3};
      const ProbeResult r =
          ProbeCall(reinterpret_cast<const void *>(&mirel_probe_stack_at_call),
                    args, count, misalign);
      // misalign 4 expects a remainder of 12; for misalign 0 the outer % 16 turns 16 into 0.
      EXPECT_EQ((16 - misalign) % 16, r.eax % 16)
          << "misalign " << misalign << ", " << count << " arguments";
    }
  }
}

TEST_F(AbiTest, ShadeIsCorrectOnAStackAlignedTo4Only) {
  for (uint32_t misalign : {4u, 8u, 12u, 0u}) {
    SCOPED_TRACE("stack misaligned by " + std::to_string(misalign));
    host::RecordArena arena(0xa11u + misalign);
    const float color[3] = {0.5f, 1.0f, 2.0f};
    const float filter[3] = {0.5f, 0.25f, 0.5f};
    arena.SetSampleColor(color);
    arena.SetSourceColor(filter);
    // The exponent is all ones and the quiet bit is clear, so this is a signalling NaN: an x87
    // float load and store would turn it into 0x7fe00001.
    arena.SetSourceAlpha(0x7fa00001u);
    arena.Snapshot();
    const uint32_t args[1] = {Word(arena.call())};
    const ProbeResult r =
        ProbeCall(Address(entries().shade), args, 1, misalign);
    EXPECT_EQ(0u, r.eax);
    EXPECT_EQ(0, r.stack_change);
    EXPECT_EQ(0x7fa00001u, arena.SampleAlpha());
    EXPECT_EQ(0.25f, arena.Filtered(0));
    EXPECT_EQ(0.25f, arena.Filtered(1));
    EXPECT_EQ(1.0f, arena.Filtered(2));
    EXPECT_EQ("", arena.Changes(arena.ShadeWrites()));
  }
}

TEST_F(AbiTest, EveryEntryLeavesItsArgumentsForTheCallerToRemove) {
  const host::ModuleEntries &e = entries();
  host::RecordArena arena(0xcdec1u);
  // Word 0 is a real record because the information entry writes through it; the other entries in
  // the table take no parameters.
  const uint32_t args[8] = {
      Word(arena.info()), 0, Word(arena.source()), 3, 4, 5, 6, 7};
  const struct {
    const char *name;
    const void *fn;
    uint32_t max_args;
  } entry_table[] = {
      {"information", Address(e.information), 1},
      {"initialize", Address(e.initialize), 8},
      {"host_info", Address(e.host_info), 8},
      {"finish", Address(e.finish), 8},
  };
  for (const auto &entry : entry_table) {
    for (uint32_t count = 0; count <= entry.max_args; ++count) {
      // Without an argument word the entry would take whatever lies on the stack as its record
      // pointer and write through it.
      if (entry.max_args == 1 && count == 0) continue;  // needs its record
      const ProbeResult r = ProbeCall(entry.fn, args, count, 4);
      EXPECT_EQ(0u, r.eax) << entry.name << " with " << count << " arguments";
      EXPECT_EQ(0, r.stack_change)
          << entry.name << " removed arguments: not cdecl";
    }
  }
}
#endif

}  // namespace
}  // namespace mirel::test
