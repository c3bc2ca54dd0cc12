// What the process layer builds from its platform parts.
#include "platform_process.h"

#include <chrono>

namespace mirel::host {

// Starts the child, then alternates between asking Ended() and sleeping in WaitForAnyChild until
// it ends or the deadline passes. A failed start comes back as a result whose kind stays at its
// default, kNotStarted, with the reason in why.
ChildResult RunChild(const std::string &program,
                     const std::vector<std::string> &args, int timeout_ms,
                     const std::string &output_file,
                     const std::string &error_file) {
  ChildOptions options;
  options.output_file = output_file;
  options.error_file = error_file;
  options.die_with_parent = true;
  std::string error;
  std::unique_ptr<ChildProcess> child =
      ChildProcess::Start(program, args, options, &error);
  if (child == nullptr) {
    ChildResult result;
    result.why = error;
    return result;
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!child->Ended()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    // Counted in whole milliseconds, so 0.6 ms left becomes 0 and the child is killed.
    if (left <= 0) {
      child->KillAsTimedOut();
      break;
    }
    WaitForAnyChild({child.get()}, static_cast<int>(left));
  }
  return child->result();
}

}  // namespace mirel::host
