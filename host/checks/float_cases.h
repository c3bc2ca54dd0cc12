// Reference arithmetic for checking a module's products, and the operands
// to check it on.
//
// The oracle: the product of two floats is exact in double (24 + 24
// significand bits fit in 53, and double's exponent range covers every
// float product, subnormal ones included), so converting that exact product
// to float rounds once, correctly, in the rounding mode in force. Build the
// code that calls it with -frounding-math so the conversion is made at run
// time in that mode.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace mirel::host {

inline uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

inline float FromBits(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

inline bool IsNanBits(uint32_t u) {
  return (u & 0x7f800000u) == 0x7f800000u && (u & 0x007fffffu) != 0;
}

inline bool IsQuietNanBits(uint32_t u) {
  return IsNanBits(u) && (u & 0x00400000u) != 0;
}

// The correctly rounded float product of a and b in the current mode.
inline float OracleProduct(float a, float b) {
  // volatile: the exact product must exist as a double in memory, and the
  // conversion must happen here at run time, not be folded or fused.
  volatile double exact = static_cast<double>(a) * static_cast<double>(b);
  return static_cast<float>(exact);
}

// Whether a module's product matches the oracle's: bit for bit, except that
// any quiet NaN stands for any NaN result (IEEE leaves the payload open).
inline bool ProductMatches(uint32_t got, uint32_t expected) {
  if (IsNanBits(expected)) return IsQuietNanBits(got);
  return got == expected;
}

// Operand pairs for the multiply: every exponent class (zero and subnormal,
// the smallest normals, around one, the largest, infinity and NaN) crossed
// with significand patterns, both signs; then `random_pairs` pairs of
// uniformly random bit patterns and `random_pairs` pairs whose product lands
// near or inside the subnormal range, where double rounding bites.
std::vector<std::pair<uint32_t, uint32_t>> MultiplyOperands(
    uint32_t seed, size_t random_pairs);

}  // namespace mirel::host
