/*
 * Builds operand pairs as raw bit patterns in three groups: a fixed cross of chosen classes,
 * random pairs, and pairs aimed at tiny products. The fixed group is the same for every seed, and
 * one generator feeds the other two in turn.
 */
#include "float_cases.h"

#include <random>

namespace mirel::host {

std::vector<std::pair<uint32_t, uint32_t>> MultiplyOperands(
    uint32_t seed, size_t random_pairs) {
  static const uint32_t kExponents[] = {0,   1,   2,   63,  100, 126, 127,
                                        128, 150, 190, 253, 254, 255};
  static const uint32_t kSignificands[] = {0x000000, 0x000001, 0x7fffff,
                                           0x7ffffe, 0x400000, 0x400001,
                                           0x2aaaab, 0x555555};
  std::vector<uint32_t> classes;
  for (uint32_t e : kExponents) {
    for (uint32_t m : kSignificands) {
      // 13 exponents, 8 significands and 2 signs give 208 patterns, so the cross below holds 208 *
      // 208 = 43264 pairs.
      classes.push_back((e << 23) | m);
      classes.push_back(0x80000000u | (e << 23) | m);
    }
  }

  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  pairs.reserve(classes.size() * classes.size() + 2 * random_pairs);
  for (uint32_t a : classes) {
    for (uint32_t b : classes) pairs.emplace_back(a, b);
  }

  std::mt19937 rng(seed);
  for (size_t i = 0; i < random_pairs; ++i) {
    pairs.emplace_back(static_cast<uint32_t>(rng()),
                       static_cast<uint32_t>(rng()));
  }
  // Biased exponents ea + eb - 127 between about -26 and 1 give products
  // from below the smallest subnormal up past the smallest normal.
  std::uniform_int_distribution<uint32_t> ea(1, 126);
  std::uniform_int_distribution<int> shift(-26, 1);
  for (size_t i = 0; i < random_pairs; ++i) {
    const uint32_t a_exp = ea(rng);
    // Solved so that the product's exponent lands on the shift: a_exp 100 and shift -20 give 7,
    // and 100 + 7 - 127 = -20.
    const int b_exp = 127 - static_cast<int>(a_exp) + shift(rng);
    // A large a_exp can push this below 1 (126 with -26 gives -25); such a pair is dropped, so
    // this group may hold fewer than random_pairs.
    if (b_exp < 1 || b_exp > 254) continue;
    const uint32_t sign = static_cast<uint32_t>(rng()) & 0x80000000u;
    const uint32_t a =
        (a_exp << 23) | (static_cast<uint32_t>(rng()) & 0x7fffff);
    const uint32_t b = sign | (static_cast<uint32_t>(b_exp) << 23) |
                       (static_cast<uint32_t>(rng()) & 0x7fffff);
    pairs.emplace_back(a, b);
  }
  return pairs;
}

}  // namespace mirel::host
