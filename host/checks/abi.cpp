// Checks of the calling contract at the machine level, made through the
// call probe: what every entry leaves in the registers, the direction flag
// and the x87 stack; on 32-bit x86, that the caller removes the arguments
// (cdecl) and that shade works on a stack aligned to 4 bytes only, as an
// MSVC-built host calls it.
#include <cstdint>
#include <string>

#include "call_probe.h"
#include "check_report.h"
#include "checks.h"
#include "entry_calls.h"
#include "record_layout.h"
#include "shade_harness.h"

namespace mirel::host {

#if MIREL_HAVE_CALL_PROBE

CheckOutcome CheckCpuStateRestored(const CheckContext &ctx) {
  EntryCalls calls(ctx.entries());
  ShadedArena arena(ctx.seed);
  CheckReport r;
  for (Entry e : kAllEntries) {
    calls.Call(e, arena.RecordFor(e));
    const CallEffects &fx = calls.last();
    for (int i = 0; i < CalleeSavedCount(); ++i) {
      if ((fx.clobbered & (1u << i)) != 0) {
        r.Fail("%s returned with %s changed (a callee-saved register)",
               EntryName(e), CalleeSavedName(i));
      }
    }
    if (fx.direction_flag) {
      r.Fail("%s returned with the direction flag set", EntryName(e));
    }
    if (fx.x87_in_use != 0) {
      r.Fail("%s left %d value%s on the x87 register stack", EntryName(e),
             fx.x87_in_use, fx.x87_in_use == 1 ? "" : "s");
    }
  }
  return r.Outcome();
}

#else

CheckOutcome CheckCpuStateRestored(const CheckContext &) {
  return Skipped("the registers are probed on x86 only");
}

#endif

#if defined(__i386__)
namespace {

uintptr_t Address(const void *p) { return reinterpret_cast<uintptr_t>(p); }

}  // namespace

CheckOutcome CheckCallerRemovesArguments(const CheckContext &ctx) {
  EntryCalls calls(ctx.entries());
  RecordArena arena(ctx.seed);
  const uintptr_t args[8] = {
      Address(arena.info()), 0, Address(arena.source()), 3, 4, 5, 6, 7};
  arena.Link(arena.sample(), arena.source());
  CheckReport r;
  for (Entry e : kAllEntries) {
    // An entry that takes a record gets it; one that reads no argument is
    // given none up to eight, as a host may give it.
    const bool takes_record = EntryTakesRecord(e);
    const uint32_t fewest = takes_record ? 1 : 0, most = takes_record ? 1 : 8;
    for (uint32_t count = fewest; count <= most; ++count) {
      uintptr_t call_args[8];
      for (uint32_t i = 0; i < 8; ++i) call_args[i] = args[i];
      if (e == Entry::kShade) call_args[0] = Address(arena.call());
      const int32_t status = calls.Call(e, call_args, count);
      const int32_t moved = calls.last().stack_change;
      if (moved != 0) {
        r.Fail(
            "%s with %u arguments moved the stack by %d bytes: the callee "
            "removed arguments, which is not cdecl",
            EntryName(e), count, static_cast<int>(moved));
      }
      if (status != 0) r.Fail("%s returned %d", EntryName(e), status);
    }
  }
  return r.Outcome();
}

CheckOutcome CheckShadeOnMisalignedStack(const CheckContext &ctx) {
  CheckReport r;
  // The probe itself first: it must give the alignment it is asked for.
  for (uint32_t misalign : {0u, 4u, 8u, 12u}) {
    const uint32_t esp =
        ProbeCall(reinterpret_cast<const void *>(&mirel_probe_stack_at_call),
                  nullptr, 0, misalign, nullptr)
            .eax;
    if (esp % 16 != (16 - misalign) % 16) {
      r.Fail("the probe misaligned the stack wrongly (%u)", misalign);
      return r.Outcome();
    }
  }
  EntryCalls calls(ctx.entries());
  for (uint32_t misalign : {4u, 8u, 12u}) {
    RecordArena arena(ctx.seed + misalign);
    const float color[3] = {0.5f, 1.0f, 2.0f};
    const float filter[3] = {0.5f, 0.25f, 0.5f};
    arena.SetSampleColor(color);
    arena.SetSourceColor(filter);
    arena.SetSourceAlpha(0x7fa00001u);
    arena.Snapshot();
    const uintptr_t args[1] = {Address(arena.call())};
    const int32_t status =
        calls.Call(Entry::kShade, args, 1, nullptr, misalign);
    if (status != 0) r.Fail("returned %d", status);
    if (arena.SampleAlpha() != 0x7fa00001u || arena.Filtered(0) != 0.25f ||
        arena.Filtered(1) != 0.25f || arena.Filtered(2) != 1.0f) {
      r.Fail(
          "stack %u bytes off 16: alpha 0x%08x, filteredColor (%g, %g, %g); "
          "expected 0x7fa00001, (0.25, 0.25, 1)",
          misalign, arena.SampleAlpha(), arena.Filtered(0), arena.Filtered(1),
          arena.Filtered(2));
    }
    const std::string stray = arena.Changes(arena.ShadeWrites());
    if (!stray.empty()) r.Fail("wrote outside its fields: %s", stray.c_str());
  }
  return r.Outcome();
}

#else

CheckOutcome CheckCallerRemovesArguments(const CheckContext &) {
  return Skipped("the calling convention is fixed except on 32-bit x86");
}

CheckOutcome CheckShadeOnMisalignedStack(const CheckContext &) {
  return Skipped("only 32-bit x86 hosts may call with a 4-byte-aligned stack");
}

#endif

}  // namespace mirel::host
