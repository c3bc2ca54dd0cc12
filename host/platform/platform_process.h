// The platform's process calls, behind one interface: child processes that
// can be watched without blocking and that die with their parent, a time
// limit a process sets on itself, and the command line as UTF-8.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace mirel::host {

struct ChildResult {
  enum Kind { kExited, kCrashed, kTimedOut, kNotStarted } kind = kNotStarted;
  int exit_code = 0;  // for kExited
  std::string why;    // for kCrashed ("signal 11 (Segmentation fault)",
                      // "exception 0xc0000005") and kNotStarted
};

struct ChildOptions {
  // The child's stdout and stderr both go to this file (created afresh);
  // empty: they are ours.
  std::string output_file;
  // If set, stderr goes here instead.
  std::string error_file;
  // The child is killed when this process ends, however it ends (a crash, a
  // kill, an exit with the child still running).
  bool die_with_parent = false;
};

// A running child process. Destroying one that still runs kills it.
class ChildProcess {
 public:
  // Starts `program` with `args` (argv[1..]). Null on failure, with why.
  static std::unique_ptr<ChildProcess> Start(
      const std::string &program, const std::vector<std::string> &args,
      const ChildOptions &options, std::string *error);
  ~ChildProcess();
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  // True once the child has ended; result() then says how. Never blocks.
  bool Ended();
  // Kills the child if it still runs and waits for it; its result is then
  // kTimedOut.
  void KillAsTimedOut();
  const ChildResult &result() const { return result_; }

  struct Handle;

 private:
  explicit ChildProcess(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
  ChildResult result_;
  bool ended_ = false;
  friend void WaitForAnyChild(const std::vector<ChildProcess *> &, int);
};

// Blocks until one of `children` ends or `timeout_ms` passes.
void WaitForAnyChild(const std::vector<ChildProcess *> &children,
                     int timeout_ms);

// Runs `program` with `args` and waits at most `timeout_ms`, killing it if
// it is still running then. Its stdout and stderr go to `output_file` if one
// is named (stderr to `error_file` if that is named too), else where ours
// go.
ChildResult RunChild(const std::string &program,
                     const std::vector<std::string> &args, int timeout_ms,
                     const std::string &output_file = {},
                     const std::string &error_file = {});

// Ends this process after `milliseconds` of wall time, whatever it is doing
// then; its parent sees a child that timed out (kTimedOut). Call once.
void LimitOwnRunTime(int milliseconds);

// The bytes written so far to the files behind stdout and stderr (once if
// both are the same file), after flushing the C runtime's buffers; -1 when
// either is not a regular file, as when it is a terminal or a pipe.
long long StdOutputBytes();

// While it lives, stdout and stderr (the C runtime's and, on Windows, the
// system's standard handles too) go into `file`, created afresh.
class StdOutputRedirect {
 public:
  explicit StdOutputRedirect(const std::string &file);
  ~StdOutputRedirect();
  StdOutputRedirect(const StdOutputRedirect &) = delete;
  StdOutputRedirect &operator=(const StdOutputRedirect &) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  int saved_[2] = {-1, -1};
  [[maybe_unused]] void *saved_handles_[2] = {nullptr, nullptr};  // Windows
};

// While it lives, what is written to stdout goes to stderr instead, and
// report() is the real stdout: so a report there stays clean whatever
// else in the process prints.
class StdoutToStderr {
 public:
  StdoutToStderr();
  ~StdoutToStderr();
  StdoutToStderr(const StdoutToStderr &) = delete;
  StdoutToStderr &operator=(const StdoutToStderr &) = delete;
  // The real stdout; stdout itself if it could not be set aside.
  std::FILE *report() const { return report_ != nullptr ? report_ : stdout; }

 private:
  std::FILE *report_ = nullptr;
  [[maybe_unused]] void *saved_handle_ = nullptr;  // Windows
};

// This process's arguments after the program name, as UTF-8 (on Windows,
// from the wide command line, since argv is in the ANSI code page).
std::vector<std::string> Utf8Arguments(int argc, char **argv);

// The number of processors this process may run on (at least 1).
unsigned ProcessorCount();

// The processor time all of this process's threads have used so far, in
// seconds; negative when the system does not tell.
double ProcessorSeconds();

}  // namespace mirel::host
