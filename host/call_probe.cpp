#include "call_probe.h"

#if defined(__i386__)

// mirel_probe_call(fn, args, count, pad, &stack_change) -> eax
//   pad is subtracted from a 16-byte-aligned stack before the arguments are
//   pushed, so the alignment at the call is the caller's choice.
extern "C" uint32_t mirel_probe_call(
    const void *fn, const uint32_t *args, uint32_t count, uint32_t pad,
    int32_t *stack_change) asm("mirel_probe_call");

__asm__(
    ".text\n"
    ".globl mirel_probe_call\n"
    "mirel_probe_call:\n"
    "  pushl %ebp\n"
    "  movl %esp, %ebp\n"
    "  pushl %ebx\n"
    "  pushl %esi\n"
    "  pushl %edi\n"
    "  movl 12(%ebp), %esi\n"  // args
    "  movl 16(%ebp), %ecx\n"  // count
    "  andl $-16, %esp\n"
    "  subl 20(%ebp), %esp\n"  // pad
    "1:\n"
    "  testl %ecx, %ecx\n"
    "  jz 2f\n"
    "  decl %ecx\n"
    "  pushl (%esi,%ecx,4)\n"
    "  jmp 1b\n"
    "2:\n"
    "  movl %esp, %ebx\n"
    "  call *8(%ebp)\n"
    "  movl %esp, %ecx\n"
    "  subl %ebx, %ecx\n"
    "  movl 24(%ebp), %edx\n"
    "  movl %ecx, (%edx)\n"
    "  leal -12(%ebp), %esp\n"
    "  popl %edi\n"
    "  popl %esi\n"
    "  popl %ebx\n"
    "  popl %ebp\n"
    "  ret\n"
    ".globl mirel_probe_stack_at_call\n"
    "mirel_probe_stack_at_call:\n"
    "  leal 4(%esp), %eax\n"
    "  ret\n");

namespace mirel::host {

ProbeResult ProbeCall(const void *fn, const uint32_t *args, uint32_t count,
                      uint32_t misalign) {
  // At the call, esp = aligned - pad - 4 * count; choose pad so that
  // esp % 16 == (16 - misalign) % 16.
  const uint32_t pad = (misalign + 64 - 4 * count) % 16;
  ProbeResult r{};
  r.eax = mirel_probe_call(fn, args, count, pad, &r.stack_change);
  return r;
}

}  // namespace mirel::host

#endif
