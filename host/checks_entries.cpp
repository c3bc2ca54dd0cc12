// Checks of what the module exports, its describe entry and its
// notifications.
#include <cstdint>
#include <cstring>

#include "check_report.h"
#include "checks.h"
#include "record_layout.h"
#include "shade_harness.h"

namespace mirel::host {
namespace {

// Copies the pointer's bits into another function pointer type, so one notification can be called
// with several argument lists; the assertion keeps the copy from reading or writing past either
// pointer.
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

// Calls a notification with no, one, three and eight arguments, pointers
// aimed at the guarded records so any write would show. ORs the results.
int32_t CallWithEveryArgumentList(ShaderNotifyFn fn, RecordArena &a) {
  int32_t status = fn();
  status |= FnCast<Notify1>(fn)(a.info());
  status |= FnCast<Notify1>(fn)(nullptr);
  status |= FnCast<Notify3>(fn)(a.sample(), 0xffffffffu, a.source());
  status |= FnCast<Notify8>(fn)(a.call(), a.sample(), a.source(), a.info(), 0u,
                                1u, 0x7fa00001u, 0xdeadbeefu);
  return status;
}

}  // namespace

// The other checks here use the module without a null test, so they need a load that succeeded;
// this one turns a failed load into a failure carrying the loader's message.
CheckOutcome CheckEntriesPresent(const CheckContext &ctx) {
  if (ctx.load.module == nullptr) {
    return {CheckStatus::kFailed, ctx.load.message};
  }
  CheckReport r;
  for (const std::string &name : ctx.load.missing) {
    r.Fail("%s is not exported", name.c_str());
  }
  return r.Outcome();
}

// The describe entry must set bit 0 of flags and keep the other 31, so each expected value is
// before | 1: 6 becomes 7, and 0xfffffffe becomes 0xffffffff.
CheckOutcome CheckDescribeFlags(const CheckContext &ctx) {
  struct FlagsCase {
    uint32_t before, after;
  };
  const FlagsCase cases[] = {
      {0, 1},
      {6, 7},
      {1, 1},
      {0xfffffffeu, 0xffffffffu},
      {0xffffffffu, 0xffffffffu},
      {0x80000000u, 0x80000001u},
      {0x5a5a5a5au, 0x5a5a5a5bu},
      {0xa5a5a5a4u, 0xa5a5a5a5u},
  };
  const ModuleEntries &e = ctx.load.module->entries();
  CheckReport r;
  for (const FlagsCase &c : cases) {
    RecordArena arena(ctx.seed ^ c.before);
    arena.SetInfoFlags(c.before);
    arena.Snapshot();
    auto *info = reinterpret_cast<ShaderInfo *>(arena.info());
    // The four flag bytes are the one range allowed to differ from the snapshot; a change
    // elsewhere in the arena is reported as stray.
    const RecordArena::Allowed flags = {arena.info(), layout::kInfoFlags, 4};
    // The second call shows that bit 0 is set and not added: from 6, an entry that added 1 would
    // pass the first call with 7 and fail the second with 8.
    for (int call = 1; call <= 2; ++call) {
      const int32_t status = e.information(info);
      if (status != 0) r.Fail("call %d returned %d, expected 0", call, status);
      if (arena.InfoFlags() != c.after) {
        r.Fail("flags 0x%08x became 0x%08x after call %d, expected 0x%08x",
               c.before, arena.InfoFlags(), call, c.after);
      }
      const std::string stray = arena.Changes({flags});
      if (!stray.empty()) r.Fail("wrote outside flags: %s", stray.c_str());
    }
  }
  return r.Outcome();
}

// For each notification, makes 15 calls on an arena not yet shaded, shades, makes 15 more and
// shades again. The calls must return 0 and leave the arena untouched, and the results read at the
// end must be the normal products.
CheckOutcome CheckNotifications(const CheckContext &ctx) {
  const ModuleEntries &e = ctx.load.module->entries();
  const struct {
    const char *name;
    ShaderNotifyFn fn;
  } entries[] = {{"VelkShaderInitialize", e.initialize},
                 {"VelkShaderHostInfo", e.host_info},
                 {"VelkShaderFinish", e.finish}};
  CheckReport r;
  for (const auto &entry : entries) {
    RecordArena arena(ctx.seed);
    const float color[3] = {0.5f, 1.0f, 2.0f};
    const float filter[3] = {0.5f, 0.25f, 0.5f};
    arena.SetSampleColor(color);
    arena.SetSourceColor(filter);
    arena.SetSourceAlpha(0x7fa00001u);
    auto *call = reinterpret_cast<ShadeCall *>(arena.call());
    for (const char *when : {"before shading", "after shading"}) {
      // Taken anew in each pass, because the shade call that ends the first pass changes alpha and
      // filteredColor, which would otherwise be blamed on the notification.
      arena.Snapshot();
      for (int i = 0; i < 3; ++i) {
        if (CallWithEveryArgumentList(entry.fn, arena) != 0) {
          r.Fail("%s returned non-zero %s", entry.name, when);
        }
      }
      const std::string stray = arena.Changes({});
      if (!stray.empty()) {
        r.Fail("%s changed memory %s: %s", entry.name, when, stray.c_str());
      }
      e.shade(call);
    }
    if (arena.SampleAlpha() != 0x7fa00001u || arena.Filtered(0) != 0.25f ||
        arena.Filtered(1) != 0.25f || arena.Filtered(2) != 1.0f) {
      r.Fail("shading after %s gave other results", entry.name);
    }
  }
  return r.Outcome();
}

// Runs the entries in several orders on one arena, expecting status 0 from each call and the same
// shading results after each order.
CheckOutcome CheckAnyOrder(const CheckContext &ctx) {
  const ModuleEntries &e = ctx.load.module->entries();
  RecordArena arena(ctx.seed);
  const float color[3] = {3.0f, -1.0f, 0.0f};
  const float filter[3] = {-2.0f, 2.0f, -0.0f};
  arena.SetSampleColor(color);
  arena.SetSourceColor(filter);
  arena.SetSourceAlpha(0xff800001u);
  auto *call = reinterpret_cast<ShadeCall *>(arena.call());
  auto *info = reinterpret_cast<ShaderInfo *>(arena.info());
  // Shade first with no earlier call of anything, then reversed, shuffled
  // and repeated orders.
  const int orders[][6] = {
      {4, 4, 0, 1, 2, 3}, {3, 2, 1, 0, 4, 3}, {1, 1, 4, 2, 2, 0}};
  CheckReport r;
  int order_no = 0;
  for (const auto &order : orders) {
    ++order_no;
    for (int step : order) {
      int32_t status = 0;
      switch (step) {
        case 0: status = e.information(info); break;
        case 1: status = e.initialize(); break;
        case 2: status = e.host_info(); break;
        case 3: status = e.finish(); break;
        default: status = e.shade(call); break;
      }
      if (status != 0)
        r.Fail("order %d: an entry returned %d", order_no, status);
    }
    // 0 * -0 is -0, which compares equal to +0 as a float, so the sign is checked through the
    // bits, 0x80000000.
    const uint32_t f2 = Bits(arena.Filtered(2));
    if (arena.SampleAlpha() != 0xff800001u || arena.Filtered(0) != -6.0f ||
        arena.Filtered(1) != -2.0f || f2 != 0x80000000u) {
      r.Fail(
          "order %d: alpha 0x%08x, filteredColor (%g, %g, 0x%08x); "
          "expected 0xff800001, (-6, -2, 0x80000000)",
          order_no, arena.SampleAlpha(), arena.Filtered(0), arena.Filtered(1),
          f2);
    }
  }
  return r.Outcome();
}

}  // namespace mirel::host
