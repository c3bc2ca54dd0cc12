// Writing files on POSIX: a temporary file in the target's folder, made
// with O_EXCL under a short name, so that a long target name still fits
// NAME_MAX; removed by a signal handler if the process is interrupted.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform_files.h"

namespace mirel::host {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];

// What the handler reads: only these, and only async-signal-safe calls.
char g_doomed[4096];
volatile sig_atomic_t g_armed = 0;
struct sigaction g_previous[kSignalCount];
bool g_installed[kSignalCount];

extern "C" void RemoveAndReraise(int signal_number) {
  if (g_armed != 0) (void)unlink(g_doomed);
  // SA_RESETHAND put the default action back; the signal stays blocked
  // until this returns, and is then delivered again with it.
  (void)raise(signal_number);
}

sigset_t InterruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : kSignals) sigaddset(&set, s);
  return set;
}

// Signals held off while the file and its handler are set up or taken
// down, so a signal never finds one without the other.
class SignalsHeld {
 public:
  SignalsHeld() {
    const sigset_t set = InterruptSignals();
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalsHeld(const SignalsHeld &) = delete;
  SignalsHeld &operator=(const SignalsHeld &) = delete;

 private:
  sigset_t old_;
};

std::string Reason(int error) { return std::strerror(error); }

std::string WriteAll(int fd, const std::vector<unsigned char> &data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? Reason(errno) : "nothing written";
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

RemovedOnInterrupt::RemovedOnInterrupt(const std::string &path) {
  if (path.size() >= sizeof g_doomed) return;  // no path that long exists
  SignalsHeld held;
  std::memcpy(g_doomed, path.c_str(), path.size() + 1);
  g_armed = 1;
  for (int i = 0; i < kSignalCount; ++i) {
    struct sigaction action {};
    action.sa_handler = RemoveAndReraise;
    action.sa_mask = InterruptSignals();
    action.sa_flags = SA_RESETHAND;
    g_installed[i] = sigaction(kSignals[i], nullptr, &g_previous[i]) == 0 &&
                     g_previous[i].sa_handler != SIG_IGN &&
                     sigaction(kSignals[i], &action, nullptr) == 0;
  }
}

RemovedOnInterrupt::~RemovedOnInterrupt() {
  SignalsHeld held;
  g_armed = 0;
  for (int i = 0; i < kSignalCount; ++i) {
    if (g_installed[i]) sigaction(kSignals[i], &g_previous[i], nullptr);
    g_installed[i] = false;
  }
}

namespace files_detail {

std::string WriteStraight(const std::string &path, const std::string &shown,
                          const std::vector<unsigned char> &data) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return shown + ": cannot be opened: " + Reason(errno);
  std::string error = WriteAll(fd, data);
  if (close(fd) != 0 && error.empty()) error = Reason(errno);
  return error.empty() ? error : shown + ": write failed: " + error;
}

std::string WriteViaTemporary(const std::string &target,
                              const std::string &shown,
                              const std::vector<unsigned char> &data) {
  const size_t slash = target.find_last_of('/');
  const std::string folder =
      slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  struct stat existing {};
  const bool replaces = stat(target.c_str(), &existing) == 0;

  std::random_device entropy;
  std::string temp;
  int fd = -1;
  int error = 0;
  std::optional<RemovedOnInterrupt> removed;
  {
    SignalsHeld held;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      char name[32];
      (void)std::snprintf(name, sizeof name, ".shader-host-%08x.tmp",
                          static_cast<unsigned>(entropy()));
      temp = folder + name;
      // 0666 less the umask, as any new file gets.
      fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      error = errno;
      if (fd < 0 && error != EEXIST) break;
    }
    if (fd >= 0) removed.emplace(temp);
  }
  if (fd < 0) {
    return shown + ": cannot create a file in its folder: " + Reason(error);
  }
  std::string why;
  if (replaces && fchmod(fd, existing.st_mode & 0777) != 0) {
    why = "cannot keep its mode: " + Reason(errno);
  }
  if (why.empty()) {
    const std::string written = WriteAll(fd, data);
    if (!written.empty()) why = "write failed: " + written;
  }
  if (close(fd) != 0 && why.empty()) why = "write failed: " + Reason(errno);
  if (why.empty() && std::rename(temp.c_str(), target.c_str()) != 0) {
    why = "cannot rename into place: " + Reason(errno);
  }
  if (!why.empty()) {
    (void)unlink(temp.c_str());
    return shown + ": " + why;
  }
  return {};
}

std::string FolderWritable(const std::string &folder) {
  if (access(folder.c_str(), W_OK | X_OK) != 0) return Reason(errno);
  return {};
}

}  // namespace files_detail
}  // namespace mirel::host
