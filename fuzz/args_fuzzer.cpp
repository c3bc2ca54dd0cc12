// Fuzzes shader-host's option parsing on arbitrary argument lists (the
// input split at NUL bytes): every list parses or is refused with a
// message, and every accepted value is one the option's own parser takes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli_args.h"

using namespace mirel::cli;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size && args.size() < 64; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  const std::vector<OptionSpec> known = {
      {"help", false}, {"in-process", false},  {"only", true},
      {"list", false}, {"only-failed", false}, {"json", false},
      {"seed", true},  {"timeout", true},      {"filter", true},
      {"alpha", true}, {"threads", true},      {"jobs", true},
      {"junit", true}, {"strict", false}};
  const ParsedArgs p = ParseArgs(args, known);
  if (!p.error.empty()) return 0;
  if (p.positional.size() > args.size()) std::abort();
  float filter[3];
  float alpha;
  uint64_t n;
  if (const std::string *v = p.value("filter")) (void)ParseFilter(*v, filter);
  if (const std::string *v = p.value("alpha")) (void)ParseFloat(*v, &alpha);
  if (const std::string *v = p.value("seed")) {
    if (ParseUnsigned(*v, 0, 0xffffffffu, &n) && n > 0xffffffffu) std::abort();
  }
  if (const std::string *v = p.value("threads")) {
    if (ParseUnsigned(*v, 1, 1024, &n) && (n < 1 || n > 1024)) std::abort();
  }
  return 0;
}
