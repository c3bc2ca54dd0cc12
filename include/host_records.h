/*
 * host_records.h - the contract between a host renderer and a shader module,
 * version 0.1.0 (MIREL_VERSION_MAJOR, _MINOR, _PATCH below).
 *
 * A shader module is a dynamic library that a host loads by file name and
 * calls through the exported C entry points listed once, in
 * MIREL_SHADER_ENTRIES, below.
 *
 * Who writes what:
 *   - The host owns every record declared here: it lays them out, fills
 *     them, passes them by pointer and frees them. It looks the entries up
 *     by their undecorated names and calls them with MIREL_CALL.
 *   - The module defines the entries. It writes nothing but the bit it ORs
 *     into ShaderInfo.flags and a sample's alpha and filteredColor, at fixed
 *     byte offsets, and keeps nothing after a call returns.
 *
 * Deliberate limits:
 *   - Every entry returns 0. No failure is reported, nothing is logged,
 *     nothing is thrown across the library boundary.
 *   - The module keeps no state, allocates nothing and calls nothing: not the
 *     host, not the C runtime, not the operating system.
 *   - Entries depend on no calling order; any entry may be called any number
 *     of times, from any thread.
 *   - No version is negotiated at run time: a host knows a module by its
 *     entries' names alone.
 *
 * Layout: offsets are those of the host's 32-bit interface (4-byte pointers,
 * little-endian). Bytes marked "host bytes" belong to the host: a module
 * never reads or writes them. A host's records may be longer than the
 * declarations here; a module touches nothing past their last field. Where
 * pointers are 8 bytes wide, the fields from ShadeCall.sample onward take
 * their natural offsets (checked at the end of this file).
 *
 * Macros: every macro this header leaves defined is named MIREL_..., except
 * kShaderCapabilityBit0 (the host's own name) and SHADER_CALL, SHADER_EXPORT
 * and SHADER_HAS_CAPABILITY_BIT0, the spellings of earlier copies of this
 * header, kept as aliases so modules written against them build unchanged.
 * MIREL_CALL and MIREL_EXPORT may be defined before this header is included
 * to replace the defaults. Its helpers are undefined again at the end.
 *
 * This header is valid C99 and C++ and uses only fixed-width types.
 *
 * SPDX-License-Identifier: MIT (see LICENSE; Copyright (c) 2026 The Mirel
 * authors). Include and copy it freely, in hosts and modules alike.
 */
#ifndef MIREL_HOST_RECORDS_H
#define MIREL_HOST_RECORDS_H

#include <stddef.h>
#include <stdint.h>

/* The interface's version: the minor number grows with what is added, the
 * major with what changes for an existing host or module (before 1.0 a minor
 * step may do that too). The build keeps it equal to the project's. */
#define MIREL_VERSION_MAJOR 0
#define MIREL_VERSION_MINOR 1
#define MIREL_VERSION_PATCH 0

/*
 * MIREL_CALL: the calling convention of every entry. On 32-bit x86 Windows
 * it is cdecl: the caller removes the arguments it pushed, which is what lets
 * a notification entry accept whatever argument list a host passes. A
 * callee-cleans convention (stdcall) would pop the wrong number of bytes
 * and corrupt the host's stack. Elsewhere the platform has one C convention.
 */
#ifndef MIREL_CALL
#if defined(_WIN32) && (defined(_M_IX86) || defined(__i386__))
#if defined(__GNUC__)
#define MIREL_CALL __attribute__((cdecl))
#else
#define MIREL_CALL __cdecl
#endif
#elif defined(__i386__) && defined(__GNUC__)
#define MIREL_CALL __attribute__((cdecl))
#else
#define MIREL_CALL
#endif
#endif

/*
 * MIREL_EXPORT: marks an entry as exported from the module. On Windows the
 * module's .def file lists the exports (undecorated names, no duplicates),
 * so nothing is needed on the declaration. On ELF platforms the module is
 * built with hidden visibility and only the entries are made visible.
 */
#ifndef MIREL_EXPORT
#if defined(_WIN32)
#define MIREL_EXPORT
#elif defined(__GNUC__)
#define MIREL_EXPORT __attribute__((visibility("default")))
#else
#define MIREL_EXPORT
#endif
#endif

/* The older spellings. */
#define SHADER_CALL MIREL_CALL
#define SHADER_EXPORT MIREL_EXPORT

