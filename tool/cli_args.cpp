/*
 * Sorts a command line into positionals, flags and option values against a table of known options,
 * and turns option text into numbers. ParseArgs stops at the first error and leaves what it had
 * parsed until then, so callers must look at `error` first. The number parsers accept a text only
 * if the conversion uses it up to its last character.
 */
#include "cli_args.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace mirel::cli {

ParsedArgs ParseArgs(const std::vector<std::string> &args,
                     const std::vector<OptionSpec> &known) {
  ParsedArgs out;
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &arg = args[i];
    // A lone "-" is positional. A negative number is not: "-1" is an unknown option unless "--"
    // came before it.
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      out.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    std::string name, value;
    bool has_value = false;
    if (arg == "-h") {
      name = "help";
    } else if (arg.compare(0, 2, "--") == 0) {
      const size_t eq = arg.find('=');
      name =
          arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
        has_value = true;
      }
    } else {
      out.error = "unknown option " + arg;
      return out;
    }
    const OptionSpec *found = nullptr;
    for (const OptionSpec &s : known) {
      if (name == s.name) found = &s;
    }
    if (found == nullptr) {
      out.error = "unknown option --" + name;
      return out;
    }
    if (!found->takes_value) {
      if (has_value) {
        out.error = "--" + name + " takes no value";
        return out;
      }
      out.flags.insert(name);
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        out.error = "--" + name + " needs a value";
        return out;
      }
      // Taken as it stands, even if it begins with a dash. A repeated option keeps its last value.
      value = args[++i];
    }
    out.values[name] = value;
  }
  return out;
}

bool ParseFloat(const std::string &text, float *out) {
  // strtof would skip leading whitespace by itself, so it is refused here.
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
  *out = v;
  return true;
}

bool ParseFilter(const std::string &text, float out[3]) {
  size_t start = 0;
  for (int k = 0; k < 3; ++k) {
    const size_t comma = text.find(',', start);
    const bool last = k == 2;
    // The first two parts must end at a comma and the third must not: "1,2" fails at k = 1, and
    // "1,2,3,4" at k = 2.
    if (last != (comma == std::string::npos)) return false;
    const std::string part =
        text.substr(start, last ? std::string::npos : comma - start);
    if (!ParseFloat(part, &out[k])) return false;
    start = comma + 1;
  }
  return true;
}

bool ParseUnsigned(const std::string &text, uint64_t min, uint64_t max,
                   uint64_t *out) {
  // Requiring a digit first also keeps out signs: strtoull would accept "-1" and wrap it to a huge
  // value.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) {
    return false;
  }
  char *end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (end != text.c_str() + text.size() || errno == ERANGE || v < min ||
      v > max) {
    return false;
  }
  *out = v;
  return true;
}

}  // namespace mirel::cli
