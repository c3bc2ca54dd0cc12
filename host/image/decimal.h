// The numbers of image headers, decimal only: no hex, octal, "inf" or
// "nan" that the C library's parsers would also take, and no locale.
#pragma once

#include <charconv>
#include <cstddef>
#include <string_view>

namespace mirel::host {

// Digits only, no sign; false past `limit`.
inline bool ParseWholeDecimal(std::string_view s, size_t limit, size_t *out) {
  if (s.empty()) return false;
  size_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    const size_t d = static_cast<size_t>(c - '0');
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

// [+-]digits[.digits][(e|E)[+-]digits], at least one digit before the
// exponent; the result finite.
inline bool ParseDecimalFloat(std::string_view s, double *out) {
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  if (i != s.size()) return false;
  // from_chars takes no leading '+'.
  const std::string_view body = s[0] == '+' ? s.substr(1) : s;
  double v = 0;
  const auto r = std::from_chars(body.data(), body.data() + body.size(), v,
                                 std::chars_format::general);
  if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return false;
  *out = v;
  return true;
}

}  // namespace mirel::host