#ifdef __cplusplus
extern "C" {
#endif

/*
 * kShaderCapabilityBit0: the one capability a module declares, as bit 0 of
 * ShaderInfo.flags. What the host does with it is the host's affair.
 */
#define kShaderCapabilityBit0 ((uint32_t)1u)

/* True when a flags word declares kShaderCapabilityBit0. */
#define MIREL_HAS_CAPABILITY_BIT0(flags) \
  ((((uint32_t)(flags)) & kShaderCapabilityBit0) != 0u)
#define SHADER_HAS_CAPABILITY_BIT0(flags) MIREL_HAS_CAPABILITY_BIT0(flags)

/*
 * ShaderInfo: passed to VelkShaderInformation, through which the module
 * describes itself.
 */
typedef struct ShaderInfo {
  uint8_t hostBytes0[12]; /* 0..11: host bytes */
  /* 12: the module ORs in kShaderCapabilityBit0; bits 1..31 keep the values
   * the host put there. */
  uint32_t flags;
} ShaderInfo;

struct ShadeSample;
struct ShadeSource;

/*
 * ShadeCall: passed to VelkShaderShade, once per shading sample. The module
 * reads each pointer once and writes nothing in this record.
 */
typedef struct ShadeCall {
  uint8_t hostBytes0[8];      /* 0..7: host bytes */
  struct ShadeSample *sample; /* 8: the sample to shade; read and written */
  struct ShadeSource *source; /* 12: the source; only read */
} ShadeCall;

/*
 * ShadeSample: the per-sample record. The module reads `color` and writes
 * `alpha` and `filteredColor`; nothing at or beyond offset 308.
 */
typedef struct ShadeSample {
  uint8_t hostBytes0[280]; /* 0..279: host bytes */
  float color[3];          /* 280, 284, 288: read */
  /* 292: overwritten with ShadeSource.alpha, bit for bit. The old value is
   * discarded unread. Opaque: never interpreted as a number. */
  uint32_t alpha;
  /* 296, 300, 304: written, filteredColor[k] = color[k] * source color[k],
   * one IEEE single-precision multiply in the rounding mode in force. */
  float filteredColor[3];
} ShadeSample;

/*
 * ShadeSource: the filter colour and alpha for a sample. Only read.
 */
typedef struct ShadeSource {
  uint8_t hostBytes0[12]; /* 0..11: host bytes */
  float color[3];         /* 12, 16, 20: read, the filter colour */
  uint8_t hostBytes1[96]; /* 24..119: host bytes */
  uint32_t alpha;         /* 120: read and copied bit for bit */
} ShadeSource;

/*
 * The entries. Each returns 0, always. Any thread may call any entry at any
 * time [thread-safe]: they share no data and take no lock. Two concurrent
 * shade calls interact only when they write the same ShadeSample.
 * Record pointers are borrowed for the duration of the call only.
 */

/*
 * VelkShaderInformation: describe the module. [thread-safe]
 *   reads:   info->flags
 *   writes:  info->flags |= kShaderCapabilityBit0 (a second call changes
 *            nothing further); no other byte of *info.
 *   null:    a null info is ignored: nothing is written, 0 is returned.
 *
 * VelkShaderInitialize, VelkShaderHostInfo, VelkShaderFinish: notifications
 * at start-up, with information about the host, and at the end.
 * [thread-safe] The module reads no argument, writes nothing and stores
 * nothing. They are declared without parameters; since the caller removes
 * its own arguments (see MIREL_CALL), a host may call them with whatever
 * argument list it uses, null pointers included.
 *
 * VelkShaderShade: shade one sample. [thread-safe; concurrent calls must
 * not share a ShadeSample]
 *   reads:   call->sample and call->source (once each), sample->color,
 *            source->color, source->alpha.
 *   writes:  sample->alpha = source->alpha (32 bits, bit for bit; a
 *            signalling NaN pattern arrives unchanged);
 *            sample->filteredColor[k] = sample->color[k] * source->color[k]
 *            for k = 0, 1, 2, each correctly rounded to float in the
 *            rounding mode in force. No clamping, no test of the values:
 *            infinities and NaNs go through as IEEE arithmetic gives them.
 *            Nothing else: not *call, not *source, no host byte.
 *   The floating-point control state (rounding mode, x87 control word,
 *   MXCSR) is neither set nor saved; it is left exactly as found.
 *   aliasing: sample and source may point to the same record; the fields
 *            read and the fields written do not overlap.
 *   null:    a null call, or a null sample or source in it, is ignored:
 *            nothing is written, 0 is returned.
 */

/*
 * MIREL_SHADER_ENTRIES(X): the entries, the one list of them, in the order a
 * host calls them. X(name, return type, parameter list) for each, one to a
 * line: the declarations and pointer types below are made from it, a host
 * can make its lookup table from it, and a build reads the names from these
 * lines for the module's export list.
 */
#define MIREL_SHADER_ENTRIES(X)                          \
  X(VelkShaderInformation, int32_t, (ShaderInfo * info)) \
  X(VelkShaderInitialize, int32_t, (void))               \
  X(VelkShaderHostInfo, int32_t, (void))                 \
  X(VelkShaderFinish, int32_t, (void))                   \
  X(VelkShaderShade, int32_t, (ShadeCall * call))

/* The declarations, each with its calling convention and export mark. */
#define MIREL_DETAIL_DECLARE(name, ret, params) \
  MIREL_EXPORT ret MIREL_CALL name params;
MIREL_SHADER_ENTRIES(MIREL_DETAIL_DECLARE)
#undef MIREL_DETAIL_DECLARE

/*
 * Pointer types for a host that looks the entries up by name, one per
 * entry, <entry name>Fn (VelkShaderShadeFn, ...), carrying the calling
 * convention so a mismatch is a compile error. The lookup names are exactly
 * the entry names, undecorated. (The NOLINT: params is the parameter list,
 * parentheses included.)
 */
#define MIREL_DETAIL_POINTER(name, ret, params) \
  typedef ret(MIREL_CALL *name##Fn)             \
      params; /* NOLINT(bugprone-macro-parentheses) */
MIREL_SHADER_ENTRIES(MIREL_DETAIL_POINTER)
#undef MIREL_DETAIL_POINTER

/* The same types under their shorter names; the three notifications share
 * one signature, ShaderNotifyFn. */
typedef VelkShaderInformationFn ShaderInformationFn;
typedef VelkShaderInitializeFn ShaderNotifyFn;
typedef VelkShaderShadeFn ShaderShadeFn;

#ifdef __cplusplus
} /* extern "C" */
#endif

/* Compile-time checks of the layout a host relies on. */
#ifdef __cplusplus
#define MIREL_DETAIL_ASSERT(cond, msg) static_assert(cond, msg)
#else
/* C99 has no _Static_assert; a negative array size fails just as surely. */
#define MIREL_DETAIL_CONCAT2(a, b) a##b
#define MIREL_DETAIL_CONCAT(a, b) MIREL_DETAIL_CONCAT2(a, b)
#define MIREL_DETAIL_ASSERT(cond, msg)                  \
  typedef char MIREL_DETAIL_CONCAT(mirel_layout_check_, \
                                   __LINE__)[(cond) ? 1 : -1]
#endif

MIREL_DETAIL_ASSERT(sizeof(float) == 4 && sizeof(uint32_t) == 4,
                    "float32 and 32-bit words are 4 bytes");
MIREL_DETAIL_ASSERT(offsetof(ShaderInfo, flags) == 12, "ShaderInfo.flags");
MIREL_DETAIL_ASSERT(offsetof(ShadeCall, sample) == 8, "ShadeCall.sample");
MIREL_DETAIL_ASSERT(offsetof(ShadeCall, source) == 8 + sizeof(void *),
                    "ShadeCall.source");
MIREL_DETAIL_ASSERT(sizeof(void *) != 4 || offsetof(ShadeCall, source) == 12,
                    "ShadeCall.source with 4-byte pointers");
MIREL_DETAIL_ASSERT(offsetof(ShadeSample, color) == 280, "ShadeSample.color");
MIREL_DETAIL_ASSERT(offsetof(ShadeSample, alpha) == 292, "ShadeSample.alpha");
MIREL_DETAIL_ASSERT(offsetof(ShadeSample, filteredColor) == 296,
                    "ShadeSample.filteredColor");
MIREL_DETAIL_ASSERT(sizeof(ShadeSample) == 308,
                    "ShadeSample ends where the host's bytes resume");
MIREL_DETAIL_ASSERT(offsetof(ShadeSource, color) == 12, "ShadeSource.color");
MIREL_DETAIL_ASSERT(offsetof(ShadeSource, alpha) == 120, "ShadeSource.alpha");
MIREL_DETAIL_ASSERT(sizeof(ShadeSource) == 124, "ShadeSource.alpha is last");

#undef MIREL_DETAIL_ASSERT
#undef MIREL_DETAIL_CONCAT
#undef MIREL_DETAIL_CONCAT2

#endif /* MIREL_HOST_RECORDS_H */
