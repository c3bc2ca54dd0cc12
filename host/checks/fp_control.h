// Reads and writes the x86 floating-point control registers: the x87
// control word (precision and rounding) and the SSE MXCSR. A host uses them
// to see that a module leaves them as it found them, and to run a module
// under the settings graphics libraries commonly leave behind.
#pragma once

#include <cstdint>

namespace mirel::host {

#if (defined(__i386__) || defined(__x86_64__)) && \
    (defined(__GNUC__) || defined(__clang__))
inline constexpr bool kHaveX86FpControl = true;

inline uint16_t ReadX87ControlWord() {
  uint16_t cw = 0;
  __asm__ __volatile__("fnstcw %0" : "=m"(cw));
  return cw;
}

inline void WriteX87ControlWord(uint16_t cw) {
  __asm__ __volatile__("fldcw %0" : : "m"(cw));
}

inline uint32_t ReadMxcsr() {
  uint32_t csr = 0;
  __asm__ __volatile__("stmxcsr %0" : "=m"(csr));
  return csr;
}

inline void WriteMxcsr(uint32_t csr) {
  __asm__ __volatile__("ldmxcsr %0" : : "m"(csr));
}

inline uint16_t ReadX87StatusWord() {
  uint16_t sw = 0;
  __asm__ __volatile__("fnstsw %0" : "=m"(sw));
  return sw;
}

// Sets the x87 status word's sticky exception flags (bits 0-5) to `flags`
// through the environment, as no arithmetic would dare: with every
// exception masked, as a host runs, setting them traps nothing.
inline void SetX87ExceptionFlags(uint16_t flags) {
  // The 28-byte protected-mode environment: control word, status word, ...
  uint16_t env[14];
  __asm__ __volatile__("fnstenv %0" : "=m"(env));
  env[2] = static_cast<uint16_t>((env[2] & ~0x3f) | (flags & 0x3f));
  __asm__ __volatile__("fldenv %0" : : "m"(env));
}
#else
inline constexpr bool kHaveX86FpControl = false;
inline uint16_t ReadX87ControlWord() { return 0; }
inline void WriteX87ControlWord(uint16_t) {}
inline uint32_t ReadMxcsr() { return 0; }
inline void WriteMxcsr(uint32_t) {}
inline uint16_t ReadX87StatusWord() { return 0; }
inline void SetX87ExceptionFlags(uint16_t) {}
#endif

// x87 precision control, bits 8-9 of the control word.
inline constexpr uint16_t kX87PrecisionMask = 0x0300;
inline constexpr uint16_t kX87Precision24 = 0x0000;
inline constexpr uint16_t kX87Precision53 = 0x0200;
inline constexpr uint16_t kX87Precision64 = 0x0300;

// MXCSR bits 0-5 are sticky exception flags that any arithmetic may set;
// the rest is control state. The x87 status word keeps the same six flags
// in the same bits.
inline constexpr uint32_t kMxcsrExceptionFlags = 0x3f;
inline constexpr uint16_t kX87ExceptionFlags = 0x3f;

// Sets the x87 precision control, keeping the other control bits.
inline void SetX87Precision(uint16_t precision) {
  WriteX87ControlWord(static_cast<uint16_t>(
      (ReadX87ControlWord() & ~kX87PrecisionMask) | precision));
}

// Restores both control registers on scope exit.
class FpControlGuard {
 public:
  FpControlGuard() : cw_(ReadX87ControlWord()), csr_(ReadMxcsr()) {}
  ~FpControlGuard() {
    WriteX87ControlWord(cw_);
    WriteMxcsr(csr_);
  }
  FpControlGuard(const FpControlGuard &) = delete;
  FpControlGuard &operator=(const FpControlGuard &) = delete;

 private:
  uint16_t cw_;
  uint32_t csr_;
};

}  // namespace mirel::host
