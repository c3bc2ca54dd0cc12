// Command-line parsing for shader-host: options and their values, checked
// strictly, so a malformed value is a usage error rather than a guess.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace mirel::cli {

struct OptionSpec {
  const char *name;  // without the leading "--"
  bool takes_value;
};

struct ParsedArgs {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  std::string error;  // empty when the arguments parsed

  bool has(const std::string &flag) const { return flags.count(flag) != 0; }
  const std::string *value(const std::string &name) const {
    const auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
  }
};

// Accepts "--name value", "--name=value" and flags; "--" ends the options.
// An unknown option, a missing value, or a value given to a flag is an
// error. "-h" is "--help".
ParsedArgs ParseArgs(const std::vector<std::string> &args,
                     const std::vector<OptionSpec> &known);

// "R,G,B": three floats, nothing else.
bool ParseFilter(const std::string &text, float out[3]);
// One float (decimal, hex float, inf or nan), nothing else.
bool ParseFloat(const std::string &text, float *out);
// A whole number in [min, max], decimal or 0x-hex.
bool ParseUnsigned(const std::string &text, uint64_t min, uint64_t max,
                   uint64_t *out);

}  // namespace mirel::cli
