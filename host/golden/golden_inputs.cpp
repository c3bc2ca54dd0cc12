// The record's inputs and settings. The generator uses only the raw output
// of std::mt19937, which the C++ standard fixes, never a distribution
// (whose results each standard library chooses), so every host makes the
// same inputs from a seed.
#include <random>

#include "golden_record.h"

namespace mirel::host {
namespace {

// One of each IEEE class and the edges between them; each is taken with
// both signs.
constexpr uint32_t kMagnitudes[] = {
    0x00000000,  // zero
    0x00000001,  // the smallest subnormal
    0x00400000,  // a subnormal in the middle
    0x007fffff,  // the largest subnormal
    0x00800000,  // the smallest normal
    0x20000000,  // 2^-63: a product with it may land below the normals
    0x3eaaaaab,  // 1/3, inexact in any product
    0x3f7fffff,  // just below 1
    0x3f800000,  // 1
    0x3f800001,  // just above 1
    0x40400000,  // 3
    0x5f000000,  // 2^63: a product with it may overflow
    0x7f7fffff,  // the largest finite
    0x7f800000,  // infinity
    0x7fc00000,  // the quiet NaN with no payload
    0x7fc00001,  // a quiet NaN with a payload
    0x7fffffff,  // the quiet NaN with every payload bit
    0x7f800001,  // the signalling NaN with the least payload
    0x7fa5a5a5,  // a signalling NaN with a payload
};
constexpr size_t kSpecials = 2 * std::size(kMagnitudes);

uint32_t Special(size_t i) {
  return kMagnitudes[i / 2] | (i % 2 == 0 ? 0u : 0x80000000u);
}

// Filters of one value in every channel: the shortcuts a module may take.
constexpr uint32_t kWholeFilters[] = {0x3f800000, 0xbf800000, 0x00000000,
                                      0x80000000};

constexpr uint32_t kFlagsWords[] = {0x00000000, 0x00000001, 0xfffffffe,
                                    0xffffffff, 0x80000000, 0x7fffffff,
                                    0x55555555, 0xaaaaaaaa};

constexpr size_t kRandomPairs = 192;
constexpr size_t kSubnormalPairs = 288;
constexpr size_t kOverflowPairs = 96;
constexpr size_t kRandomFlags = 8;

// A number in [lo, hi], from the generator's raw output. The slight bias
// of the remainder does not matter here; that it is the same everywhere
// does.
uint32_t Between(std::mt19937 &rng, uint32_t lo, uint32_t hi) {
  return lo + static_cast<uint32_t>(rng()) % (hi - lo + 1);
}

// An operand pair whose exact product has a biased exponent from
// `product_exponent` + `spread_lo` to + `spread_hi`, with random
// significands and sign.
std::pair<uint32_t, uint32_t> PairNear(std::mt19937 &rng, int product_exponent,
                                       int spread_lo, int spread_hi) {
  for (;;) {
    const int a_exp = static_cast<int>(Between(rng, 1, 254));
    const int spread =
        static_cast<int>(
            Between(rng, 0, static_cast<uint32_t>(spread_hi - spread_lo))) +
        spread_lo;
    const int b_exp = product_exponent + spread + 127 - a_exp;
    const uint32_t a_bits = static_cast<uint32_t>(rng());
    const uint32_t b_bits = static_cast<uint32_t>(rng());
    if (b_exp < 1 || b_exp > 254) continue;
    const uint32_t a =
        (static_cast<uint32_t>(a_exp) << 23) | (a_bits & 0x7fffff);
    const uint32_t b = (b_bits & 0x80000000u) |
                       (static_cast<uint32_t>(b_exp) << 23) |
                       (b_bits & 0x7fffff);
    return {a, b};
  }
}

}  // namespace

GoldenInputs MakeGoldenInputs(uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  for (size_t a = 0; a < kSpecials; ++a) {
    for (size_t b = 0; b < kSpecials; ++b) {
      pairs.emplace_back(Special(a), Special(b));
    }
  }
  for (size_t i = 0; i < kRandomPairs; ++i) {
    const uint32_t a = static_cast<uint32_t>(rng());
    pairs.emplace_back(a, static_cast<uint32_t>(rng()));
  }
  // Products from below the smallest subnormal to past the smallest
  // normal, where a flush to zero or a second rounding shows.
  for (size_t i = 0; i < kSubnormalPairs; ++i) {
    pairs.push_back(PairNear(rng, 0, -26, 1));
  }
  // Products about the largest finite float.
  for (size_t i = 0; i < kOverflowPairs; ++i) {
    pairs.push_back(PairNear(rng, 254, -1, 1));
  }

  GoldenInputs in;
  in.seed = seed;
  // Three products a call; the alphas run through every special, then
  // random words.
  auto next_alpha = [&in, &rng]() {
    const size_t i = in.shade.size();
    return i < kSpecials ? Special(i) : static_cast<uint32_t>(rng());
  };
  for (size_t i = 0; i < pairs.size(); i += 3) {
    ShadeCase c{};
    for (size_t k = 0; k < 3; ++k) {
      const auto &p = pairs[(i + k) % pairs.size()];
      c.color[k] = p.first;
      c.filter[k] = p.second;
    }
    c.alpha = next_alpha();
    in.shade.push_back(c);
  }
  for (uint32_t filter : kWholeFilters) {
    for (size_t i = 0; i < kSpecials; i += 3) {
      ShadeCase c{};
      for (size_t k = 0; k < 3; ++k) {
        c.color[k] = Special((i + k) % kSpecials);
        c.filter[k] = filter;
      }
      c.alpha = next_alpha();
      in.shade.push_back(c);
    }
  }
  for (uint32_t flags : kFlagsWords) in.info_flags.push_back(flags);
  for (size_t i = 0; i < kRandomFlags; ++i) {
    in.info_flags.push_back(static_cast<uint32_t>(rng()));
  }
  return in;
}

const std::vector<FpSetting> &AllFpSettings() {
  static const std::vector<FpSetting> all = {0,
                                             1,
                                             2,
                                             3,
                                             kX87Precision24Bit | 0,
                                             kX87Precision24Bit | 1,
                                             kX87Precision24Bit | 2,
                                             kX87Precision24Bit | 3};
  return all;
}

bool IsKnownFpSetting(FpSetting setting) {
  return (setting & ~(kRoundingBits | kX87Precision24Bit)) == 0;
}

size_t FpSettingIndex(FpSetting setting) {
  return (setting & kRoundingBits) +
         ((setting & kX87Precision24Bit) != 0 ? 4 : 0);
}

std::string FpSettingName(FpSetting setting) {
  static const char *const kRounding[] = {"nearest", "downward", "upward",
                                          "toward zero"};
  std::string name = kRounding[setting & kRoundingBits];
  if ((setting & kX87Precision24Bit) != 0) name += " (x87 24-bit)";
  return name;
}

bool FpSettingAppliesHere(FpSetting setting) {
#if defined(__i386__) || defined(_M_IX86)
  (void)setting;
  return true;
#else
  return (setting & kX87Precision24Bit) == 0;
#endif
}

const char *WhereFpSettingApplies(FpSetting setting) {
  return (setting & kX87Precision24Bit) != 0 ? "32-bit x86 only" : "everywhere";
}

std::string ThisTarget() {
#if defined(__x86_64__) || defined(_M_X64)
  std::string target = "x86-64";
#elif defined(__i386__) || defined(_M_IX86)
  std::string target = "32-bit x86";
#elif defined(__aarch64__)
  std::string target = "arm64";
#else
  std::string target = "an unknown machine";
#endif
#if defined(_WIN32)
  return target + " Windows";
#elif defined(__linux__)
  return target + " Linux";
#else
  return target;
#endif
}

}  // namespace mirel::host
