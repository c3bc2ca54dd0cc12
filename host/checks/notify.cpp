// The checks of the three notifications, which read no argument and do
// nothing.
#include <cstdint>
#include <vector>

#include "check_report.h"
#include "checks.h"
#include "entry_calls.h"
#include "poisoned_arguments.h"
#include "record_layout.h"

namespace mirel::host {
namespace {

// The notifications, the entries that read no argument, which share their
// checks.
std::vector<Entry> Notifications() {
  std::vector<Entry> out;
  for (Entry e : kAllEntries) {
    if (!EntryTakesRecord(e)) out.push_back(e);
  }
  return out;
}

uintptr_t Address(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// Calls a notification with no, one, three and eight arguments, pointers
// aimed at the guarded records so any write would show. ORs the results.
int32_t CallWithEveryArgumentList(EntryCalls &calls, Entry e, RecordArena &a) {
  const uintptr_t one[] = {Address(a.info())};
  const uintptr_t none[] = {0};
  const uintptr_t three[] = {Address(a.sample()), 0xffffffffu,
                             Address(a.source())};
  const uintptr_t eight[] = {Address(a.call()),
                             Address(a.sample()),
                             Address(a.source()),
                             Address(a.info()),
                             0u,
                             1u,
                             0x7fa00001u,
                             0xdeadbeefu};
  int32_t status = calls.Call(e, nullptr, 0);
  status |= calls.Call(e, one, 1);
  status |= calls.Call(e, none, 1);
  status |= calls.Call(e, three, 3);
  status |= calls.Call(e, eight, 8);
  return status;
}

}  // namespace

CheckOutcome CheckNotifications(const CheckContext &ctx) {
  EntryCalls calls(ctx.entries());
  CheckReport r;
  for (Entry e : Notifications()) {
    RecordArena arena(ctx.seed);
    const float color[3] = {0.5f, 1.0f, 2.0f};
    const float filter[3] = {0.5f, 0.25f, 0.5f};
    arena.SetSampleColor(color);
    arena.SetSourceColor(filter);
    arena.SetSourceAlpha(0x7fa00001u);
    for (const char *when : {"before shading", "after shading"}) {
      arena.Snapshot();
      for (int i = 0; i < 3; ++i) {
        if (CallWithEveryArgumentList(calls, e, arena) != 0) {
          r.Fail("%s returned non-zero %s", EntryName(e), when);
        }
      }
      const std::string stray = arena.Changes({});
      if (!stray.empty()) {
        r.Fail("%s changed memory %s: %s", EntryName(e), when, stray.c_str());
      }
      calls.Shade(arena.call());
    }
    if (arena.SampleAlpha() != 0x7fa00001u || arena.Filtered(0) != 0.25f ||
        arena.Filtered(1) != 0.25f || arena.Filtered(2) != 1.0f) {
      r.Fail("shading after %s gave other results", EntryName(e));
    }
  }
  return r.Outcome();
}

CheckOutcome CheckNotificationsReadNoArguments(const CheckContext &ctx) {
#if MIREL_HAVE_CALL_PROBE
  PoisonedArguments poison;
  if (!poison.ok()) return Skipped("no unreadable page to point arguments at");
  EntryCalls calls(ctx.entries());
  CheckReport r;
  // A notification that reads an argument faults here, and the crash
  // report names the entry and the register or stack slot it read.
  for (Entry e : Notifications()) {
    const int32_t status = calls.Call(e, nullptr, 0, poison.values());
    if (status != 0) r.Fail("%s returned %d", EntryName(e), status);
  }
  return r.Outcome();
#else
  (void)ctx;
  return Skipped("argument registers are planted on x86 only");
#endif
}

}  // namespace mirel::host
