// Files on POSIX. Reading: pread, and mmap a range at a time. Writing: a
// temporary file in the target's folder, made with O_EXCL under a short
// name, so that a long target name still fits NAME_MAX; removed by a
// signal handler if the process is interrupted.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform_files.h"

namespace mirel::host {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];

// What the handler reads: only these, and only async-signal-safe calls. A
// slot is claimed, filled, then armed; the handler takes an armed one for
// removal, so that a slot let go and claimed again is never half a path.
enum SlotState : int { kFree, kClaimed, kArmed, kRemoving };
struct DoomedFile {
  std::atomic<int> state{kFree};
  char path[4096];
};
static_assert(std::atomic<int>::is_always_lock_free,
              "the handler's atomics must not lock");
DoomedFile g_doomed[kMaxRemovedOnInterrupt];
// Taken by the threads that arm and let go, never by the handler.
std::mutex g_handlers_mutex;
int g_live = 0;  // armed slots, while the handlers are installed
struct sigaction g_previous[kSignalCount];
bool g_installed[kSignalCount];

extern "C" void RemoveAndReraise(int signal_number) {
  for (DoomedFile &d : g_doomed) {
    int armed = kArmed;
    if (d.state.compare_exchange_strong(armed, kRemoving)) {
      (void)unlink(d.path);
    }
  }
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

// Reads up to `n` bytes at `offset` into `dst`, fewer only at the end of
// the file; `*done` the bytes read. Returns 0, or the errno of a failure.
int ReadFully(int fd, uint64_t offset, void *dst, size_t n, size_t *done) {
  auto *out = static_cast<unsigned char *>(dst);
  *done = 0;
  while (*done < n) {
    const ssize_t got =
        pread(fd, out + *done, n - *done, static_cast<off_t>(offset + *done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) break;
    *done += static_cast<size_t>(got);
  }
  return 0;
}

}  // namespace

RemovedOnInterrupt::RemovedOnInterrupt(const std::string &path) {
  if (path.size() >= sizeof g_doomed[0].path) return;  // no such path exists
  const std::lock_guard<std::mutex> lock(g_handlers_mutex);
  SignalsHeld held;
  for (int i = 0; i < kMaxRemovedOnInterrupt && slot_ < 0; ++i) {
    int free = kFree;
    if (g_doomed[i].state.compare_exchange_strong(free, kClaimed)) slot_ = i;
  }
  if (slot_ < 0) return;
  std::memcpy(g_doomed[slot_].path, path.c_str(), path.size() + 1);
  g_doomed[slot_].state.store(kArmed);
  if (g_live++ != 0) return;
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
  if (slot_ < 0) return;
  const std::lock_guard<std::mutex> lock(g_handlers_mutex);
  SignalsHeld held;
  // Not armed any more: the handler is removing it, and the process ends.
  int armed = kArmed;
  if (!g_doomed[slot_].state.compare_exchange_strong(armed, kFree)) return;
  if (--g_live != 0) return;
  for (int i = 0; i < kSignalCount; ++i) {
    if (g_installed[i]) sigaction(kSignals[i], &g_previous[i], nullptr);
    g_installed[i] = false;
  }
}

InputFile::~InputFile() {
  if (handle_ >= 0) (void)close(static_cast<int>(handle_));
}

std::unique_ptr<InputFile> InputFile::Open(const std::string &path,
                                           std::string *error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = path + (errno == ENOENT ? ": no such file"
                                     : ": cannot be opened: " + Reason(errno));
    return nullptr;
  }
  std::unique_ptr<InputFile> file(new InputFile);
  file->handle_ = fd;
  file->path_ = path;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    *error = path + ": cannot read its size: " + Reason(errno);
    return nullptr;
  }
  if (S_ISDIR(st.st_mode)) {
    *error = path + ": is a directory";
    return nullptr;
  }
  file->size_ = static_cast<uint64_t>(st.st_size);
  (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return file;
}

size_t InputFile::ReadAt(uint64_t offset, void *dst, size_t n,
                         std::string *error) {
  size_t done = 0;
  if (const int code =
          ReadFully(static_cast<int>(handle_), offset, dst, n, &done)) {
    *error = path_ + ": read failed: " + Reason(code);
    return 0;
  }
  return done;
}

// A range is mapped to be read through at once: its pages are filled in
// by the one call, not a fault at a time.
#if defined(MAP_POPULATE)
constexpr int kPopulate = MAP_POPULATE;
#else
constexpr int kPopulate = 0;
#endif

