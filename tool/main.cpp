// shader-host: the reference host. Loads any shader module, checks it
// against the host's contract, and shades images with it.
#include <cstdio>
#include <string>

#include "bench_child.h"
#include "check_child.h"
#include "command_line.h"
#include "commands.h"
#include "platform_process.h"

namespace mirel::cli {

void ReportError(const std::string &message) {
  (void)std::fprintf(stderr, "shader-host: %s\n", message.c_str());
}

int UsageError(const std::string &command, const std::string &message) {
  (void)std::fprintf(stderr, "shader-host: %s\n%s\n", message.c_str(),
                     Usage(command).c_str());
  return kExitBadInput;
}

}  // namespace mirel::cli

int main(int argc, char **argv) {
  using namespace mirel::cli;
  const Args args = mirel::host::Utf8Arguments(argc, argv);
  // The check and bench commands' children speak protocols of their own,
  // written and read by check_child.cpp and bench_child.cpp, beside the
  // user's command line.
  if (!args.empty() && args[0] == kCheckChildCommand) {
    return RunCheckChild(Args(args.begin() + 1, args.end()));
  }
  if (!args.empty() && args[0] == kBenchChildCommand) {
    return RunBenchChild(Args(args.begin() + 1, args.end()));
  }
  const Invocation run = ReadCommandLine(args);
  switch (run.command) {
    case Command::kInfo: return RunInfo(run.info);
    case Command::kCheck: return RunCheck(run.check);
    case Command::kShade: return RunShade(run.shade);
    case Command::kDemo: return RunDemo(run.demo);
    case Command::kBench: return RunBench(run.bench);
    case Command::kRecord: return RunRecord(run.record);
    case Command::kCompare: return RunCompare(run.compare);
    case Command::kNone: break;
  }
  if (!run.error.empty()) {
    (void)std::fputs(run.error.c_str(), stderr);
    return kExitBadInput;
  }
  (void)std::fputs(run.output.c_str(), stdout);
  return kExitOk;
}
