// Fuzzes shader-host's command line, its real definitions, on arbitrary
// argument lists (the input split at NUL bytes): every list is read as a
// command to run, a text to print, or refused with a message and the
// usage, never a crash; and what a command is given is within its
// options' bounds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "command_line.h"

using namespace mirel::cli;

namespace {

void Require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> args;
  if (size > 0) args.emplace_back();
  for (size_t i = 0; i < size && args.size() < 64; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  const Invocation run = ReadCommandLine(args);
  const bool refused = !run.error.empty();
  const bool printed = !run.output.empty();
  const bool runs = run.command != Command::kNone;
  Require(refused + printed + runs == 1);
  if (refused) {
    Require(run.error.compare(0, 13, "shader-host: ") == 0);
    Require(run.error.find("\nusage: shader-host") != std::string::npos);
    Require(run.error.back() == '\n');
  }
  if (printed) {
    Require(run.output.compare(0, 19, "usage: shader-host ") == 0 ||
            run.output.compare(0, 12, "shader-host ") == 0);
  }
  const CheckArgs &c = run.check;
  Require(c.jobs <= 64);
  Require(c.timeout_seconds >= 1 && c.timeout_seconds <= 3600);
  Require(run.shade.threads <= 1024);
  const BenchArgs &b = run.bench;
  Require(b.threads <= 1024);
  Require(b.seconds >= 0.1 && b.seconds <= 3600);
  Require(b.repeats >= 1 && b.repeats <= 1000);
  Require(b.timeout_seconds >= 1 && b.timeout_seconds <= 3600);
  return 0;
}
