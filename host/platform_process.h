// The platform's process and file-replacing calls, behind one interface.
#pragma once

#include <string>
#include <vector>

namespace mirel::host {

struct ChildResult {
  enum Kind { kExited, kCrashed, kTimedOut, kNotStarted } kind = kNotStarted;
  int exit_code = 0;  // for kExited
  std::string why;    // for kCrashed ("signal 11 (Segmentation fault)",
                      // "exception 0xc0000005") and kNotStarted
};

// Runs `program` with `args` (argv[1..]) and waits at most `timeout_ms`,
// killing it if it is still running then. Its stdout and stderr go to
// `output_file` if one is named, else where ours go.
ChildResult RunChild(const std::string &program,
                     const std::vector<std::string> &args, int timeout_ms,
                     const std::string &output_file = {});

// In a child that runs untrusted module code: a crash ends the process at
// once with no dialog, debugger or core dump, so the parent sees it quickly.
void DieQuietlyOnCrash();

// Renames `from` over `to`, replacing it if it exists. Returns an error
// message, empty on success.
std::string RenameOver(const std::string &from, const std::string &to);

}  // namespace mirel::host
