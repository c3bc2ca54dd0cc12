// The call probe measures what it claims: each small hand-written entry
// below has one fault, the probe reports exactly that fault, and the test
// goes on with its own registers, flags, stack and x87 state intact.
#include "call_probe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "fp_control.h"

#if MIREL_HAVE_CALL_PROBE

// The asm label fixes the symbol name to the exact text of the label in the assembly blocks below.
// Without it, a target that puts an underscore before C names would fail to link.
#define MIREL_TEST_ENTRY(name) \
  extern "C" uint32_t name() asm(#name)  // only ever called by the probe

MIREL_TEST_ENTRY(mirel_test_correct);
MIREL_TEST_ENTRY(mirel_test_sets_df);
MIREL_TEST_ENTRY(mirel_test_x87_one);
MIREL_TEST_ENTRY(mirel_test_x87_eight);
MIREL_TEST_ENTRY(mirel_test_x87_invalid);
MIREL_TEST_ENTRY(mirel_test_x87_round_to_zero);
MIREL_TEST_ENTRY(mirel_test_first_argument);
MIREL_TEST_ENTRY(mirel_test_argument_k);  // returns argument number args[0]
// Returns the flags register; a plain call, for the test's own use.
extern "C" uintptr_t mirel_test_flags() asm("mirel_test_flags");

#if defined(__ELF__)
// ELF's push and pop put back whatever section was current before the block, so definitions that
// follow it land where they otherwise would.
#define MIREL_TEST_ASM_BEGIN ".pushsection .text\n"
#define MIREL_TEST_ASM_END ".popsection\n"
#else
#define MIREL_TEST_ASM_BEGIN ".text\n"
#define MIREL_TEST_ASM_END
#endif

// Entries common to both machines (xorl clears all of rax).
__asm__(MIREL_TEST_ASM_BEGIN
        "mirel_test_correct:\n"
        "  xorl %eax, %eax\n"
        "  ret\n"
        "mirel_test_sets_df:\n"
        "  std\n"
        "  xorl %eax, %eax\n"
        "  ret\n"
        "mirel_test_x87_one:\n"
        "  fld1\n"
        "  xorl %eax, %eax\n"
        "  ret\n"
        "mirel_test_x87_eight:\n"
        "  fld1\n  fld1\n  fld1\n  fld1\n  fld1\n  fld1\n  fld1\n  fld1\n"
        "  xorl %eax, %eax\n"
        "  ret\n"
        // 0/0: the invalid-operation flag, and a NaN left on the stack.
        "mirel_test_x87_invalid:\n"
        "  fldz\n"
        "  fldz\n"
        "  fdivrp\n"
        "  xorl %eax, %eax\n"
        "  ret\n" MIREL_TEST_ASM_END);

#if defined(__x86_64__)

// The tests compare the 32 bits of eax, so the upper half of a 64-bit argument needs an entry that
// shifts it down first.
MIREL_TEST_ENTRY(mirel_test_argument_k_high);  // its upper 32 bits
// Each of these inverts its register. That changes the register whatever it held, whereas loading
// a constant could happen to match the value already there.
MIREL_TEST_ENTRY(mirel_test_clobbers_rbx);
MIREL_TEST_ENTRY(mirel_test_clobbers_rbp);
MIREL_TEST_ENTRY(mirel_test_clobbers_r12);
MIREL_TEST_ENTRY(mirel_test_clobbers_r13);
MIREL_TEST_ENTRY(mirel_test_clobbers_r14);
MIREL_TEST_ENTRY(mirel_test_clobbers_r15);
// This fault shows only if rbx held something in its upper half at the call, so it also tests that
// the probe compares all 64 bits.
MIREL_TEST_ENTRY(mirel_test_truncates_rbx);

// Argument k (k in rdi): rdi..r9, then the stack words above the return
// address.
#define MIREL_TEST_ARGUMENT_K       \
  "  movq %rdi, %rax\n"             \
  "  cmpq $1, %rdi\n"               \
  "  jne 1f\n"                      \
  "  movq %rsi, %rax\n"             \
  "1:\n"                            \
  "  cmpq $2, %rdi\n"               \
  "  jne 1f\n"                      \
  "  movq %rdx, %rax\n"             \
  "1:\n"                            \
  "  cmpq $3, %rdi\n"               \
  "  jne 1f\n"                      \
  "  movq %rcx, %rax\n"             \
  "1:\n"                            \
  "  cmpq $4, %rdi\n"               \
  "  jne 1f\n"                      \
  "  movq %r8, %rax\n"              \
  "1:\n"                            \
  "  cmpq $5, %rdi\n"               \
  "  jne 1f\n"                      \
  "  movq %r9, %rax\n"              \
  "1:\n"                            \
  "  cmpq $6, %rdi\n"               \
  "  jb 1f\n"                       \
  "  movq -40(%rsp,%rdi,8), %rax\n" \
  "1:\n"

// In mirel_test_argument_k, k = 6 reads -40 + 6 * 8 = 8 bytes above rsp, the first word past the
// return address, and k = 7 reads 16 bytes above. Below 6 the final load is skipped and the
// register copy stands. The control word 0x0f7f has both rounding bits set, which means toward
// zero, and keeps the six exceptions masked. The pop after fldcw only takes the pushed word off
// again, so that ret finds its return address.
__asm__(MIREL_TEST_ASM_BEGIN
        "mirel_test_flags:\n"
        "  pushfq\n"
        "  popq %rax\n"
        "  ret\n"
        "mirel_test_x87_round_to_zero:\n"
        "  pushq $0x0f7f\n"
        "  fldcw (%rsp)\n"
        "  popq %rax\n"
        "  fld1\n"
        "  xorl %eax, %eax\n"
        "  ret\n"
        "mirel_test_first_argument:\n"
        "  movq %rdi, %rax\n"
        "  ret\n"
        "mirel_test_argument_k:\n" MIREL_TEST_ARGUMENT_K
        "  ret\n"
        "mirel_test_argument_k_high:\n" MIREL_TEST_ARGUMENT_K
        "  shrq $32, %rax\n"
        "  ret\n"
        "mirel_test_clobbers_rbx:\n"
        "  notq %rbx\n"
        "  xorl %eax, %eax\n"
        "  ret\n"
        "mirel_test_clobbers_rbp:\n"
        "  notq %rbp\n"
        "  xorl %eax, %eax\n"
        "  ret\n"
        "mirel_test_clobbers_r12:\n"
        "  notq %r12\n"
        "  xorl %eax, %eax\n"
        "  ret\n"
        "mirel_test_clobbers_r13:\n"
        "  notq %r13\n"
        "  xorl %eax, %eax\n"
        "  ret\n"
        "mirel_test_clobbers_r14:\n"
        "  notq %r14\n"
        "  xorl %eax, %eax\n"
        "  ret\n"
        "mirel_test_clobbers_r15:\n"
        "  notq %r15\n"
        "  xorl %eax, %eax\n"
        "  ret\n"
        // A 32-bit move: only the upper half changes.
        "mirel_test_truncates_rbx:\n"
        "  movl %ebx, %ebx\n"
        "  xorl %eax, %eax\n"
        "  ret\n" MIREL_TEST_ASM_END);

#else  // 32-bit x86

// These three return a scratch register that they never wrote, and so show what the probe had put
// in it before the call.
MIREL_TEST_ENTRY(mirel_test_returns_eax);
MIREL_TEST_ENTRY(mirel_test_returns_ecx);
MIREL_TEST_ENTRY(mirel_test_returns_edx);
MIREL_TEST_ENTRY(mirel_test_clobbers_ebx);
MIREL_TEST_ENTRY(mirel_test_clobbers_esi);
MIREL_TEST_ENTRY(mirel_test_clobbers_edi);
MIREL_TEST_ENTRY(mirel_test_clobbers_ebp);
// These remove bytes beyond the return address, as a callee that cleans up its own arguments does.
MIREL_TEST_ENTRY(mirel_test_pops_4);
MIREL_TEST_ENTRY(mirel_test_pops_16);
MIREL_TEST_ENTRY(mirel_test_pops_512);

// Here each argument is on the stack: argument k is at 4 + 4 * k bytes above esp, so k = 2 reads
// 12(%esp) and k = 0 reads k itself. Using ecx for the index is allowed because a callee need not
// preserve it. "ret $16" pops the return address and then 16 bytes more, which leaves the caller's
// esp that much higher than a plain ret.
__asm__(MIREL_TEST_ASM_BEGIN
        "mirel_test_flags:\n"
        "  pushfl\n"
        "  popl %eax\n"
        "  ret\n"
        "mirel_test_x87_round_to_zero:\n"
        "  pushl $0x0f7f\n"
        "  fldcw (%esp)\n"
        "  popl %eax\n"
        "  fld1\n"
        "  xorl %eax, %eax\n"
        "  ret\n"
        "mirel_test_first_argument:\n"
        "  movl 4(%esp), %eax\n"
        "  ret\n"
        "mirel_test_argument_k:\n"
        "  movl 4(%esp), %ecx\n"
        "  movl 4(%esp,%ecx,4), %eax\n"
        "  ret\n"
        "mirel_test_returns_eax:\n"
        "  ret\n"
        "mirel_test_returns_ecx:\n"
        "  movl %ecx, %eax\n"
        "  ret\n"
        "mirel_test_returns_edx:\n"
        "  movl %edx, %eax\n"
        "  ret\n"
        "mirel_test_clobbers_ebx:\n"
        "  notl %ebx\n"
        "  xorl %eax, %eax\n"
        "  ret\n"
        "mirel_test_clobbers_esi:\n"
        "  notl %esi\n"
        "  xorl %eax, %eax\n"
        "  ret\n"
        "mirel_test_clobbers_edi:\n"
        "  notl %edi\n"
        "  xorl %eax, %eax\n"
        "  ret\n"
        "mirel_test_clobbers_ebp:\n"
        "  notl %ebp\n"
        "  xorl %eax, %eax\n"
        "  ret\n"
        "mirel_test_pops_4:\n"
        "  xorl %eax, %eax\n"
        "  ret $4\n"
        "mirel_test_pops_16:\n"
        "  xorl %eax, %eax\n"
        "  ret $16\n"
        "mirel_test_pops_512:\n"
        "  xorl %eax, %eax\n"
        "  ret $512\n" MIREL_TEST_ASM_END);

#endif

namespace mirel::test {
namespace {

using host::ProbeCall;
using host::ProbeResult;

#if defined(__x86_64__)
// How many leading arguments travel in registers, rdi to r9. The expected slots and the range of k
// below are worked out from this, so it has to agree with the entries above.
constexpr uint32_t kRegisterArgs = 6;
constexpr uint32_t kMisaligns[] = {0};
#else
// With no register arguments, argument 0 is already a stack word. The misalignments are the four
// positions a 4-byte stack can have within 16 bytes.
constexpr uint32_t kRegisterArgs = 0;
constexpr uint32_t kMisaligns[] = {0, 4, 8, 12};
#endif

// Turns an entry into the untyped address that the probe takes. The entry is never called through
// its declared type.
template <typename Fn>
const void *Address(Fn fn) {
  return reinterpret_cast<const void *>(fn);
}

// Different in every word and, on x86-64, in both halves of each.
uintptr_t Arg(uint32_t i) {
  // Arg(2) is 0xa102a5000002 on x86-64. The cast drops the upper half on 32-bit x86 and leaves
  // 0xa5000002, which is still different for each index.
  return static_cast<uintptr_t>((uint64_t{0xa100u + i} << 32) |
                                (0xa5000000u + i));
}
// The b prefix keeps poison apart from arguments, so a wrong value in a failure message tells
// which slot it came from: Poison(3) is 0xb103b5000003.
uintptr_t Poison(int slot) {
  return static_cast<uintptr_t>((uint64_t{0xb100u + slot} << 32) |
                                (0xb5000000u + slot));
}

// The three x87 words that the tests look at, each 16 bits wide.
struct X87State {
  uint16_t control, status, tag;
};

// Reads the x87 environment without disturbing it, so it can be called between an entry and the
// checks on what that entry left behind.
X87State ReadX87() {
  struct {
    // The protected-mode environment is 28 bytes: seven 32-bit words, of which the first three
    // hold control, status and tag. A smaller buffer would be overrun by fnstenv.
    uint32_t word[7];
  } env;
  // fnstenv masks all exceptions; fldenv of the same image undoes that.
  __asm__ __volatile__("fnstenv %0\n\tfldenv %0" : "=m"(env));
  // Only the lower 16 bits of each word carry the value. The upper half is reserved and has to be
  // cut off before comparing.
  return {static_cast<uint16_t>(env.word[0]),
          static_cast<uint16_t>(env.word[1]),
          static_cast<uint16_t>(env.word[2])};
}

// Clears the exception flags in the status word and leaves the control word and the register stack
// alone.
void ClearX87Flags() { __asm__ __volatile__("fnclex"); }

// ProbeCall, then fails unless the caller's state survived: DF clear, the
// x87 stack empty, and values the compiler keeps in callee-saved registers
// or on the stack across the call unchanged.
__attribute__((noinline)) ProbeResult Probe(const void *fn,
                                            const uintptr_t *args,
                                            uint32_t count, uint32_t misalign,
                                            const uintptr_t *poison) {
  // Being volatile, the seed cannot be folded into constants, so the six values must really be
  // computed before the call and kept somewhere until the comparison after it.
  volatile uintptr_t seed = 0x13579bdu;
  const uintptr_t a = seed * 3, b = seed ^ 0x55, c = seed + 7, d = seed * 11,
                  e = seed ^ 0x5500, f = seed * 13;
  const ProbeResult r = ProbeCall(fn, args, count, misalign, poison);
  // 0x400 is bit 10 of the flags register, the direction flag. Calling conventions require it
  // clear, and string instructions in the code that runs next would go backwards if it were set.
  EXPECT_EQ(0u, mirel_test_flags() & 0x400) << "DF left set";
  // The tag word has two bits for each of the eight registers, and 3 means empty, so an empty
  // stack reads 0xffff. A 1.0 left in physical register 7 would read 0x3fff.
  EXPECT_EQ(0xffff, ReadX87().tag) << "x87 registers left in use";
  // The seed is read again and each value computed afresh, so a kept copy that the call damaged no
  // longer matches.
  const uintptr_t s = seed;
  EXPECT_TRUE(a == s * 3 && b == (s ^ 0x55) && c == s + 7 && d == s * 11 &&
              e == (s ^ 0x5500) && f == s * 13)
      << "the caller's values changed";
  return r;
}

// The control case: if this one reports a fault, the results of the faulty entries below mean
// nothing.
TEST(CallProbe, ACorrectEntryShowsNoFault) {
  const ProbeResult r =
      Probe(Address(mirel_test_correct), nullptr, 0, 0, nullptr);
  EXPECT_EQ(0u, r.eax);
  EXPECT_EQ(0, r.stack_change);
  EXPECT_EQ(0u, r.clobbered);
  EXPECT_FALSE(r.direction_flag);
  EXPECT_EQ(0, r.x87_in_use);
}

TEST(CallProbe, StackAtTheCallHasTheAlignmentAskedFor) {
  // The entry called here yields the stack pointer at the call, and its lowest four bits are
  // enough for the check. Misalign 4 must leave it 12 past a multiple of 16, which is 4 below the
  // next one; misalign 0 must leave it on the boundary. Each argument count is tried because an
  // odd number of stack words shifts the pointer by less than 16.
  const uintptr_t args[host::kMaxProbeArgs] = {};
  for (uint32_t misalign : kMisaligns) {
    for (uint32_t count = 0; count <= host::kMaxProbeArgs; ++count) {
      const ProbeResult r = Probe(
          reinterpret_cast<const void *>(&host::mirel_probe_stack_at_call),
          args, count, misalign, nullptr);
      EXPECT_EQ((16 - misalign) % 16, r.eax % 16)
          << "misalign " << misalign << ", " << count << " arguments";
    }
  }
}

// What argument k of an entry given `count` holds: the argument itself, or
// the poison of the register or stack word it would be in.
uintptr_t ExpectedArgument(uint32_t k, uint32_t count, const uintptr_t *poison,
                           int *slot) {
  *slot = -1;
  // A given argument has no poison slot, and slot stays -1 to tell the caller so.
  if (k < count) return Arg(k);
  if (k < kRegisterArgs) {
    *slot = static_cast<int>(k);
  } else {
    // Stack slots are numbered from 6 on both machines and start after the last argument given. On
    // x86-64 with 7 arguments, one is on the stack, so k = 7 is slot 6 and k = 8 is slot 7. The
    // unsigned subtraction cannot wrap, because k is at least count here.
    const uint32_t on_stack = count > kRegisterArgs ? count - kRegisterArgs : 0;
    *slot = 6 + static_cast<int>(k - kRegisterArgs - on_stack);
  }
  // Without a poison table, an unused slot is expected to hold zero rather than whatever was there
  // before.
  return poison != nullptr ? poison[*slot] : 0;
}

// Reads back each argument position, given or not, one probe call at a time. Both poison tests
// share it and differ only in the table they pass.
void ExpectArguments(const uintptr_t *poison) {
  for (uint32_t misalign : kMisaligns) {
    // The counts lie on both sides of the step from six registers to the stack. They start at 1
    // because argument 0 has to carry k.
    for (uint32_t count : {1u, 2u, 5u, 6u, 7u, host::kMaxProbeArgs}) {
      const uint32_t on_stack =
          count > kRegisterArgs ? count - kRegisterArgs : 0;
      // Goes eight words past the last stack argument, which is slots 6 to 13. On x86-64 with 7
      // arguments, k runs from 0 to 14, and k = 14 is slot 13.
      for (uint32_t k = 0; k < kRegisterArgs + on_stack + 8; ++k) {
        uintptr_t args[host::kMaxProbeArgs];
        for (uint32_t i = 0; i < host::kMaxProbeArgs; ++i) args[i] = Arg(i);
        // Argument 0 tells the entry which position to return, so its usual value is lost. That is
        // why k = 0 expects 0 below and not Arg(0).
        args[0] = k;
        int slot = -1;
        const uintptr_t want =
            k == 0 ? 0 : ExpectedArgument(k, count, poison, &slot);
        const char *where = slot < 0 ? "given" : host::PoisonSlotName(slot);
        const ProbeResult r = Probe(Address(mirel_test_argument_k), args, count,
                                    misalign, poison);
        EXPECT_EQ(static_cast<uint32_t>(want), r.eax)
            << "argument " << k << " of " << count << " (" << where
            << "), misalign " << misalign;
#if defined(__x86_64__)
        // A second call with the same setup, as one call returns only one half. It catches a probe
        // that passes or poisons just the lower 32 bits.
        const ProbeResult high = Probe(Address(mirel_test_argument_k_high),
                                       args, count, misalign, poison);
        EXPECT_EQ(static_cast<uint32_t>(want >> 32), high.eax)
            << "upper half of argument " << k << " of " << count << " ("
            << where << ")";
#endif
      }
    }
  }
}

TEST(CallProbe, ArgumentsInTheirPlacesAndPoisonInEveryUnusedSlot) {
  uintptr_t poison[host::kPoisonSlots];
  for (int i = 0; i < host::kPoisonSlots; ++i) poison[i] = Poison(i);
  ExpectArguments(poison);
}

TEST(CallProbe, NoPoisonMeansZeros) { ExpectArguments(nullptr); }

TEST(CallProbe, FirstArgumentOrItsPoison) {
  uintptr_t poison[host::kPoisonSlots];
  for (int i = 0; i < host::kPoisonSlots; ++i) poison[i] = Poison(i);
  const uintptr_t args[1] = {Arg(7)};
  // The first argument's place is rdi, slot 0, on x86-64 and the first stack word, slot 6, on
  // 32-bit x86.
  const int slot = kRegisterArgs > 0 ? 0 : 6;
  // A count of 0 means that the argument is not given even though the array holds one, so the
  // entry must see poison and not Arg(7).
  EXPECT_EQ(static_cast<uint32_t>(Poison(slot)),
            Probe(Address(mirel_test_first_argument), args, 0, 0, poison).eax)
      << host::PoisonSlotName(slot);
  EXPECT_EQ(static_cast<uint32_t>(Arg(7)),
            Probe(Address(mirel_test_first_argument), args, 1, 0, poison).eax);
  EXPECT_STREQ(kRegisterArgs > 0 ? "register rdi" : "stack slot 1",
               host::PoisonSlotName(slot));
}

#if defined(__i386__)
TEST(CallProbe, ScratchRegistersHoldTheirPoison) {
  const struct {
    uint32_t (*fn)();
    int slot;
    const char *name;
  } cases[] = {
      {mirel_test_returns_eax, 0, "register eax"},
      {mirel_test_returns_ecx, 1, "register ecx"},
      {mirel_test_returns_edx, 2, "register edx"},
  };
  uintptr_t poison[host::kPoisonSlots];
  for (int i = 0; i < host::kPoisonSlots; ++i) poison[i] = Poison(i);
  for (const auto &c : cases) {
    // No narrowing cast is needed here, as uintptr_t is itself 32 bits wide on this machine.
    EXPECT_EQ(Poison(c.slot), Probe(Address(c.fn), nullptr, 0, 0, poison).eax)
        << c.name;
    EXPECT_EQ(0u, Probe(Address(c.fn), nullptr, 0, 0, nullptr).eax) << c.name;
    EXPECT_STREQ(c.name, host::PoisonSlotName(c.slot));
  }
}

TEST(CallProbe, StackChangeIsWhatTheEntryRemoved) {
  const struct {
    uint32_t (*fn)();
    uint32_t count;
    int32_t change;
  } cases[] = {
      {mirel_test_correct, 3, 0},
      {mirel_test_pops_4, 1, 4},      // a stdcall entry
      {mirel_test_pops_16, 1, 16},    // more than it was given
      {mirel_test_pops_512, 0, 512},  // far past the poison words
  };
  const uintptr_t args[3] = {Arg(0), Arg(1), Arg(2)};
  for (const auto &c : cases) {
    for (uint32_t misalign : kMisaligns) {
      const ProbeResult r =
          Probe(Address(c.fn), args, c.count, misalign, nullptr);
      // The change is counted in bytes and is positive when the entry removed more than its return
      // address. It does not depend on how many arguments were given.
      EXPECT_EQ(c.change, r.stack_change)
          << c.count << " arguments, misalign " << misalign;
      // A moved stack pointer must not be mistaken for damaged registers.
      EXPECT_EQ(0u, r.clobbered);
    }
  }
}
#endif

TEST(CallProbe, EachCalleeSavedRegisterLeftChangedIsNamed) {
  const struct {
    uint32_t (*fn)();
    const char *name;
  } cases[] = {
#if defined(__x86_64__)
    {mirel_test_clobbers_rbx, "rbx"},
    {mirel_test_clobbers_rbp, "rbp"},
    {mirel_test_clobbers_r12, "r12"},
    {mirel_test_clobbers_r13, "r13"},
    {mirel_test_clobbers_r14, "r14"},
    {mirel_test_clobbers_r15, "r15"},
    {mirel_test_truncates_rbx, "rbx"},
#else
    {mirel_test_clobbers_ebx, "ebx"},
    {mirel_test_clobbers_esi, "esi"},
    {mirel_test_clobbers_edi, "edi"},
    {mirel_test_clobbers_ebp, "ebp"},
#endif
  };
  for (const auto &c : cases) {
    const ProbeResult r = Probe(Address(c.fn), nullptr, 0, 0, nullptr);
    // Bit i of the clobbered mask stands for CalleeSavedName(i). Comparing the whole mask also
    // fails when a second register is reported beside the right one.
    uint32_t named = 0;
    for (int i = 0; i < host::CalleeSavedCount(); ++i) {
      if (std::strcmp(c.name, host::CalleeSavedName(i)) == 0) named = 1u << i;
    }
    EXPECT_NE(0u, named) << c.name << " is not a callee-saved register";
    EXPECT_EQ(named, r.clobbered) << c.name;
    EXPECT_EQ(0, r.stack_change) << c.name;
  }
}

TEST(CallProbe, DirectionFlagLeftSetIsSeenAndCleared) {
  const ProbeResult r =
      Probe(Address(mirel_test_sets_df), nullptr, 0, 0, nullptr);
  // Probe has already checked that the flag was clear again on return, so this only has to check
  // that it was noted before being cleared.
  EXPECT_TRUE(r.direction_flag);
  EXPECT_EQ(0u, r.eax);
}

TEST(CallProbe, X87RegistersLeftInUseAreCountedAndFreed) {
  // Divide-by-zero unmasked: the probe must not leave every exception
  // masked, as fnstenv does.
  constexpr uint16_t kCallerControl = 0x037b;
  // Bit 0 of the status word, the invalid-operation flag that 0/0 raises.
  constexpr uint16_t kInvalid = 0x01;
  // The last two rows show that the probe frees registers without resetting the unit: the flags
  // the entry raised and the control word it loaded must still be there afterwards. An fninit
  // would empty the stack too, but would lose both. In the 0/0 case two zeros are pushed and the
  // division pops one, so one register stays in use.
  const struct {
    uint32_t (*fn)();
    int in_use;
    uint16_t flags;    // exception flags the entry raised
    uint16_t control;  // the control word it left
  } cases[] = {
      {mirel_test_x87_one, 1, 0, kCallerControl},
      {mirel_test_x87_eight, 8, 0, kCallerControl},
      {mirel_test_x87_invalid, 1, kInvalid, kCallerControl},
      {mirel_test_x87_round_to_zero, 1, 0, 0x0f7f},
  };
  for (const auto &c : cases) {
    // Declared outside the guarded block so that the comparisons below can run after the guard has
    // gone.
    X87State after{};
    ProbeResult r{};
    {
      host::FpControlGuard guard;
      // Must come before the control word is written. A divide-by-zero flag left from earlier work
      // would become a pending exception once unmasked, and trap at the next x87 instruction that
      // waits.
      ClearX87Flags();
      host::WriteX87ControlWord(kCallerControl);
      r = Probe(Address(c.fn), nullptr, 0, 0, nullptr);
      after = ReadX87();
      // Drops the flags the entry raised, now that they have been read, so that none is still set
      // when the guard's scope ends.
      ClearX87Flags();
    }
    EXPECT_EQ(c.in_use, r.x87_in_use);
    // 0x3f keeps the six exception flags and leaves out the condition codes and the stack-top
    // field, which also live in the status word.
    EXPECT_EQ(c.flags, after.status & 0x3f);
    EXPECT_EQ(c.control, after.control);
  }
}

}  // namespace
}  // namespace mirel::test

#endif
