// The notification entries read no argument and change nothing, whatever
// argument list the host calls them with, in any order, before and after
// shading.
#include <cstdint>
#include <cstring>

#include "module_under_test.h"
#include "shade_harness.h"

namespace mirel::test {
namespace {

// Copies the pointer's bits into another function pointer type. To comes first so that a call
// names it and leaves From to be deduced.
template <typename To, typename From>
To FnCast(From from) {
  static_assert(sizeof(To) == sizeof(From), "function pointers");
  To to;
  std::memcpy(&to, &from, sizeof to);
  return to;
}

using Notify1 = int32_t(SHADER_CALL *)(void *);
using Notify3 = int32_t(SHADER_CALL *)(void *, uint32_t, void *);
using Notify8 = int32_t(SHADER_CALL *)(void *, void *, void *, void *, uint32_t,
                                       uint32_t, uint32_t, uint32_t);

// Calls one notification with no, one, three and eight arguments, the
// pointers aimed at the guarded records so that any write would show.
int32_t CallWithEveryArgumentList(ShaderNotifyFn fn, host::RecordArena &a) {
  // The results are ORed together, so the sum is 0 just when each of the five calls returned 0.
  int32_t status = fn();
  status |= FnCast<Notify1>(fn)(a.info());
  status |= FnCast<Notify1>(fn)(nullptr);
  status |= FnCast<Notify3>(fn)(a.sample(), 0xffffffffu, a.source());
  status |= FnCast<Notify8>(fn)(a.call(), a.sample(), a.source(), a.info(), 0u,
                                1u, 0x7fa00001u, 0xdeadbeefu);
  return status;
}

struct NotifyCase {
  const char *name;
  // A pointer to member, so that a case can be built before the module is loaded; the test applies
  // it to entries() when it runs.
  ShaderNotifyFn host::ModuleEntries::*entry;
};

// Lets GoogleTest print a case by its name instead of dumping its bytes.
std::ostream &operator<<(std::ostream &os, const NotifyCase &c) {
  return os << c.name;
}

class NotifyTest : public ModuleTest,
                   public ::testing::WithParamInterface<NotifyCase> {};

TEST_P(NotifyTest, ReturnsZeroAndChangesNothingWithAnyArguments) {
  const ShaderNotifyFn fn = entries().*(GetParam().entry);
  host::RecordArena arena(0x4e071f1u);
  const float color[3] = {0.5f, 1.0f, 2.0f};
  const float filter[3] = {0.5f, 0.25f, 0.5f};
  arena.SetSampleColor(color);
  arena.SetSourceColor(filter);
  arena.SetSourceAlpha(0x7fa00001u);
  auto *call = reinterpret_cast<ShadeCall *>(arena.call());

  // Taken after the setters, whose writes would otherwise count as changes.
  arena.Snapshot();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(0, CallWithEveryArgumentList(fn, arena));
  }
  // The empty list permits no write at all, so a changed byte in the arena makes this text
  // non-empty.
  EXPECT_EQ("", arena.Changes({})) << "before shading";

  ASSERT_EQ(0, entries().shade(call));
  // The shade call has just written alpha and filteredColor; without a new snapshot the check
  // below would blame the notifications for it.
  arena.Snapshot();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(0, CallWithEveryArgumentList(fn, arena));
  }
  EXPECT_EQ("", arena.Changes({})) << "after shading";

  // Shading still works the same after any number of notifications.
  ASSERT_EQ(0, entries().shade(call));
  // Alpha is a NaN pattern, so it is compared as an integer: as a float it would not equal even
  // itself.
  EXPECT_EQ(0x7fa00001u, arena.SampleAlpha());
  // 0.5 * 0.5, 1 * 0.25 and 2 * 0.5 are exact in float, so plain equality serves.
  EXPECT_EQ(0.25f, arena.Filtered(0));
  EXPECT_EQ(0.25f, arena.Filtered(1));
  EXPECT_EQ(1.0f, arena.Filtered(2));
}

INSTANTIATE_TEST_SUITE_P(
    Entries, NotifyTest,
    ::testing::Values(NotifyCase{"initialize",
                                 &host::ModuleEntries::initialize},
                      NotifyCase{"host_info", &host::ModuleEntries::host_info},
                      NotifyCase{"finish", &host::ModuleEntries::finish}),
    [](const auto &info) { return std::string(info.param.name); });

// Shares the fixture but takes no parameter, so GetParam must not be called here. The arena is
// kept from one order to the next.
TEST_F(NotifyTest, AnyOrderOfAllEntriesGivesTheSameShade) {
  const host::ModuleEntries &e = entries();
  host::RecordArena arena(0x0de5u);
  const float color[3] = {3.0f, -1.0f, 0.0f};
  const float filter[3] = {-2.0f, 2.0f, -0.0f};
  arena.SetSampleColor(color);
  arena.SetSourceColor(filter);
  arena.SetSourceAlpha(0xff800001u);
  auto *call = reinterpret_cast<ShadeCall *>(arena.call());
  auto *info = reinterpret_cast<ShaderInfo *>(arena.info());
  // Shade first with no earlier call, then after the notifications in
  // reverse, shuffled and repeated orders.
  const int orders[][6] = {
      {4, 4, 0, 1, 2, 3}, {3, 2, 1, 0, 4, 3}, {1, 1, 4, 2, 2, 0}};
  // Each number picks an entry in the switch below, with 4 for shade. The third order leaves out
  // finish and calls initialize twice before it shades.
  for (const auto &order : orders) {
    for (int step : order) {
      switch (step) {
        case 0: EXPECT_EQ(0, e.information(info)); break;
        case 1: EXPECT_EQ(0, e.initialize()); break;
        case 2: EXPECT_EQ(0, e.host_info()); break;
        case 3: EXPECT_EQ(0, e.finish()); break;
        default: EXPECT_EQ(0, e.shade(call)); break;
      }
    }
    EXPECT_EQ(0xff800001u, arena.SampleAlpha());
    EXPECT_EQ(-6.0f, arena.Filtered(0));
    EXPECT_EQ(-2.0f, arena.Filtered(1));
    // 0 * -0 is -0, and a float comparison would take +0 for it as well; the bits tell them apart.
    EXPECT_EQ(0x80000000u, host::Bits(arena.Filtered(2)));
  }
}

}  // namespace
}  // namespace mirel::test
