// An x86 call made by hand, to see a module's entry from a host's side of
// the ABI: the caller chooses the stack alignment at the call and what the
// unused argument registers and stack slots hold, and measures what the
// entry left behind (stack pointer, callee-saved registers, direction flag,
// x87 stack). The caller's own state is restored whatever the entry did, so
// a faulty entry is reported rather than crashing the host some time later.
#pragma once

#include <cstdint>

namespace mirel::host {

// 32-bit x86 (ELF and PE) and x86-64 with the System V ABI, with any
// compiler whose assembler takes call_probe.S: GCC, Clang and clang-cl.
#if (defined(__i386__) || (defined(__x86_64__) && !defined(_WIN32))) && \
    (defined(__GNUC__) || defined(__clang__))
#define MIREL_HAVE_CALL_PROBE 1
inline constexpr bool kHaveCallProbe = true;

// A callee that returns (the low 32 bits of) the stack pointer it saw at
// the call instruction, to test the alignment the probe gives.
extern "C" uint32_t mirel_probe_stack_at_call();
#else
#define MIREL_HAVE_CALL_PROBE 0
inline constexpr bool kHaveCallProbe = false;
#endif

// The most arguments one probed call passes.
inline constexpr uint32_t kMaxProbeArgs = 16;

// Where a poison value goes when the entry was not given an argument there:
// slots 0..5 are registers (x86-64: rdi, rsi, rdx, rcx, r8, r9; 32-bit x86:
// eax, ecx, edx, and 3..5 unused), slots 6..13 the eight stack words after
// the arguments given (slot 6 is where the first missing stack argument
// would be).
inline constexpr int kPoisonSlots = 14;
const char *PoisonSlotName(int slot);  // "register rdi", "stack slot 1", ...

struct ProbeResult {
  uint32_t eax;  // the entry's 32-bit return value
  // The stack pointer just after the entry returned minus the stack pointer
  // at the call instruction (before it pushed the return address): 0 for an
  // entry that leaves its arguments to the caller (cdecl), +4 * n for one
  // that removed n 32-bit arguments (ret $4n).
  int32_t stack_change;
  uint32_t clobbered;   // bit i: callee-saved register i was not restored
  bool direction_flag;  // DF was set on return
  int x87_in_use;       // x87 registers left in use (tag not empty)
};

// 4 on 32-bit x86 (ebx, esi, edi, ebp), 6 on x86-64 (rbx, rbp, r12..r15).
int CalleeSavedCount();
const char *CalleeSavedName(int i);

// Calls fn with args[0..count) as a C caller on this machine does (32-bit:
// cdecl, on the stack, args[0] lowest; x86-64: the first six in registers,
// the rest on the stack), with
//  - the stack pointer at the call instruction `misalign` bytes below a
//    16-byte boundary (32-bit: 0, 4, 8 or 12; x86-64: 0, the ABI's);
//  - every argument register and stack slot the entry was not given holding
//    poison[slot] (poison may be null: then zeros); on x86-64 al is 0, as
//    for a variadic callee given no vector arguments;
//  - every callee-saved register holding a distinctive sentinel.
// Afterwards it restores everything the caller needs, empties the x87
// register stack (keeping the control word and the exception flags as the
// entry left them) and clears DF, whatever the entry did to registers, DF,
// the x87 stack or the stack pointer, as long as it returns without
// corrupting memory and moves the stack pointer up by less than 2 KiB.
// count > kMaxProbeArgs or an unaligned misalign is a programming error and
// aborts. Not reentrant: one probed call at a time in a process, since the
// probe's frame is a static one that no register needs to survive to reach.
ProbeResult ProbeCall(const void *fn, const uintptr_t *args, uint32_t count,
                      uint32_t misalign, const uintptr_t *poison);

}  // namespace mirel::host
