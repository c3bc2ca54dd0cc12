// A 32-bit x86 call made by hand, to see the module from a host's side of
// the ABI: the stack alignment at the call is chosen by the caller, and the
// stack pointer is measured after the call to see who removed the arguments.
#pragma once

#include <cstdint>

namespace mirel::host {

#if defined(__i386__)
struct ProbeResult {
  uint32_t eax;          // what the callee returned
  int32_t stack_change;  // esp after the call minus esp at the call
};

// Pushes args[0..count) (args[0] last, as cdecl does) onto a stack whose
// pointer at the call instruction is `misalign` bytes (0, 4, 8 or 12) below
// a 16-byte boundary, then calls fn.
ProbeResult ProbeCall(const void *fn, const uint32_t *args, uint32_t count,
                      uint32_t misalign);

// A callee that returns the stack pointer it saw at the call instruction.
extern "C" uint32_t mirel_probe_stack_at_call() asm(
    "mirel_probe_stack_at_call");
#endif

}  // namespace mirel::host
