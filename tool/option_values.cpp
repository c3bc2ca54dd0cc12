#include "option_values.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace mirel::cli {
namespace {

bool HasNonzeroDigit(const std::string &text) {
  size_t at = text.find_first_not_of("+-");
  const bool hex =
      text.compare(at, 2, "0x") == 0 || text.compare(at, 2, "0X") == 0;
  if (hex) at += 2;
  for (; at < text.size(); ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (hex ? (c == 'p' || c == 'P') : (c == 'e' || c == 'E')) break;
    if (hex ? std::isxdigit(c) != 0 && c != '0' : c >= '1' && c <= '9') {
      return true;
    }
  }
  return false;
}

}  // namespace

bool ParseFloat(const std::string &text, float *out) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) {
    return false;
  }
  char *end = nullptr;
  errno = 0;
  const float v = std::strtof(text.c_str(), &end);
  // A decimal too large for a float is refused rather than silently made
  // infinite; "inf" itself, and subnormal values, are accepted.
  if (end != text.c_str() + text.size()) return false;
  if (errno == ERANGE && std::isinf(v)) return false;
  // Nor is one too small made 0: a nonzero digit before the exponent is a
  // value the user meant to be nonzero.
  if (v == 0.0f && HasNonzeroDigit(text)) return false;
  *out = v;
  return true;
}

bool ParseFilter(const std::string &text, float out[3]) {
  size_t start = 0;
  for (int k = 0; k < 3; ++k) {
    const size_t comma = text.find(',', start);
    const bool last = k == 2;
    if (last != (comma == std::string::npos)) return false;
    const std::string part =
        text.substr(start, last ? std::string::npos : comma - start);
    if (!ParseFloat(part, &out[k])) return false;
    start = comma + 1;
  }
  return true;
}

bool ParseWholeNumber(const std::string &text, uint64_t min, uint64_t max,
                      uint64_t *out) {
  if (text.empty()) return false;
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  if (v < min || v > max) return false;
  *out = v;
  return true;
}

}  // namespace mirel::cli
