// Checks of the 32-bit x86 calling contract, made with a hand-written call:
// the caller removes the arguments (cdecl), and shade works on a stack that
// is aligned to 4 bytes only, as an MSVC-built host calls it.
#include <cstdint>

#include "call_probe.h"
#include "check_report.h"
#include "checks.h"
#include "record_layout.h"

namespace mirel::host {

#if defined(__i386__)
namespace {

// The probe takes each argument as one stack word, so record pointers and plain integers can share
// an array.
uintptr_t Word(const void *p) { return reinterpret_cast<uintptr_t>(p); }

template <typename Fn>
const void *Address(Fn fn) {
  return reinterpret_cast<const void *>(fn);
}

}  // namespace

// Calls each entry with every argument count in its table range and reads how far the stack
// pointer ended from where it began. Under cdecl that is 0 whatever the count, while a callee that
// popped its one 4-byte argument would show up as a non-zero change.
CheckOutcome CheckCallerRemovesArguments(const CheckContext &ctx) {
  const ModuleEntries &e = ctx.load.module->entries();
  RecordArena arena(ctx.seed);
  const uintptr_t args[8] = {
      Word(arena.info()), 0, Word(arena.source()), 3, 4, 5, 6, 7};
  // Describe and shade work on the record passed to them, so they get exactly one argument; the
  // three notifications are tried with 0 to 8, nine calls each.
  const struct {
    const char *name;
    const void *fn;
    uint32_t min_args, max_args;
  } entries[] = {
      {"VelkShaderInformation", Address(e.information), 1, 1},
      {"VelkShaderInitialize", Address(e.initialize), 0, 8},
      {"VelkShaderHostInfo", Address(e.host_info), 0, 8},
      {"VelkShaderFinish", Address(e.finish), 0, 8},
      {"VelkShaderShade", Address(e.shade), 1, 1},
  };
  arena.Link(arena.sample(), arena.source());
  CheckReport r;
  for (const auto &entry : entries) {
    for (uint32_t count = entry.min_args; count <= entry.max_args; ++count) {
      uintptr_t call_args[8];
      for (uint32_t i = 0; i < 8; ++i) call_args[i] = args[i];
      // Slot 0 holds the describe record, so shade's own call record replaces it, in the copy
      // only.
      if (entry.fn == Address(e.shade)) call_args[0] = Word(arena.call());
      const ProbeResult p = ProbeCall(entry.fn, call_args, count, 4, nullptr);
      if (p.stack_change != 0) {
        r.Fail(
            "%s with %u arguments moved the stack by %d bytes: the callee "
            "removed arguments, which is not cdecl",
            entry.name, count, static_cast<int>(p.stack_change));
      }
      if (p.eax != 0) r.Fail("%s returned %u", entry.name, p.eax);
    }
  }
  return r.Outcome();
}

// Code that assumes a 16-byte-aligned stack can fault on an aligned SSE access to a local, so
// shade runs at each 4-byte step off that alignment and its results are compared too.
CheckOutcome CheckShadeOnMisalignedStack(const CheckContext &ctx) {
  const ModuleEntries &e = ctx.load.module->entries();
  CheckReport r;
  // The probe itself first: it must give the alignment it is asked for.
  for (uint32_t misalign : {0u, 4u, 8u, 12u}) {
    const ProbeResult p =
        ProbeCall(reinterpret_cast<const void *>(&mirel_probe_stack_at_call),
                  nullptr, 0, misalign, nullptr);
    // A misalign of 4 must give remainder 12, 8 gives 8 and 12 gives 4; the outer modulo turns 16
    // into 0 for a misalign of 0. On a mismatch the check ends, as later results would say nothing
    // about the module.
    if (p.eax % 16 != (16 - misalign) % 16) {
      r.Fail("the probe misaligned the stack wrongly (%u)", misalign);
      return r.Outcome();
    }
  }
  for (uint32_t misalign : {4u, 8u, 12u}) {
    RecordArena arena(ctx.seed + misalign);
    const float color[3] = {0.5f, 1.0f, 2.0f};
    const float filter[3] = {0.5f, 0.25f, 0.5f};
    arena.SetSampleColor(color);
    arena.SetSourceColor(filter);
    arena.SetSourceAlpha(0x7fa00001u);
    arena.Snapshot();
    const uintptr_t args[1] = {Word(arena.call())};
    const ProbeResult p =
        ProbeCall(Address(e.shade), args, 1, misalign, nullptr);
    if (p.eax != 0) r.Fail("returned %u", p.eax);
    // The operands are powers of two, so the products are exact and need no tolerance.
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
