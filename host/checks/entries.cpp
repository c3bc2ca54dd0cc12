// Checks of loading the module, what it exports, whether its entries
// return, its describe entry and its notifications.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "check_report.h"
#include "checks.h"
#include "crash_report.h"
#include "entry_calls.h"
#include "float_cases.h"
#include "guarded_records.h"
#include "poisoned_arguments.h"
#include "record_layout.h"

namespace mirel::host {
namespace {

// How long one call of an entry may take before it counts as not
// returning. A correct entry takes nanoseconds; this leaves room for a
// machine busy with other work.
constexpr int kReturnWaitMs = 2000;

// The three notifications, which share their checks.
constexpr Entry kNotifications[] = {Entry::kInitialize, Entry::kHostInfo,
                                    Entry::kFinish};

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

CheckOutcome CheckLoad(const CheckContext &ctx) {
  NoteCurrentCall("the module's load-time code");
  LoadResult load = Open(ctx.file);
  if (load.module == nullptr) {
    NoteCurrentCall(nullptr);
    return {CheckStatus::kFailed, load.message};
  }
  NoteCurrentCall("the module's unload-time code");
  load.module.reset();
  NoteCurrentCall(nullptr);
  return {};
}

CheckOutcome CheckEntriesPresent(const CheckContext &ctx) {
  CheckReport r;
  for (const std::string &name : ctx.load->missing) {
    r.Fail("%s is not exported", name.c_str());
  }
  return r.Outcome();
}

CheckOutcome CheckEntriesReturn(const CheckContext &ctx) {
  // One worker calls each present entry in turn while this thread waits a
  // bounded time for each. If one never returns, the worker stays behind
  // in the module, with the state it uses, and the process must end soon.
  struct Shared {
    explicit Shared(uint32_t seed) : arena(seed) {}
    RecordArena arena;
    std::mutex m;
    std::condition_variable changed;
    int returned = 0;  // how many calls have returned
  };
  auto shared = std::make_shared<Shared>(ctx.seed);
  const float color[3] = {0.5f, 1.0f, 2.0f};
  const float filter[3] = {0.5f, 0.25f, 0.5f};
  shared->arena.SetSampleColor(color);
  shared->arena.SetSourceColor(filter);

  std::vector<Entry> present;
  for (Entry e : kAllEntries) {
    if (EntryAddress(ctx.entries(), e) != nullptr) present.push_back(e);
  }
  const ModuleEntries entries = ctx.entries();
  std::thread worker([shared, present, entries] {
    EntryCalls calls(entries);
    for (Entry e : present) {
      void *record = e == Entry::kInformation ? shared->arena.info()
                                              : shared->arena.call();
      calls.Call(e, record);
      std::lock_guard<std::mutex> lock(shared->m);
      ++shared->returned;
      shared->changed.notify_all();
    }
  });

  std::unique_lock<std::mutex> lock(shared->m);
  for (size_t i = 0; i < present.size(); ++i) {
    const bool returned = shared->changed.wait_for(
        lock, std::chrono::milliseconds(kReturnWaitMs),
        [&] { return shared->returned > static_cast<int>(i); });
    if (!returned) {
      lock.unlock();
      worker.detach();
      CheckOutcome out;
      out.status = CheckStatus::kFailed;
      out.detail = std::string(EntryName(present[i])) +
                   " did not return within " +
                   std::to_string(kReturnWaitMs / 1000) + " s";
      if (i + 1 < present.size())
        out.detail += "; the entries after it were not tried";
      out.left_thread_in_module = true;
      return out;
    }
  }
  lock.unlock();
  worker.join();
  return {};
}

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
  EntryCalls calls(ctx.entries());
  CheckReport r;
  for (const FlagsCase &c : cases) {
    RecordArena arena(ctx.seed ^ c.before);
    arena.SetInfoFlags(c.before);
    arena.Snapshot();
    const RecordArena::Allowed flags = {arena.info(), layout::kInfoFlags, 4};
    for (int call = 1; call <= 2; ++call) {
      const int32_t status = calls.Information(arena.info());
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

CheckOutcome CheckNotifications(const CheckContext &ctx) {
  EntryCalls calls(ctx.entries());
  CheckReport r;
  for (Entry e : kNotifications) {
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
  for (Entry e : kNotifications) {
    const int32_t status = calls.Call(e, nullptr, 0, poison.values());
    if (status != 0) r.Fail("%s returned %d", EntryName(e), status);
  }
  return r.Outcome();
#else
  (void)ctx;
  return Skipped("argument registers are planted on x86 only");
#endif
}

CheckOutcome CheckAnyOrder(const CheckContext &ctx) {
  EntryCalls calls(ctx.entries());
  RecordArena arena(ctx.seed);
  const float color[3] = {3.0f, -1.0f, 0.0f};
  const float filter[3] = {-2.0f, 2.0f, -0.0f};
  arena.SetSampleColor(color);
  arena.SetSourceColor(filter);
  arena.SetSourceAlpha(0xff800001u);
  // Shade first with no earlier call of anything, then reversed, shuffled
  // and repeated orders.
  const Entry I = Entry::kInformation, N = Entry::kInitialize,
              H = Entry::kHostInfo, F = Entry::kFinish, S = Entry::kShade;
  const Entry orders[][6] = {
      {S, S, I, N, H, F}, {F, H, N, I, S, F}, {N, N, S, H, H, I}};
  CheckReport r;
  int order_no = 0;
  for (const auto &order : orders) {
    ++order_no;
    for (Entry step : order) {
      const int32_t status =
          calls.Call(step, step == I ? arena.info() : arena.call());
      if (status != 0) {
        r.Fail("order %d: %s returned %d", order_no, EntryName(step), status);
      }
    }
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
