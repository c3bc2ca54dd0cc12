/* The call probe's frame, in word-sized slots: call_probe.S addresses it by
 * these indices and call_probe.cpp checks them against its struct. Macros
 * alone, so that the assembler's preprocessor reads the file too. */
#pragma once

#define MIREL_PF_REGS 0      /* 6: argument registers, x86-64 order */
#define MIREL_PF_SENTINELS 6 /* 6: callee-saved registers, name order */
#define MIREL_PF_MISALIGN 12
#define MIREL_PF_CALLER_SP 13 /* the probe's own stack, to go back to */
#define MIREL_PF_SP_AT_CALL 14
#define MIREL_PF_SP_AFTER 15
#define MIREL_PF_RET 16
#define MIREL_PF_FLAGS 17
#define MIREL_PF_AFTER 18 /* 6: callee-saved registers on return */
#define MIREL_PF_TAG 24   /* the x87 tag word on return */
#define MIREL_PF_STACK 25 /* the words at the entry's stack pointer */
#define MIREL_PF_WORDS 25 /* ...kMaxProbeArgs + 8 of them, then fn */
#define MIREL_PF_ENV 50   /* 28 bytes of fnstenv */
/* Room between the probe's stack and the entry's, for an entry that pops
 * more than it was given: what the probe pushes after the call lands there. */
#define MIREL_PROBE_GAP 2048
