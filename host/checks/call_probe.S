/* The call probe's call, in GNU syntax that GCC, Clang and clang-cl all
 * assemble (with the C preprocessor), for 32-bit x86 (ELF and PE) and
 * x86-64 with the System V ABI. call_probe.h says what it does.
 *
 *   void mirel_probe_call(ProbeFrame *frame);
 *   uint32_t mirel_probe_stack_at_call(void);
 *
 * After the entry returns no register is trusted: the frame is found again
 * through probe_frame, a word of this file's own. */
#include "call_probe_frame.h"

#if defined(__x86_64__)
#define AT(field, i) 8*(MIREL_PF_##field+i)
#else
#define AT(field, i) 4*(MIREL_PF_##field+i)
#endif

/* 32-bit Windows gives C names a leading underscore, with GCC and MSVC alike. */
#if defined(_WIN32) && !defined(__x86_64__)
#define SYMBOL(name) _##name
#else
#define SYMBOL(name) name
#endif

#if defined(__ELF__)
#define FUNCTION(name) .globl name; .hidden name; .type name, @function; name:
#else
#define FUNCTION(name) .globl name; name:
#endif

#if defined(__ELF__)
/* No executable stack asked of the program that links this in. */
        .section .note.GNU-stack, "", @progbits
#endif

        .bss
        .p2align 3
probe_frame:
        .skip 8

        .text

#if defined(__x86_64__)

FUNCTION(SYMBOL(mirel_probe_call))
        pushq %rbp
        pushq %rbx
        pushq %r12
        pushq %r13
        pushq %r14
        pushq %r15
        movq %rdi, %r11
        movq %r11, probe_frame(%rip)
        movq %rsp, AT(CALLER_SP, 0)(%r11)
        /* The entry's stack: a gap below ours, then the words it is given,
         * at the alignment asked for. */
        leaq -MIREL_PROBE_GAP-8*MIREL_PF_WORDS(%rsp), %rdx
        andq $-16, %rdx
        subq AT(MISALIGN, 0)(%r11), %rdx
        movq %rdx, %rsp
        xorl %ecx, %ecx
1:
        movq AT(STACK, 0)(%r11,%rcx,8), %rdx
        movq %rdx, (%rsp,%rcx,8)
        incl %ecx
        cmpl $MIREL_PF_WORDS, %ecx
        jne 1b
        movq %rsp, AT(SP_AT_CALL, 0)(%r11)
        movq AT(SENTINELS, 0)(%r11), %rbx
        movq AT(SENTINELS, 1)(%r11), %rbp
        movq AT(SENTINELS, 2)(%r11), %r12
        movq AT(SENTINELS, 3)(%r11), %r13
        movq AT(SENTINELS, 4)(%r11), %r14
        movq AT(SENTINELS, 5)(%r11), %r15
        movq AT(REGS, 0)(%r11), %rdi
        movq AT(REGS, 1)(%r11), %rsi
        movq AT(REGS, 2)(%r11), %rdx
        movq AT(REGS, 3)(%r11), %rcx
        movq AT(REGS, 4)(%r11), %r8
        movq AT(REGS, 5)(%r11), %r9
        xorl %eax, %eax
        /* fn is the last word copied, above what the entry is given. */
        call *8*(MIREL_PF_WORDS-1)(%rsp)
        pushfq
        cld
        movq probe_frame(%rip), %r11
        popq AT(FLAGS, 0)(%r11)
        movq %rsp, AT(SP_AFTER, 0)(%r11)
        movq %rax, AT(RET, 0)(%r11)
        movq %rbx, AT(AFTER, 0)(%r11)
        movq %rbp, AT(AFTER, 1)(%r11)
        movq %r12, AT(AFTER, 2)(%r11)
        movq %r13, AT(AFTER, 3)(%r11)
        movq %r14, AT(AFTER, 4)(%r11)
        movq %r15, AT(AFTER, 5)(%r11)
        /* fnstenv masks every x87 exception; fldenv puts the control word
         * back, with an empty register stack and TOP at 0. */
        fnstenv AT(ENV, 0)(%r11)
        movzwl AT(ENV, 0)+8(%r11), %eax
        movq %rax, AT(TAG, 0)(%r11)
        movw $0xffff, AT(ENV, 0)+8(%r11)
        andw $0xc7ff, AT(ENV, 0)+4(%r11)
        fldenv AT(ENV, 0)(%r11)
        movq AT(CALLER_SP, 0)(%r11), %rsp
        popq %r15
        popq %r14
        popq %r13
        popq %r12
        popq %rbx
        popq %rbp
        ret

