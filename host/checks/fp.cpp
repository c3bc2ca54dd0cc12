// Checks of the arithmetic against the oracle in every rounding mode, and
// of the floating-point control state the entries leave behind.
#include <cfenv>
#include <cstdint>

#include "check_report.h"
#include "checks.h"
#include "entry_calls.h"
#include "float_cases.h"
#include "fp_control.h"
#include "record_layout.h"
#include "shade_harness.h"

namespace mirel::host {
namespace {

struct Mode {
  const char *name;
  int mode;
  uint32_t mxcsr_rc;  // the same mode in MXCSR bits 13-14
};

const Mode kModes[] = {{"nearest", FE_TONEAREST, 0x0000},
                       {"downward", FE_DOWNWARD, 0x2000},
                       {"upward", FE_UPWARD, 0x4000},
                       {"toward zero", FE_TOWARDZERO, 0x6000}};

// Shades every operand pair (three to a sample) under `mode`, with the x87
// precision control set to `x87_precision` if asked, comparing each product
// with the oracle's.
void CompareWithOracle(const CheckContext &ctx, const Mode &mode,
                       bool set_x87_precision, uint16_t x87_precision,
                       CheckReport &r) {
  // The mode's value shifts the seed, so the random pairs vary between modes while the fixed class
  // pairs recur.
  const auto pairs =
      MultiplyOperands(ctx.seed + static_cast<uint32_t>(mode.mode), 20000);
  EntryCalls calls(ctx.entries());
  // Declared before the first change of mode, so on x86 the early returns below put the control
  // registers back too.
  FpControlGuard restore;
  if (std::fesetround(mode.mode) != 0) {
    r.Fail("%s: the C runtime cannot set this rounding mode", mode.name);
    return;
  }
  // A successful fesetround is not taken as proof that SSE arithmetic follows it: FE_UPWARD, for
  // one, must show 0x4000 here. Otherwise a module's SSE products would be judged under a mode
  // that is not in force.
  if (kHaveX86FpControl && (ReadMxcsr() & 0x6000u) != mode.mxcsr_rc) {
    r.Fail("%s: fesetround did not reach MXCSR", mode.name);
    return;
  }
  // A separate flag asks for this because 24-bit precision is itself the value 0x0000. Only bits
  // 8-9 change, so the x87 rounding bits stay as they are.
  if (set_x87_precision) SetX87Precision(x87_precision);

  RecordArena arena(ctx.seed);
  unsigned long wrong = 0;
  for (size_t i = 0; i < pairs.size(); i += 3) {
    float color[3], filter[3];
    for (size_t k = 0; k < 3; ++k) {
      // The modulus fills up the last sample from the front of the list: with 10 pairs, i = 9
      // takes pairs 9, 0 and 1, so none is left out and all three channels hold operands.
      const auto &p = pairs[(i + k) % pairs.size()];
      color[k] = FromBits(p.first);
      filter[k] = FromBits(p.second);
    }
    arena.SetSampleColor(color);
    arena.SetSourceColor(filter);
    // Follows the setters, so that storing the operands does not count as a change made by the
    // entry.
    arena.Snapshot();
    calls.Shade(arena.call());
    for (int k = 0; k < 3; ++k) {
      const uint32_t want = Bits(OracleProduct(color[k], filter[k]));
      const uint32_t got = Bits(arena.Filtered(k));
      if (!ProductMatches(got, want)) {
        // Every mismatch is counted but only the first three are spelled out, which keeps a
        // thoroughly wrong module from flooding the report; the total follows after the loop.
        if (++wrong <= 3) {
          r.Fail("%s: 0x%08x * 0x%08x gave 0x%08x, correctly rounded 0x%08x",
                 mode.name, Bits(color[k]), Bits(filter[k]), got, want);
        }
      }
    }
    const std::string stray = arena.Changes(arena.ShadeWrites());
    if (!stray.empty()) {
      r.Fail("%s: wrote outside its fields: %s", mode.name, stray.c_str());
      // A stray write ends this mode at once, without the total; the next mode starts with an
      // arena of its own.
      return;
    }
  }
  if (wrong > 3) {
    r.Fail("%s: %lu of %lu products wrong in all", mode.name, wrong,
           static_cast<unsigned long>(pairs.size()));
  }
}

}  // namespace

CheckOutcome CheckRoundingModes(const CheckContext &ctx) {
  CheckReport r;
  // One report collects all the modes, so a failure in one does not keep the next from running.
  for (const Mode &m : kModes) CompareWithOracle(ctx, m, false, 0, r);
  return r.Outcome();
}

CheckOutcome CheckX87Precision24(const CheckContext &ctx) {
#if !defined(__i386__)
  // The table applies it to 32-bit x86 only: x86-64 code does its float
  // arithmetic in SSE, and no 64-bit host sets the x87 precision control.
  (void)ctx;
  return Skipped("not a 32-bit x86 build");
#else
  CheckReport r;
  for (const Mode &m : kModes) {
    CompareWithOracle(ctx, m, true, kX87Precision24, r);
  }
  return r.Outcome();
#endif
}

CheckOutcome CheckFpControlPreserved(const CheckContext &ctx) {
  if (!kHaveX86FpControl) return Skipped("not an x86 build");
  struct Setting {
    const char *name;
    uint16_t x87;
    uint32_t mxcsr;
  };
  // The last setting has the x87 round toward zero and SSE upward, so a module that restored one
  // unit's rounding from the other's would show.
  const Setting settings[] = {
      {"Linux default", 0x037f, 0x1f80},
      {"Windows default", 0x027f, 0x1f80},
      {"x87 24-bit rounding down", 0x047f, 0x1f80},
      {"SSE toward zero, flush to zero", 0x037f, 0x1f80 | 0x6000 | 0x8000},
      {"SSE upward", 0x0f7f, 0x1f80 | 0x4000},
  };
  EntryCalls calls(ctx.entries());
  ShadedArena arena(ctx.seed);

  CheckReport r;
  FpControlGuard restore;
  for (const Setting &s : settings) {
    for (Entry e : kAllEntries) {
      // Planted afresh for each entry, so a register one entry changed is not blamed on the next.
      WriteX87ControlWord(s.x87);
      WriteMxcsr(s.mxcsr);
      calls.Call(e, arena.RecordFor(e));
      const uint16_t cw = ReadX87ControlWord();
      const uint32_t csr = ReadMxcsr();
      // Both registers are read before this reset, and the reset comes before any Fail, so the
      // reporting code does not run under flush to zero or an odd rounding mode.
      WriteMxcsr(0x1f80);
      WriteX87ControlWord(0x037f);
      if (cw != s.x87) {
        r.Fail("%s under %s: x87 control word 0x%04x, was 0x%04x", EntryName(e),
               s.name, cw, s.x87);
      }
      // Arithmetic may raise the sticky flags, so they are left out of the comparison: 0x1f80
      // turning into 0x1fa0 passes, into 0x3f80 fails.
      if ((csr & ~kMxcsrExceptionFlags) != (s.mxcsr & ~kMxcsrExceptionFlags)) {
        r.Fail("%s under %s: MXCSR 0x%04x, was 0x%04x", EntryName(e), s.name,
               csr, s.mxcsr);
      }
    }
  }
  return r.Outcome();
}

CheckOutcome CheckFpExceptionFlagsKept(const CheckContext &ctx) {
  if (!kHaveX86FpControl) return Skipped("not an x86 build");
  EntryCalls calls(ctx.entries());
  ShadedArena arena(ctx.seed);
  // Each flag alone, and all six: inexact, underflow, overflow, divide by
  // zero, denormal and invalid, as the host's own arithmetic left them.
  const uint16_t patterns[] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x3f};
  CheckReport r;
  FpControlGuard restore;
  for (uint16_t flags : patterns) {
    for (Entry e : kAllEntries) {
      // 0x1f80 keeps all six SSE exceptions masked, so loading a raised flag traps nothing.
      WriteMxcsr(0x1f80u | flags);
      SetX87ExceptionFlags(flags);
      calls.Call(e, arena.RecordFor(e));
      const uint32_t csr = ReadMxcsr() & kMxcsrExceptionFlags;
      const uint16_t sw = ReadX87StatusWord() & kX87ExceptionFlags;
      // FpControlGuard saves the x87 control word but not the status word, so the planted x87
      // flags have to be cleared here or they would outlive the check.
      SetX87ExceptionFlags(0);
      WriteMxcsr(0x1f80u);
      // One-sided on purpose: an entry may add flags but not lose a planted one. With 0x20
      // planted, 0x30 passes and 0x10 fails.
      if ((csr & flags) != flags) {
        r.Fail("%s cleared MXCSR exception flags: 0x%02x became 0x%02x",
               EntryName(e), flags, static_cast<unsigned>(csr));
      }
      if ((sw & flags) != flags) {
        r.Fail("%s cleared x87 exception flags: 0x%02x became 0x%02x",
               EntryName(e), flags, static_cast<unsigned>(sw));
      }
    }
  }
  return r.Outcome();
}

}  // namespace mirel::host
