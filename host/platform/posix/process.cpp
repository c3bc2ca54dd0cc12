/*
 * Starts child processes with fork and exec, polls for their end and turns the wait status into a
 * ChildResult. A process can also limit its own run time with SIGALRM, which the parent reads back
 * as a timeout, and can leave a crash note in a file on a fatal signal. The rest moves and
 * measures standard output and error, and reports processors and CPU time.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>
#if defined(__linux__)
#include <sched.h>
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "crash_report.h"
#include "platform_process.h"

namespace mirel::host {

struct ChildProcess::Handle {
  pid_t pid = -1;
};

namespace {

// Expects a status of an ended child, so one not killed by a signal has exited. SIGALRM is told
// apart first, or a timeout would be reported as a crash.
ChildResult FromStatus(int status) {
  ChildResult result;
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    if (sig == SIGALRM) {
      // The child's own time limit (LimitOwnRunTime).
      result.kind = ChildResult::kTimedOut;
      return result;
    }
    result.kind = ChildResult::kCrashed;
    result.why = "signal " + std::to_string(sig) + " (" + strsignal(sig) + ")";
  } else {
    result.kind = ChildResult::kExited;
    result.exit_code = WEXITSTATUS(status);
  }
  return result;
}

}  // namespace

ChildProcess::ChildProcess(std::unique_ptr<Handle> handle)
    : handle_(std::move(handle)) {}

// A child still running is killed and reaped here, so it neither outlives its owner nor stays a
// zombie.
ChildProcess::~ChildProcess() {
  if (!ended_) KillAsTimedOut();
}

std::unique_ptr<ChildProcess> ChildProcess::Start(
    const std::string &program, const std::vector<std::string> &args,
    const ChildOptions &options, std::string *error) {
  // Everything the child needs is made before fork: between fork and exec
  // only async-signal-safe calls are allowed.
  std::vector<char *> argv;
  // These pointers borrow the caller's strings, which stay alive in the child's copy of memory
  // until execv.
  argv.push_back(const_cast<char *>(program.c_str()));
  for (const std::string &a : args) {
    argv.push_back(const_cast<char *>(a.c_str()));
  }
  argv.push_back(nullptr);
  int out_fd = -1, err_fd = -1;
  auto open_output = [error](const std::string &path, int *fd) {
    if (path.empty()) return true;
    *fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (*fd >= 0) return true;
    *error = path + ": " + std::strerror(errno);
    return false;
  };
  auto close_outputs = [&] {
    if (out_fd >= 0) close(out_fd);
    if (err_fd >= 0) close(err_fd);
  };
  if (!open_output(options.output_file, &out_fd) ||
      !open_output(options.error_file, &err_fd)) {
    close_outputs();
    return nullptr;
  }
  // A pipe closed on exec tells the parent whether exec failed, and why.
  int exec_pipe[2];
  if (pipe2(exec_pipe, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    close_outputs();
    return nullptr;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
#if defined(__linux__)
    if (options.die_with_parent) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The parent may have gone before the line above took effect.
      if (getppid() != parent) _exit(127);
    }
#else
    (void)parent;
#endif
    if (out_fd >= 0) {
      // A copy made by dup2 does not carry close-on-exec, so it survives execv while the original
      // closes. Without an error file both streams share one open file and its offset, so neither
      // overwrites the other.
      dup2(out_fd, 1);
      dup2(err_fd >= 0 ? err_fd : out_fd, 2);
    }
    execv(program.c_str(), argv.data());
    // execv returns only on failure. _exit, unlike exit, does not flush the stdio buffers copied
    // from the parent, whose text would otherwise appear twice.
    const int why = errno;
    (void)!write(exec_pipe[1], &why, sizeof why);
    _exit(127);
  }
  // Saved at once, as the closes below may change errno.
  const int fork_error = errno;
  // The parent's own write end must go before the read, which would otherwise never see the end of
  // the pipe after a successful exec.
  close(exec_pipe[1]);
  close_outputs();
  if (pid < 0) {
    close(exec_pipe[0]);
    *error = std::string("fork: ") + std::strerror(fork_error);
    return nullptr;
  }
  int exec_error = 0;
  ssize_t got;
  do {
    got = read(exec_pipe[0], &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  close(exec_pipe[0]);
  // A whole int is the errno of a failed exec. End of file (0 bytes) means the pipe closed without
  // a report: exec succeeded, or the child left earlier, which Ended() will show.
  if (got == sizeof exec_error) {
    // Reaped here, since no ChildProcess will exist to do it.
    waitpid(pid, nullptr, 0);
    *error = program + ": " + std::strerror(exec_error);
    return nullptr;
  }
  auto handle = std::make_unique<Handle>();
  handle->pid = pid;
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(handle)));
}

// Does not block. A child can be reaped only once and its pid may then be reused, so ended_ stops
// further waits and result_ keeps the outcome.
bool ChildProcess::Ended() {
  if (ended_) return true;
  int status = 0;
  pid_t done;
  do {
    done = waitpid(handle_->pid, &status, WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done == 0) return false;
  // A failed wait also counts as an end, or callers polling this child would never finish.
  if (done < 0) {
    result_.kind = ChildResult::kCrashed;
    result_.why = std::string("waitpid: ") + std::strerror(errno);
  } else {
    result_ = FromStatus(status);
  }
  ended_ = true;
  return true;
}

void ChildProcess::KillAsTimedOut() {
  // Polling first lets a child that has just finished keep its real result. Past this line it is
  // unreaped, so the pid still names it.
  if (Ended()) return;
  kill(handle_->pid, SIGKILL);
  while (waitpid(handle_->pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  // Set by hand, since FromStatus would take SIGKILL for a crash.
  result_ = {};
  result_.kind = ChildResult::kTimedOut;
  ended_ = true;
}

// Returns once some child has ended or the time is up, without saying which. A child that ended
// earlier makes it return at once, so leave out those already dealt with. With a timeout of 0 each
// child is still checked before returning, unless one is found ended first.
void WaitForAnyChild(const std::vector<ChildProcess *> &children,
                     int timeout_ms) {
  // Children are few and a check takes milliseconds at least, so looking
  // every millisecond costs nothing and needs no signal handling.
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    for (ChildProcess *c : children) {
      if (c->Ended()) return;
    }
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // From 10.9 s to 12.1 s: 2 * 1000 - 800 = 1200 ms; the negative nanosecond part corrects the
    // whole seconds.
    const long long waited = (now.tv_sec - start.tv_sec) * 1000LL +
                             (now.tv_nsec - start.tv_nsec) / 1000000LL;
    if (waited >= timeout_ms) return;
    const timespec one_ms = {0, 1000000L};
    nanosleep(&one_ms, nullptr);
  }
}

void LimitOwnRunTime(int milliseconds) {
  // SIGALRM's default action ends the process; the parent reads that
  // signal as the time limit.
  (void)signal(SIGALRM, SIG_DFL);
  // A blocked signal stays blocked across fork and exec; a blocked SIGALRM would only stay pending
  // and the limit would not strike.
  sigset_t alarm_only;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  sigprocmask(SIG_UNBLOCK, &alarm_only, nullptr);
  // A zero it_interval makes the timer fire once. 2500 ms becomes 2 s and 500000 us; 0 ms disarms
  // the timer, so it means no limit. ITIMER_REAL counts wall time, sleep included.
  itimerval limit{};
  limit.it_value.tv_sec = milliseconds / 1000;
  limit.it_value.tv_usec = static_cast<suseconds_t>(milliseconds % 1000) * 1000;
  setitimer(ITIMER_REAL, &limit, nullptr);
}

namespace {

char g_result_path[4096];
// The handler runs here: the module may have left the stack pointer
// anywhere.
alignas(16) char g_signal_stack[64 * 1024];

FaultAccess AccessOf(int sig, const void *context) {
#if defined(__linux__) && (defined(__x86_64__) || defined(__i386__))
  if (sig == SIGSEGV && context != nullptr) {
    // The page-fault error code: bit 1 a write, bit 4 an instruction fetch.
    const auto *uc = static_cast<const ucontext_t *>(context);
    const greg_t err = uc->uc_mcontext.gregs[REG_ERR];
    // Tested before the write bit: 20 (16 + 4) gives kExecute, 6 (4 + 2) kWrite and 4 kRead.
    if ((err & 16) != 0) return FaultAccess::kExecute;
    return (err & 2) != 0 ? FaultAccess::kWrite : FaultAccess::kRead;
  }
#else
  (void)sig;
  (void)context;
#endif
  return FaultAccess::kUnknown;
}

// Keep what is called here async-signal-safe: the fault may have struck inside malloc or stdio
// with a lock held.
void OnFault(int sig, siginfo_t *info, void *context) {
  char cause[64];
  // strsignal is not async-signal-safe; the few signals caught have fixed
  // names.
  const char *name = sig == SIGSEGV   ? "signal 11 (Segmentation fault)"
                     : sig == SIGBUS  ? "signal 7 (Bus error)"
                     : sig == SIGILL  ? "signal 4 (Illegal instruction)"
                     : sig == SIGFPE  ? "signal 8 (Floating point exception)"
                     : sig == SIGTRAP ? "signal 5 (Trace/breakpoint trap)"
                                      : "signal 6 (Aborted)";
  std::strncpy(cause, name, sizeof cause - 1);
  cause[sizeof cause - 1] = '\0';
  // For SIGTRAP and SIGABRT no fault address is reported; an abort raised in software does not
  // fill si_addr.
  const bool have_address =
      sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE;
  char note[1024];
  const size_t n = FormatCrashNote(
      note, sizeof note, cause,
      have_address ? reinterpret_cast<uintptr_t>(info->si_addr) : 0,
      have_address, AccessOf(sig, context));
  const int fd = open(g_result_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) {
    (void)!write(fd, note, n);
    close(fd);
  }
  // Die of the same signal, so the parent sees what happened even if the
  // note could not be written.
  (void)signal(sig, SIG_DFL);
  (void)raise(sig);
  _exit(128 + sig);
}

}  // namespace

void ReportCrashesTo(const std::string &result_path) {
  const rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  // The array starts as zeros and its last byte is not written, so the copy stays terminated.
  std::strncpy(g_result_path, result_path.c_str(), sizeof g_result_path - 1);
  // An alternate stack belongs to the calling thread alone, so call this on the thread that will
  // run the module.
  stack_t alt{};
  alt.ss_sp = g_signal_stack;
  alt.ss_size = sizeof g_signal_stack;
  sigaltstack(&alt, nullptr);
  struct sigaction action {};
  action.sa_sigaction = OnFault;
  // SA_ONSTACK is what puts OnFault on g_signal_stack; without it a stack overflow would leave the
  // handler no room to run.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT}) {
    sigaction(sig, &action, nullptr);
  }
}

long long StdOutputBytes() {
  (void)std::fflush(stdout);
  (void)std::fflush(stderr);
  struct stat out {
  }, err{};
  if (fstat(1, &out) != 0 || fstat(2, &err) != 0 || !S_ISREG(out.st_mode) ||
      !S_ISREG(err.st_mode)) {
    return -1;
  }
  // Same device and inode: both streams go to one file, as StdOutputRedirect sets up, so 300 bytes
  // count as 300, not 600.
  if (out.st_dev == err.st_dev && out.st_ino == err.st_ino) {
    return static_cast<long long>(out.st_size);
  }
  return static_cast<long long>(out.st_size) +
         static_cast<long long>(err.st_size);
}

// Text buffered so far belongs to the old target and is flushed before the switch; the destructor
// flushes again so that later text lands in the file.
StdOutputRedirect::StdOutputRedirect(const std::string &file) {
  (void)std::fflush(stdout);
  (void)std::fflush(stderr);
  const int fd =
      open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  saved_[0] = dup(1);
  saved_[1] = dup(2);
  ok_ =
      saved_[0] >= 0 && saved_[1] >= 0 && dup2(fd, 1) >= 0 && dup2(fd, 2) >= 0;
  close(fd);
}

StdOutputRedirect::~StdOutputRedirect() {
  (void)std::fflush(stdout);
  (void)std::fflush(stderr);
  for (int i = 0; i < 2; ++i) {
    if (saved_[i] >= 0) {
      dup2(saved_[i], i + 1);
      close(saved_[i]);
    }
  }
}

// Keeps the real standard output as report_ and sends descriptor 1 to standard error, so stray
// prints do not mix with the report.
StdoutToStderr::StdoutToStderr() {
  (void)std::fflush(stdout);
  const int real = dup(1);
  if (real < 0) return;
  fcntl(real, F_SETFD, FD_CLOEXEC);
  report_ = fdopen(real, "w");
  if (report_ == nullptr) {
    close(real);
    return;
  }
  dup2(2, 1);
}

StdoutToStderr::~StdoutToStderr() {
  if (report_ == nullptr) return;
  (void)std::fflush(stdout);
  (void)std::fflush(report_);
  // Must come before fclose, which closes the descriptor being copied back.
  dup2(fileno(report_), 1);
  (void)std::fclose(report_);
}

// Drops the program name; with argc 0 the range starts at argv itself and is empty.
std::vector<std::string> Utf8Arguments(int argc, char **argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

unsigned ProcessorCount() {
#if defined(__linux__)
  // The affinity mask counts processors this process may use: bound to 2 of 16, it gets 2. If the
  // call fails, the online count serves, and 1 if that fails too.
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
#endif
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

// Sums the CPU time of the process's threads, not wall time; test for -1.0 before taking
// differences.
double ProcessorSeconds() {
  timespec ts{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return -1.0;
  return static_cast<double>(ts.tv_sec) +
         static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace mirel::host