/* The alignment probe's callee. */
FUNCTION(SYMBOL(mirel_probe_stack_at_call))
        leaq 8(%rsp), %rax
        ret

#else /* 32-bit x86 */

FUNCTION(SYMBOL(mirel_probe_call))
        pushl %ebp
        pushl %ebx
        pushl %esi
        pushl %edi
        movl 20(%esp), %eax
        /* probe_frame's address into ecx. The ELF build is
         * position-independent (no text relocations), so it goes through
         * the GOT's address. */
#if defined(__ELF__)
        call 9f
9:
        popl %ecx
        addl $_GLOBAL_OFFSET_TABLE_+(.-9b), %ecx
        leal probe_frame@GOTOFF(%ecx), %ecx
#else
        movl $probe_frame, %ecx
#endif
        movl %eax, (%ecx)
        movl %esp, AT(CALLER_SP, 0)(%eax)
        /* The entry's stack: a gap below ours, then the words it is given,
         * at the alignment asked for. */
        leal -MIREL_PROBE_GAP-4*MIREL_PF_WORDS(%esp), %edx
        andl $-16, %edx
        subl AT(MISALIGN, 0)(%eax), %edx
        movl %edx, %esp
        xorl %ecx, %ecx
1:
        movl AT(STACK, 0)(%eax,%ecx,4), %edx
        movl %edx, (%esp,%ecx,4)
        incl %ecx
        cmpl $MIREL_PF_WORDS, %ecx
        jne 1b
        movl %esp, AT(SP_AT_CALL, 0)(%eax)
        movl AT(SENTINELS, 0)(%eax), %ebx
        movl AT(SENTINELS, 1)(%eax), %esi
        movl AT(SENTINELS, 2)(%eax), %edi
        movl AT(SENTINELS, 3)(%eax), %ebp
        movl AT(REGS, 1)(%eax), %ecx
        movl AT(REGS, 2)(%eax), %edx
        movl AT(REGS, 0)(%eax), %eax
        /* Every register now holds a value for the entry, so fn is called
         * through the last word copied, above what the entry is given. */
        call *4*(MIREL_PF_WORDS-1)(%esp)
        pushfl
        cld
        pushl %eax
        pushl %ebx
        pushl %esi
        pushl %edi
        pushl %ebp
        /* The frame's address into eax, using only the stack. */
#if defined(__ELF__)
        call 9f
9:
        popl %eax
        addl $_GLOBAL_OFFSET_TABLE_+(.-9b), %eax
        movl probe_frame@GOTOFF(%eax), %eax
#else
        movl probe_frame, %eax
#endif
        popl AT(AFTER, 3)(%eax)
        popl AT(AFTER, 2)(%eax)
        popl AT(AFTER, 1)(%eax)
        popl AT(AFTER, 0)(%eax)
        popl AT(RET, 0)(%eax)
        popl AT(FLAGS, 0)(%eax)
        movl %esp, AT(SP_AFTER, 0)(%eax)
        /* fnstenv masks every x87 exception; fldenv puts the control word
         * back, with an empty register stack and TOP at 0. */
        fnstenv AT(ENV, 0)(%eax)
        movzwl AT(ENV, 0)+8(%eax), %ecx
        movl %ecx, AT(TAG, 0)(%eax)
        movw $0xffff, AT(ENV, 0)+8(%eax)
        andw $0xc7ff, AT(ENV, 0)+4(%eax)
        fldenv AT(ENV, 0)(%eax)
        movl AT(CALLER_SP, 0)(%eax), %esp
        popl %edi
        popl %esi
        popl %ebx
        popl %ebp
        ret

/* The alignment probe's callee. */
FUNCTION(SYMBOL(mirel_probe_stack_at_call))
        leal 4(%esp), %eax
        ret

#endif
