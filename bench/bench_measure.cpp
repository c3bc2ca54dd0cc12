// Runs a command and records how long it took and the most memory it held:
//   bench_measure RESULT-FILE COMMAND [ARG...]
// RESULT-FILE gets one line, "SECONDS PEAK-KIB": wall time from just before
// the fork to the reaping, and the peak resident set of the command and of
// every process it waited for (wait4's ru_maxrss; for a script, the
// largest of the programs it ran). The command's output passes through; the
// exit status is the command's, or 128 + the signal that ended it.
// Written for scripts/bench-shade.sh: /usr/bin/time is not on every
// machine, and bash alone cannot read a child's peak memory.
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
  if (argc < 3) {
    (void)std::fprintf(stderr,
                       "usage: bench_measure RESULT-FILE COMMAND [ARG...]\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child < 0) {
    (void)std::fprintf(stderr, "bench_measure: fork: %s\n",
                       std::strerror(errno));
    return 1;
  }
  if (child == 0) {
    execvp(argv[2], argv + 2);
    (void)std::fprintf(stderr, "bench_measure: %s: %s\n", argv[2],
                       std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  pid_t reaped = 0;
  do {
    reaped = wait4(child, &status, 0, &usage);
  } while (reaped < 0 && errno == EINTR);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  if (reaped < 0) {
    (void)std::fprintf(stderr, "bench_measure: wait4: %s\n",
                       std::strerror(errno));
    return 1;
  }
  std::FILE *out = std::fopen(argv[1], "w");
  if (out == nullptr ||
      std::fprintf(out, "%.6f %ld\n", seconds, usage.ru_maxrss) < 0 ||
      std::fclose(out) != 0) {
    (void)std::fprintf(stderr, "bench_measure: cannot write %s\n", argv[1]);
    return 1;
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
