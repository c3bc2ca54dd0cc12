#include "call_probe.h"

#include <cstddef>
#include <cstdlib>

namespace mirel::host {

#if MIREL_HAVE_CALL_PROBE

// The probe's frame, in word-sized slots. The asm below addresses it by
// these indices, so they are spelled out here and checked against the
// struct.
#define MIREL_PF_REGS 0       // 6: argument registers, x86-64 order
#define MIREL_PF_SENTINELS 6  // 6: callee-saved registers, name order
#define MIREL_PF_MISALIGN 12
#define MIREL_PF_CALLER_SP 13  // the probe's own stack, to go back to
#define MIREL_PF_SP_AT_CALL 14
#define MIREL_PF_SP_AFTER 15
#define MIREL_PF_RET 16
#define MIREL_PF_FLAGS 17
#define MIREL_PF_AFTER 18  // 6: callee-saved registers on return
#define MIREL_PF_TAG 24    // the x87 tag word on return
#define MIREL_PF_STACK 25  // the words the entry sees from its stack pointer
#define MIREL_PF_WORDS 25  // ...kMaxProbeArgs + 8 of them, then fn
#define MIREL_PF_ENV 50    // 28 bytes of fnstenv
// Room between the probe's stack and the entry's, for an entry that pops
// more than it was given: what the probe pushes after the call lands there.
#define MIREL_PROBE_GAP 2048

#define MIREL_STR2(x) #x
#define MIREL_STR(x) MIREL_STR2(x)

namespace {

constexpr int kStackWords = MIREL_PF_WORDS;
static_assert(kStackWords == kMaxProbeArgs + 8 + 1);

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

// Static, so that after the call it is found by address alone: the entry
// may have changed every register and the stack pointer.
ProbeFrame frame asm("mirel_probe_frame");

}  // namespace

// mirel_probe_call(&frame): the frame is passed so that the compiler knows
// the call reads and writes it; after the entry returns, the asm finds it
// again by its address.
extern "C" void mirel_probe_call(void *) asm("mirel_probe_call");

// Byte offset of word `i` of field `f`, as the assembler reads it.
#if defined(__x86_64__)
#define MIREL_AT(f, i) "8*(" MIREL_STR(MIREL_PF_##f) "+" #i ")"
#else
#define MIREL_AT(f, i) "4*(" MIREL_STR(MIREL_PF_##f) "+" #i ")"
#endif

#if defined(__ELF__)
#define MIREL_ASM_BEGIN ".pushsection .text\n"
#define MIREL_ASM_END ".popsection\n"
#define MIREL_ASM_GLOBAL(name) \
  ".globl " name "\n.hidden " name "\n.type " name ", @function\n"
#else
#define MIREL_ASM_BEGIN ".text\n"
#define MIREL_ASM_END
#define MIREL_ASM_GLOBAL(name) ".globl " name "\n"
#endif

#if defined(__x86_64__)

__asm__(MIREL_ASM_BEGIN
        "mirel_probe_call:\n"
        "  pushq %rbp\n"
        "  pushq %rbx\n"
        "  pushq %r12\n"
        "  pushq %r13\n"
        "  pushq %r14\n"
        "  pushq %r15\n"
        "  movq %rdi, %r11\n"
        "  movq %rsp, " MIREL_AT(CALLER_SP, 0) "(%r11)\n"
        // The entry's stack: a gap below ours, then the words it is given,
        // at the alignment asked for.
        "  leaq -" MIREL_STR(MIREL_PROBE_GAP) "-8*" MIREL_STR(MIREL_PF_WORDS) "(%rsp), %rdx\n"
        "  andq $-16, %rdx\n"
        "  subq " MIREL_AT(MISALIGN, 0) "(%r11), %rdx\n"
        "  movq %rdx, %rsp\n"
        "  xorl %ecx, %ecx\n"
        "1:\n"
        "  movq " MIREL_AT(STACK, 0) "(%r11,%rcx,8), %rdx\n"
        "  movq %rdx, (%rsp,%rcx,8)\n"
        "  incl %ecx\n"
        "  cmpl $" MIREL_STR(MIREL_PF_WORDS) ", %ecx\n"
        "  jne 1b\n"
        "  movq %rsp, " MIREL_AT(SP_AT_CALL, 0) "(%r11)\n"
        "  movq " MIREL_AT(SENTINELS, 0) "(%r11), %rbx\n"
        "  movq " MIREL_AT(SENTINELS, 1) "(%r11), %rbp\n"
        "  movq " MIREL_AT(SENTINELS, 2) "(%r11), %r12\n"
        "  movq " MIREL_AT(SENTINELS, 3) "(%r11), %r13\n"
        "  movq " MIREL_AT(SENTINELS, 4) "(%r11), %r14\n"
        "  movq " MIREL_AT(SENTINELS, 5) "(%r11), %r15\n"
        "  movq " MIREL_AT(REGS, 0) "(%r11), %rdi\n"
        "  movq " MIREL_AT(REGS, 1) "(%r11), %rsi\n"
        "  movq " MIREL_AT(REGS, 2) "(%r11), %rdx\n"
        "  movq " MIREL_AT(REGS, 3) "(%r11), %rcx\n"
        "  movq " MIREL_AT(REGS, 4) "(%r11), %r8\n"
        "  movq " MIREL_AT(REGS, 5) "(%r11), %r9\n"
        "  xorl %eax, %eax\n"
        // fn is the last word copied, above what the entry is given.
        "  call *8*(" MIREL_STR(MIREL_PF_WORDS) "-1)(%rsp)\n"
        "  pushfq\n"
        "  cld\n"
        "  leaq mirel_probe_frame(%rip), %r11\n"
        "  popq " MIREL_AT(FLAGS, 0) "(%r11)\n"
        "  movq %rsp, " MIREL_AT(SP_AFTER, 0) "(%r11)\n"
        "  movq %rax, " MIREL_AT(RET, 0) "(%r11)\n"
        "  movq %rbx, " MIREL_AT(AFTER, 0) "(%r11)\n"
        "  movq %rbp, " MIREL_AT(AFTER, 1) "(%r11)\n"
        "  movq %r12, " MIREL_AT(AFTER, 2) "(%r11)\n"
        "  movq %r13, " MIREL_AT(AFTER, 3) "(%r11)\n"
        "  movq %r14, " MIREL_AT(AFTER, 4) "(%r11)\n"
        "  movq %r15, " MIREL_AT(AFTER, 5) "(%r11)\n"
        // fnstenv masks every x87 exception; fldenv puts the control word
        // back, with an empty register stack and TOP at 0.
        "  fnstenv " MIREL_AT(ENV, 0) "(%r11)\n"
        "  movzwl " MIREL_AT(ENV, 0) "+8(%r11), %eax\n"
        "  movq %rax, " MIREL_AT(TAG, 0) "(%r11)\n"
        "  movw $0xffff, " MIREL_AT(ENV, 0) "+8(%r11)\n"
        "  andw $0xc7ff, " MIREL_AT(ENV, 0) "+4(%r11)\n"
        "  fldenv " MIREL_AT(ENV, 0) "(%r11)\n"
        "  movq " MIREL_AT(CALLER_SP, 0) "(%r11), %rsp\n"
        "  popq %r15\n"
        "  popq %r14\n"
        "  popq %r13\n"
        "  popq %r12\n"
        "  popq %rbx\n"
        "  popq %rbp\n"
        "  ret\n"
        // The alignment probe's callee.
        MIREL_ASM_GLOBAL("mirel_probe_stack_at_call")
        "mirel_probe_stack_at_call:\n"
        "  leaq 8(%rsp), %rax\n"
        "  ret\n"
        MIREL_ASM_END);

#else  // 32-bit x86

// The frame's address into eax, using only the stack: no register is
// trusted after the entry returns. The ELF build is position-independent
// (no text relocations), so it goes through the GOT's address.
#if defined(__ELF__)
#define MIREL_FRAME_TO_EAX                       \
  "  call 9f\n"                                  \
  "9:\n"                                         \
  "  popl %eax\n"                                \
  "  addl $_GLOBAL_OFFSET_TABLE_+(.-9b), %eax\n" \
  "  leal mirel_probe_frame@GOTOFF(%eax), %eax\n"
#else
#define MIREL_FRAME_TO_EAX "  movl $mirel_probe_frame, %eax\n"
#endif

__asm__(MIREL_ASM_BEGIN
        "mirel_probe_call:\n"
        "  pushl %ebp\n"
        "  pushl %ebx\n"
        "  pushl %esi\n"
        "  pushl %edi\n"
        "  movl 20(%esp), %eax\n"
        "  movl %esp, " MIREL_AT(CALLER_SP, 0) "(%eax)\n"
        // The entry's stack: a gap below ours, then the words it is given,
        // at the alignment asked for.
        "  leal -" MIREL_STR(MIREL_PROBE_GAP) "-4*" MIREL_STR(MIREL_PF_WORDS) "(%esp), %edx\n"
        "  andl $-16, %edx\n"
        "  subl " MIREL_AT(MISALIGN, 0) "(%eax), %edx\n"
        "  movl %edx, %esp\n"
        "  xorl %ecx, %ecx\n"
        "1:\n"
        "  movl " MIREL_AT(STACK, 0) "(%eax,%ecx,4), %edx\n"
        "  movl %edx, (%esp,%ecx,4)\n"
        "  incl %ecx\n"
        "  cmpl $" MIREL_STR(MIREL_PF_WORDS) ", %ecx\n"
        "  jne 1b\n"
        "  movl %esp, " MIREL_AT(SP_AT_CALL, 0) "(%eax)\n"
        "  movl " MIREL_AT(SENTINELS, 0) "(%eax), %ebx\n"
        "  movl " MIREL_AT(SENTINELS, 1) "(%eax), %esi\n"
        "  movl " MIREL_AT(SENTINELS, 2) "(%eax), %edi\n"
        "  movl " MIREL_AT(SENTINELS, 3) "(%eax), %ebp\n"
        "  movl " MIREL_AT(REGS, 1) "(%eax), %ecx\n"
        "  movl " MIREL_AT(REGS, 2) "(%eax), %edx\n"
        "  movl " MIREL_AT(REGS, 0) "(%eax), %eax\n"
        // Every register now holds a value for the entry, so fn is called
        // through the last word copied, above what the entry is given.
        "  call *4*(" MIREL_STR(MIREL_PF_WORDS) "-1)(%esp)\n"
        "  pushfl\n"
        "  cld\n"
        "  pushl %eax\n"
        "  pushl %ebx\n"
        "  pushl %esi\n"
        "  pushl %edi\n"
        "  pushl %ebp\n"
        MIREL_FRAME_TO_EAX
        "  popl " MIREL_AT(AFTER, 3) "(%eax)\n"
        "  popl " MIREL_AT(AFTER, 2) "(%eax)\n"
        "  popl " MIREL_AT(AFTER, 1) "(%eax)\n"
        "  popl " MIREL_AT(AFTER, 0) "(%eax)\n"
        "  popl " MIREL_AT(RET, 0) "(%eax)\n"
        "  popl " MIREL_AT(FLAGS, 0) "(%eax)\n"
        "  movl %esp, " MIREL_AT(SP_AFTER, 0) "(%eax)\n"
        // fnstenv masks every x87 exception; fldenv puts the control word
        // back, with an empty register stack and TOP at 0.
        "  fnstenv " MIREL_AT(ENV, 0) "(%eax)\n"
        "  movzwl " MIREL_AT(ENV, 0) "+8(%eax), %ecx\n"
        "  movl %ecx, " MIREL_AT(TAG, 0) "(%eax)\n"
        "  movw $0xffff, " MIREL_AT(ENV, 0) "+8(%eax)\n"
        "  andw $0xc7ff, " MIREL_AT(ENV, 0) "+4(%eax)\n"
        "  fldenv " MIREL_AT(ENV, 0) "(%eax)\n"
        "  movl " MIREL_AT(CALLER_SP, 0) "(%eax), %esp\n"
        "  popl %edi\n"
        "  popl %esi\n"
        "  popl %ebx\n"
        "  popl %ebp\n"
        "  ret\n"
        // The alignment probe's callee.
        MIREL_ASM_GLOBAL("mirel_probe_stack_at_call")
        "mirel_probe_stack_at_call:\n"
        "  leal 4(%esp), %eax\n"
        "  ret\n"
        MIREL_ASM_END);

#endif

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
constexpr uint32_t kArgRegisters = 0;
#endif
constexpr int kCalleeSavedCount =
    static_cast<int>(sizeof kCalleeSaved / sizeof kCalleeSaved[0]);

// Distinct per register and in both halves of a 64-bit one, so that a
// 32-bit write to a register is seen too.
uintptr_t Sentinel(int i) {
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
  frame = ProbeFrame{};
  const uint32_t in_registers = count < kArgRegisters ? count : kArgRegisters;
  for (uint32_t i = 0; i < 6; ++i) {
    frame.regs[i] = i < in_registers ? args[i] : poison_at(static_cast<int>(i));
  }
  const uint32_t on_stack = count - in_registers;
  for (uint32_t i = 0; i < on_stack; ++i) {
    frame.stack[i] = args[in_registers + i];
  }
  for (int i = 0; i < 8; ++i) frame.stack[on_stack + i] = poison_at(6 + i);
  frame.stack[kStackWords - 1] = reinterpret_cast<uintptr_t>(fn);
  for (int i = 0; i < kCalleeSavedCount; ++i) frame.sentinels[i] = Sentinel(i);
  frame.misalign = misalign;

  mirel_probe_call(&frame);

  ProbeResult r{};
  r.eax = static_cast<uint32_t>(frame.ret);
  r.stack_change = static_cast<int32_t>(
      static_cast<uint32_t>(frame.sp_after - frame.sp_at_call));
  for (int i = 0; i < kCalleeSavedCount; ++i) {
    if (frame.after[i] != frame.sentinels[i]) r.clobbered |= 1u << i;
  }
  r.direction_flag = (frame.flags & 0x400) != 0;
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
