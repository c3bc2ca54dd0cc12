// What the text of an option's value means, read strictly: a value that is
// not exactly one of these is refused rather than guessed at.
#pragma once

#include <cstdint>
#include <string>

namespace mirel::cli {

// "R,G,B": three floats, nothing else.
bool ParseFilter(const std::string &text, float out[3]);
// One float (decimal, hex float, inf or nan), nothing else. A number too
// large for a float is refused rather than made infinite, and a nonzero one
// too small for it refused rather than made 0; subnormals are taken.
bool ParseFloat(const std::string &text, float *out);
// A whole number in [min, max], in decimal digits only: no sign, no
// spaces, no 0x. A leading zero changes nothing ("010" is ten), and a
// number too large for 64 bits is refused, never wrapped.
bool ParseWholeNumber(const std::string &text, uint64_t min, uint64_t max,
                      uint64_t *out);

}  // namespace mirel::cli
