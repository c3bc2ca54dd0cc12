/*
 * Makes one call to an entry from a hand-built frame and reports what the entry left behind.
 * ProbeCall fills the single static frame with register words, stack words, sentinels and the
 * target address, passes it to the assembly routine, then decodes the results from the same frame.
 * Compile-time checks tie the struct to the word indices the assembly uses. Without probe support,
 * the same functions exist but name no registers, and ProbeCall aborts.
 */
#include "call_probe.h"

#include <cstddef>
#include <cstdlib>

#include "call_probe_frame.h"

namespace mirel::host {

#if MIREL_HAVE_CALL_PROBE

namespace {

constexpr int kStackWords = MIREL_PF_WORDS;
static_assert(kStackWords == kMaxProbeArgs + 8 + 1);

// Fields cannot be moved or resized without changing the MIREL_PF_ indices as well: stack starts
// at word 25, and its 25 words put env at word 50.
struct ProbeFrame {
  uintptr_t regs[6];
  uintptr_t sentinels[6];
  uintptr_t misalign;
  uintptr_t caller_sp;
  uintptr_t sp_at_call;
  uintptr_t sp_after;
  uintptr_t ret;
  uintptr_t flags;
  uintptr_t after[6];
  uintptr_t tag;
  uintptr_t stack[kStackWords];
  unsigned char env[28];
};

#define MIREL_CHECK_SLOT(field, index)                                     \
  static_assert(                                                           \
      offsetof(ProbeFrame, field) == MIREL_PF_##index * sizeof(uintptr_t), \
      "the asm's frame layout differs from the struct")
MIREL_CHECK_SLOT(regs, REGS);
MIREL_CHECK_SLOT(sentinels, SENTINELS);
MIREL_CHECK_SLOT(misalign, MISALIGN);
MIREL_CHECK_SLOT(caller_sp, CALLER_SP);
MIREL_CHECK_SLOT(sp_at_call, SP_AT_CALL);
MIREL_CHECK_SLOT(sp_after, SP_AFTER);
MIREL_CHECK_SLOT(ret, RET);
MIREL_CHECK_SLOT(flags, FLAGS);
MIREL_CHECK_SLOT(after, AFTER);
MIREL_CHECK_SLOT(tag, TAG);
MIREL_CHECK_SLOT(stack, STACK);
MIREL_CHECK_SLOT(env, ENV);
#undef MIREL_CHECK_SLOT

// One frame: the probe is not reentrant (call_probe.S keeps its address
// to find it after the entry returns).
ProbeFrame frame;

}  // namespace

// call_probe.S: the call itself, made through the frame.
extern "C" void mirel_probe_call(void *frame);

namespace {

#if defined(__x86_64__)
constexpr const char *kRegisterNames[6] = {"register rdi", "register rsi",
                                           "register rdx", "register rcx",
                                           "register r8",  "register r9"};
constexpr const char *kCalleeSaved[] = {"rbx", "rbp", "r12",
                                        "r13", "r14", "r15"};
constexpr uint32_t kArgRegisters = 6;
#else
constexpr const char *kRegisterNames[6] = {"register eax", "register ecx",
                                           "register edx", "unused",
                                           "unused",       "unused"};
constexpr const char *kCalleeSaved[] = {"ebx", "esi", "edi", "ebp"};
// With no argument registers, ProbeCall puts every argument on the stack and fills all six regs
// words from poison.
constexpr uint32_t kArgRegisters = 0;
#endif
constexpr int kCalleeSavedCount =
    static_cast<int>(sizeof kCalleeSaved / sizeof kCalleeSaved[0]);

// Distinct per register and in both halves of a 64-bit one, so that a
// 32-bit write to a register is seen too.
uintptr_t Sentinel(int i) {
  // The constant ends in a zero hex digit, so adding 0 to 5 changes only that digit and never
  // carries. On 32-bit the cast keeps the low half, 0x5e471e10.
  return static_cast<uintptr_t>(0x5e471e1c5e471e10ull) +
         static_cast<uintptr_t>(i);
}

}  // namespace

int CalleeSavedCount() { return kCalleeSavedCount; }

const char *CalleeSavedName(int i) {
  return i >= 0 && i < kCalleeSavedCount ? kCalleeSaved[i] : "?";
}

const char *PoisonSlotName(int slot) {
  static const char *const kStackNames[8] = {
      "stack slot 1", "stack slot 2", "stack slot 3", "stack slot 4",
      "stack slot 5", "stack slot 6", "stack slot 7", "stack slot 8"};
  if (slot >= 0 && slot < 6) return kRegisterNames[slot];
  if (slot >= 6 && slot < kPoisonSlots) return kStackNames[slot - 6];
  return "?";
}

ProbeResult ProbeCall(const void *fn, const uintptr_t *args, uint32_t count,
                      uint32_t misalign, const uintptr_t *poison) {
  if (count > kMaxProbeArgs || misalign >= 16 ||
      misalign % sizeof(uintptr_t) != 0) {
    std::abort();
  }
  auto poison_at = [poison](int slot) -> uintptr_t {
    return poison != nullptr ? poison[slot] : 0;
  };
  // Clears the results and stack words of the previous call, so nothing stale can be read as this
  // call's.
  frame = ProbeFrame{};
  const uint32_t in_registers = count < kArgRegisters ? count : kArgRegisters;
  for (uint32_t i = 0; i < 6; ++i) {
    frame.regs[i] = i < in_registers ? args[i] : poison_at(static_cast<int>(i));
  }
  const uint32_t on_stack = count - in_registers;
  for (uint32_t i = 0; i < on_stack; ++i) {
    frame.stack[i] = args[in_registers + i];
  }
  // The poison follows the last stack argument directly. On x86-64 with count 8, stack[0..1] hold
  // args[6..7] and stack[2..9] hold poison[6..13].
  for (int i = 0; i < 8; ++i) frame.stack[on_stack + i] = poison_at(6 + i);
  // Index 24 is always free for fn: 16 stack arguments and 8 poison words end at index 23.
  frame.stack[kStackWords - 1] = reinterpret_cast<uintptr_t>(fn);
  for (int i = 0; i < kCalleeSavedCount; ++i) frame.sentinels[i] = Sentinel(i);
  frame.misalign = misalign;

  mirel_probe_call(&frame);

  ProbeResult r{};
  r.eax = static_cast<uint32_t>(frame.ret);
  // The unsigned difference is cut to 32 bits and then read as signed, so a stack pointer that
  // ended lower comes out negative.
  r.stack_change = static_cast<int32_t>(
      static_cast<uint32_t>(frame.sp_after - frame.sp_at_call));
  for (int i = 0; i < kCalleeSavedCount; ++i) {
    if (frame.after[i] != frame.sentinels[i]) r.clobbered |= 1u << i;
  }
  r.direction_flag = (frame.flags & 0x400) != 0;
  // The tag word has two bits per x87 register, and 3 means empty: 0xffff counts none in use,
  // 0x3fff counts one.
  for (int reg = 0; reg < 8; ++reg) {
    if (((frame.tag >> (2 * reg)) & 3) != 3) ++r.x87_in_use;
  }
  return r;
}

#else  // no probe on this compiler or machine

int CalleeSavedCount() { return 0; }
const char *CalleeSavedName(int) { return "?"; }
const char *PoisonSlotName(int) { return "?"; }

ProbeResult ProbeCall(const void *, const uintptr_t *, uint32_t, uint32_t,
                      const uintptr_t *) {
  std::abort();
}

#endif

}  // namespace mirel::host