std::shared_ptr<const unsigned char> InputFile::Map(uint64_t offset, size_t n,
                                                    std::string *error) {
  if (offset > size_ || n > size_ - offset || n == 0) {
    *error = path_ + ": a range past the end of the file";
    return nullptr;
  }
  static const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t start = offset - offset % page;
  const size_t length = static_cast<size_t>(n + (offset - start));
  void *base = mmap(nullptr, length, PROT_READ, MAP_PRIVATE | kPopulate,
                    static_cast<int>(handle_), static_cast<off_t>(start));
  if (base == MAP_FAILED) {
    *error = path_ + ": cannot be mapped: " + Reason(errno);
    return nullptr;
  }
  // Read once, front to back: ask for it ahead, and drop it when done.
  (void)madvise(base, length, MADV_WILLNEED);
  const auto *first =
      static_cast<const unsigned char *>(base) + (offset - start);
  return {first, [base, length](const unsigned char *) {
            (void)munmap(base, length);
          }};
}

struct OutputFile::State {
  int fd = -1;
  bool straight = false;
  std::string temp;  // empty when written straight
  std::string target;
  std::string shown;
  std::optional<RemovedOnInterrupt> removed;

  ~State() {
    if (fd >= 0) (void)close(fd);
    if (!temp.empty()) (void)unlink(temp.c_str());
  }
};

OutputFile::OutputFile(std::unique_ptr<State> state)
    : state_(std::move(state)) {}

OutputFile::~OutputFile() = default;

bool OutputFile::seekable() const { return !state_->straight; }

std::string OutputFile::WriteAt(uint64_t offset, const void *data, size_t n) {
  State &s = *state_;
  if (s.fd < 0) return s.shown + ": write failed: the file is closed";
  const auto *p = static_cast<const unsigned char *>(data);
  size_t done = 0;
  while (done < n) {
    const ssize_t got = s.straight ? write(s.fd, p + done, n - done)
                                   : pwrite(s.fd, p + done, n - done,
                                            static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      return s.shown + ": write failed: " +
             (got < 0 ? Reason(errno) : std::string("nothing written"));
    }
    done += static_cast<size_t>(got);
  }
  return {};
}

std::string OutputFile::ReadAt(uint64_t offset, void *dst, size_t n) {
  const int fd = files_detail::g_read_back_fails ? -1 : state_->fd;
  size_t done = 0;
  if (const int code = ReadFully(fd, offset, dst, n, &done)) {
    return state_->shown + ": read failed: " + Reason(code);
  }
  return {};
}

std::string OutputFile::Seek(uint64_t position) {
  if (state_->straight) {
    return state_->shown + ": cannot go back in a FIFO or device";
  }
  position_ = position;
  return {};
}

std::string OutputFile::CloseAndRename() {
  State &s = *state_;
  const int fd = s.fd;
  s.fd = -1;
  if (fd < 0) return s.shown + ": written already";
  std::string why;
  if (close(fd) != 0) why = "write failed: " + Reason(errno);
  if (why.empty() && !s.straight &&
      std::rename(s.temp.c_str(), s.target.c_str()) != 0) {
    why = "cannot rename into place: " + Reason(errno);
  }
  if (!why.empty()) return s.shown + ": " + why;
  s.temp.clear();
  s.removed.reset();
  return {};
}

bool FileWriteTime(const std::string &path, int64_t *nanoseconds) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  *nanoseconds = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

namespace files_detail {

std::unique_ptr<OutputFile> OpenOutput(const std::string &target,
                                       const std::string &shown, bool straight,
                                       std::string *error) {
  auto state = std::make_unique<OutputFile::State>();
  state->target = target;
  state->shown = shown;
  state->straight = straight;
  if (straight) {
    state->fd = open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (state->fd < 0) {
      *error = shown + ": cannot be opened: " + Reason(errno);
      return nullptr;
    }
    return std::make_unique<OutputFile>(std::move(state));
  }
  const size_t slash = target.find_last_of('/');
  const std::string folder =
      slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  struct stat existing {};
  const bool replaces = stat(target.c_str(), &existing) == 0;

  std::random_device entropy;
  int fd = -1;
  int why = 0;
  {
    SignalsHeld held;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      char name[32];
      (void)std::snprintf(name, sizeof name, ".shader-host-%08x.tmp",
                          static_cast<unsigned>(entropy()));
      state->temp = folder + name;
      // 0666 less the umask, as any new file gets.
      fd = open(state->temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                0666);
      why = errno;
      if (fd < 0 && why != EEXIST) break;
    }
    if (fd >= 0) state->removed.emplace(state->temp);
  }
  if (fd < 0) {
    state->temp.clear();
    *error = shown + ": cannot create a file in its folder: " + Reason(why);
    return nullptr;
  }
  state->fd = fd;
  if (replaces && fchmod(fd, existing.st_mode & 0777) != 0) {
    *error = shown + ": cannot keep its mode: " + Reason(errno);
    return nullptr;
  }
  return std::make_unique<OutputFile>(std::move(state));
}

std::string FolderWritable(const std::string &folder) {
  if (access(folder.c_str(), W_OK | X_OK) != 0) return Reason(errno);
  return {};
}

}  // namespace files_detail
}  // namespace mirel::host
