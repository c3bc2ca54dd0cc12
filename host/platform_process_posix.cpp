/*
 * Runs a child with posix_spawn and polls it until it ends or its time is up, then sorts the wait
 * status into exited, crashed or timed out. A child that could not be started keeps the default
 * kNotStarted, with the system's words in why. The file also turns off core dumps and renames
 * files into place.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform_process.h"

extern char **environ;

namespace mirel::host {

ChildResult RunChild(const std::string &program,
                     const std::vector<std::string> &args, int timeout_ms,
                     const std::string &output_file) {
  ChildResult result;
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(program.c_str()));
  for (const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!output_file.empty()) {
    // The order matters: descriptor 1 is opened on the file first, then copied to 2, so both
    // streams share one file position.
    posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  pid_t pid = 0;
  const int err = posix_spawn(&pid, program.c_str(), &actions, nullptr,
                              argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    result.why = std::strerror(err);
    return result;
  }
  // Poll rather than block: the limit must hold even if the child hangs.
  int status = 0;
  // Counts the 2 ms sleeps, not clock time: with timeout_ms 5 the child is checked at 0, 2, 4 and
  // 6, and killed at 6.
  for (int waited = 0;; waited += 2) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      result.why = std::strerror(errno);
      return result;
    }
    if (waited >= timeout_ms) {
      kill(pid, SIGKILL);
      // Collects the killed child, which would otherwise remain as a zombie.
      waitpid(pid, &status, 0);
      result.kind = ChildResult::kTimedOut;
      return result;
    }
    const timespec two_ms = {0, 2000000L};
    nanosleep(&two_ms, nullptr);
  }
  if (WIFSIGNALED(status)) {
    result.kind = ChildResult::kCrashed;
    const int sig = WTERMSIG(status);
    result.why = "signal " + std::to_string(sig) + " (" + strsignal(sig) + ")";
  } else {
    result.kind = ChildResult::kExited;
    result.exit_code = WEXITSTATUS(status);
  }
  return result;
}

void DieQuietlyOnCrash() {
  const rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
}

std::string RenameOver(const std::string &from, const std::string &to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return std::strerror(errno);
  return {};
}

}  // namespace mirel::host
