// Checks of the module as a whole: that it loads, exports and returns from
// its entries, depends on no calling order, stays inside the records it is
// given and ignores null ones.
#include <algorithm>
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
#include "record_layout.h"
#include "shade_harness.h"

namespace mirel::host {
namespace {

// How long one call of an entry may take before it counts as not
// returning: a correct entry takes nanoseconds, so this is room for a
// machine busy with other work; and all five must fit in the check's own
// time limit, even when each of them hangs.
int ReturnWaitMs(const CheckContext &ctx) {
  constexpr int kMost = 2000, kLeast = 250;
  if (ctx.time_limit_ms <= 0) return kMost;
  return std::max(kLeast, std::min(kMost, ctx.time_limit_ms / 8));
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
  EntrySet present = 0;
  for (Entry e : kAllEntries) {
    if (EntryAddress(ctx.entries(), e) != nullptr) {
      present |= EntryBit(e);
    } else {
      r.Fail("%s is not exported", EntryName(e));
    }
  }
  CheckOutcome out = r.Outcome();
  out.usable_entries = present;
  return out;
}

CheckOutcome CheckEntriesReturn(const CheckContext &ctx) {
  // Each present entry is called on a thread of its own while this thread
  // waits a bounded time for it, one after another (the call probe serves
  // one call at a time). One that never returns is left behind in the
  // module, with the records it uses, and the next is tried all the same.
  struct Call {
    explicit Call(uint32_t seed) : arena(seed) {}
    ShadedArena arena;
    std::mutex m;
    std::condition_variable changed;
    bool returned = false;
  };
  const int wait_ms = ReturnWaitMs(ctx);
  CheckReport r;
  CheckOutcome out;
  for (Entry e : kAllEntries) {
    if (EntryAddress(ctx.entries(), e) == nullptr) continue;
    auto call = std::make_shared<Call>(ctx.seed);
    const ModuleEntries entries = ctx.entries();
    std::thread worker([call, entries, e] {
      EntryCalls calls(entries);
      calls.Call(e, call->arena.RecordFor(e));
      std::lock_guard<std::mutex> lock(call->m);
      call->returned = true;
      call->changed.notify_all();
    });
    std::unique_lock<std::mutex> lock(call->m);
    if (call->changed.wait_for(lock, std::chrono::milliseconds(wait_ms),
                               [&] { return call->returned; })) {
      lock.unlock();
      worker.join();
      out.usable_entries |= EntryBit(e);
    } else {
      lock.unlock();
      worker.detach();
      out.left_thread_in_module = true;
      r.Fail("%s did not return within %.2f s", EntryName(e), wait_ms / 1000.0);
    }
  }
  const CheckOutcome judged = r.Outcome();
  out.status = judged.status;
  out.detail = judged.detail;
  return out;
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

CheckOutcome CheckNoWritePastRecords(const CheckContext &ctx) {
  GuardedRecords records;
  if (!records.ok()) return Skipped(records.error());
  EntryCalls calls(ctx.entries());
  // A write past a record faults on the read-only page there, and the
  // crash report names the entry and the record.
  const float color[3] = {0.5f, -3.0f, 7.25f};
  const float filter[3] = {2.0f, 0.25f, -1.0f};
  for (int k = 0; k < 3; ++k) {
    StoreF32(
        records.sample() + layout::kSampleColor + 4 * static_cast<size_t>(k),
        color[k]);
    StoreF32(
        records.source() + layout::kSourceColor + 4 * static_cast<size_t>(k),
        filter[k]);
  }
  StoreU32(records.source() + layout::kSourceAlpha, 0x7fa00001u);
  CheckReport r;
  for (int i = 0; i < 2; ++i) {
    if (calls.Information(records.info()) != 0) {
      r.Fail("VelkShaderInformation returned non-zero");
    }
    if (calls.Shade(records.call()) != 0) {
      r.Fail("VelkShaderShade returned non-zero");
    }
  }
  if (LoadU32(records.sample() + layout::kSampleAlpha) != 0x7fa00001u ||
      LoadF32(records.sample() + layout::kSampleFiltered) != 1.0f) {
    r.Fail("shading records at a page's end gave other results");
  }
  return r.Outcome();
}

CheckOutcome CheckNullRecords(const CheckContext &ctx) {
  EntryCalls calls(ctx.entries());
  struct NullCase {
    const char *name;
    bool null_call, null_sample, null_source;
  };
  const NullCase cases[] = {{"a null ShadeCall", true, false, false},
                            {"a null sample", false, true, false},
                            {"a null source", false, false, true},
                            {"null sample and source", false, true, true}};
  CheckReport r;
  for (const NullCase &c : cases) {
    RecordArena arena(ctx.seed);
    arena.Link(c.null_sample ? nullptr : arena.sample(),
               c.null_source ? nullptr : arena.source());
    arena.Snapshot();
    const int32_t status = calls.Shade(c.null_call ? nullptr : arena.call());
    if (status != 0) r.Fail("shade with %s returned %d", c.name, status);
    const std::string stray = arena.Changes({});
    if (!stray.empty()) r.Fail("shade with %s wrote %s", c.name, stray.c_str());
  }
  const int32_t status = calls.Information(nullptr);
  if (status != 0)
    r.Fail("describe with a null ShaderInfo returned %d", status);
  return r.Outcome();
}

}  // namespace mirel::host
