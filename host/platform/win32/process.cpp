/*
 * Starts child processes, waits for them and turns their exit codes into results, and gives a
 * process the means to limit its own run time, report its crashes and redirect its output. The two
 * sides meet in the exit code: a child that ends itself through LimitOwnRunTime or NoteAndExit
 * leaves a code that FromExitCode reads in the parent. A ChildProcess comes from Start, is polled
 * with Ended or slept on with WaitForAnyChild, and keeps its first result once it has ended.
 * Redirections last as long as their objects and put the descriptors and the system's standard
 * handles back when destroyed.
 */
#include <windows.h>
// shellapi.h needs windows.h first.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "crash_report.h"
#include "platform_process.h"
#include "text.h"

namespace mirel::host {

// Closing the handle is left to ~ChildProcess; destroying this struct alone does not do it.
struct ChildProcess::Handle {
  HANDLE process = nullptr;
};

namespace {

// The exit code a process gives itself when its own time limit runs out.
constexpr DWORD kOwnTimeLimitExitCode = 0x20544d4cu;

// Quotes one argument the way the C runtime's argv parser reads it back.
void AppendQuoted(std::wstring &line, const std::wstring &arg) {
  // An empty argument must still be quoted, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  // Backslashes are special to the parser only in front of a quote, so a run of them is counted
  // and written out once the next character is known.
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
    } else if (c == L'"') {
      // Doubles the pending backslashes and adds one to escape the quote itself: a\"b is written
      // as "a\\\"b".
      line.append(backslashes * 2 + 1, L'\\');
      line += L'"';
      backslashes = 0;
    } else {
      line.append(backslashes, L'\\');
      line += c;
      backslashes = 0;
    }
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// Converted to UTF-16 ahead of time by ReportCrashesTo, so that the crash handler has no path to
// convert while the process is failing.
std::wstring g_result_path;

// Runs as the unhandled exception filter: writes a short note on the fault to g_result_path, then
// ends the process with the exception code as its exit code. The text is built in fixed buffers on
// the stack, as the heap may be damaged by then. If the file cannot be created, the exit code
// still tells the parent of the crash.
LONG WINAPI NoteAndExit(EXCEPTION_POINTERS *info) {
  const EXCEPTION_RECORD *e = info->ExceptionRecord;
  char cause[48];
  std::snprintf(cause, sizeof cause, "exception 0x%08lx",
                static_cast<unsigned long>(e->ExceptionCode));
  // For an access violation, ExceptionInformation holds the kind of access (0 read, 1 write, 8
  // execute) and then the address touched. Other exceptions give no such pair here, so they are
  // noted without an address.
  const bool have_address = e->ExceptionCode == EXCEPTION_ACCESS_VIOLATION &&
                            e->NumberParameters >= 2;
  FaultAccess access = FaultAccess::kUnknown;
  if (have_address) {
    access = e->ExceptionInformation[0] == 1   ? FaultAccess::kWrite
             : e->ExceptionInformation[0] == 8 ? FaultAccess::kExecute
                                               : FaultAccess::kRead;
  }
  char note[1024];
  const size_t n = FormatCrashNote(
      note, sizeof note, cause,
      have_address ? static_cast<uintptr_t>(e->ExceptionInformation[1]) : 0,
      have_address, access);
  HANDLE file = CreateFileW(g_result_path.c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteFile(file, note, static_cast<DWORD>(n), &written, nullptr);
    CloseHandle(file);
  }
  TerminateProcess(GetCurrentProcess(), e->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

// One job for every child that must die with us: when this process ends,
// its handle to the job closes and the system kills what is in it.
HANDLE ChildrenJob() {
  // Made on first use and shared from then on. The handle is deliberately left open: closing it
  // would kill the children at once.
  static HANDLE job = [] {
    HANDLE j = CreateJobObjectW(nullptr, nullptr);
    if (j != nullptr) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
      limits.BasicLimitInformation.LimitFlags =
          JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits,
                              sizeof limits);
    }
    return j;
  }();
  return job;
}

// The time limit code is tested first because it lies below 0xc0000000 and would otherwise pass
// for an ordinary exit. So 3 gives kExited with exit_code 3, and 0xc0000005 gives kCrashed with
// "exception 0xc0000005".
ChildResult FromExitCode(DWORD code) {
  ChildResult result;
  if (code == kOwnTimeLimitExitCode) {
    result.kind = ChildResult::kTimedOut;
  } else if (code >= 0xc0000000u) {  // an NTSTATUS error: an exception
    char buf[48];
    std::snprintf(buf, sizeof buf, "exception 0x%08lx",
                  static_cast<unsigned long>(code));
    result.kind = ChildResult::kCrashed;
    result.why = buf;
  } else {
    result.kind = ChildResult::kExited;
    result.exit_code = static_cast<int>(code);
  }
  return result;
}

std::string ErrorText(DWORD code) {
  return SystemMessage(code) + " (error " + std::to_string(code) + ")";
}

}  // namespace

ChildProcess::ChildProcess(std::unique_ptr<Handle> handle)
    : handle_(std::move(handle)) {}

ChildProcess::~ChildProcess() {
  // A child still running is killed and waited for, so none outlives its object; the handle must
  // stay open until that is done.
  if (!ended_) KillAsTimedOut();
  CloseHandle(handle_->process);
}

std::unique_ptr<ChildProcess> ChildProcess::Start(
    const std::string &program, const std::vector<std::string> &args,
    const ChildOptions &options, std::string *error) {
  const std::wstring exe = Widen(program);
  std::wstring line;
  // The program's own path goes first because the child's runtime takes the first item as argv[0].
  AppendQuoted(line, exe);
  for (const std::string &a : args) {
    line += L' ';
    AppendQuoted(line, Widen(a));
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  HANDLE output = INVALID_HANDLE_VALUE, errors = INVALID_HANDLE_VALUE;
  // An empty path counts as success and leaves the handle invalid, meaning no redirection. The
  // files are opened as inheritable, without which the child could not use them.
  auto create = [error](const std::string &path, HANDLE *file) {
    if (path.empty()) return true;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    *file = CreateFileW(Widen(path).c_str(), GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (*file != INVALID_HANDLE_VALUE) return true;
    *error = path + ": " + ErrorText(GetLastError());
    return false;
  };
  auto close_files = [&] {
    if (output != INVALID_HANDLE_VALUE) CloseHandle(output);
    if (errors != INVALID_HANDLE_VALUE) CloseHandle(errors);
  };
  if (!create(options.output_file, &output) ||
      !create(options.error_file, &errors)) {
    close_files();
    return nullptr;
  }
  if (output != INVALID_HANDLE_VALUE) {
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = output;
    // With no separate error file both streams share one handle and so one file position; their
    // writes follow each other instead of overwriting.
    si.hStdError = errors != INVALID_HANDLE_VALUE ? errors : output;
  }
  HANDLE job = options.die_with_parent ? ChildrenJob() : nullptr;
  PROCESS_INFORMATION pi{};
  // Born in the job where the system can do that (Windows 10 on): a child
  // put in it only after it was made is left behind, suspended, if this
  // process is killed in between.
  bool born_in_job = false;
  BOOL started = FALSE;
  DWORD start_error = 0;
  if (job != nullptr) {
    // The first call only asks how many bytes the list needs; it is expected to fail and fill in
    // size.
    SIZE_T size = 0;
    (void)InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto *list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (size != 0 && InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST,
                                    &job, sizeof job, nullptr, nullptr)) {
        STARTUPINFOEXW six{};
        six.StartupInfo = si;
        six.StartupInfo.cb = sizeof six;
        six.lpAttributeList = list;
        started = CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr,
                                 output != INVALID_HANDLE_VALUE,
                                 EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                 &six.StartupInfo, &pi);
        // Taken straight after the call, before deleting the list can change the last error.
        start_error = GetLastError();
        born_in_job = started != FALSE;
      }
      DeleteProcThreadAttributeList(list);
    }
  }
  // Reached with no job wanted, or when the attribute list could not be used or the start with it
  // failed. That failure is not final: the plain start below decides, and its error is the one
  // reported.
  if (!born_in_job) {
    // Suspended until it is in the job, so not one instruction of it runs
    // outside.
    started = CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr,
                             output != INVALID_HANDLE_VALUE,
                             job != nullptr ? CREATE_SUSPENDED : 0, nullptr,
                             nullptr, &si, &pi);
    start_error = GetLastError();
  }
  // The child has inherited its own copies by now, so ours are closed whether or not it started.
  close_files();
  if (!started) {
    *error = program + ": " + ErrorText(start_error);
    return nullptr;
  }
  if (job != nullptr && !born_in_job) {
    if (!AssignProcessToJobObject(job, pi.hProcess)) {
      const DWORD why = GetLastError();
      // The child is still suspended and would stay so for ever; it is ended here because no
      // ChildProcess will own it.
      TerminateProcess(pi.hProcess, 1);
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
      *error = "cannot keep the child in this process's job: " + ErrorText(why);
      return nullptr;
    }
    // Only the suspended start needs this; a child born in the job is already running.
    ResumeThread(pi.hThread);
  }
  CloseHandle(pi.hThread);
  auto handle = std::make_unique<Handle>();
  handle->process = pi.hProcess;
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(handle)));
}

// Polls without blocking. The first time the process is found finished its result is stored, and
// later calls return from ended_ without asking the system again.
bool ChildProcess::Ended() {
  if (ended_) return true;
  if (WaitForSingleObject(handle_->process, 0) != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  GetExitCodeProcess(handle_->process, &code);
  result_ = FromExitCode(code);
  ended_ = true;
  return true;
}

// Asks Ended first so that a child which finished in the meantime keeps its real result.
// TerminateProcess only begins the ending, hence the wait. The result is set by hand, since exit
// code 1 would read as an ordinary exit.
void ChildProcess::KillAsTimedOut() {
  if (Ended()) return;
  TerminateProcess(handle_->process, 1);
  WaitForSingleObject(handle_->process, INFINITE);
  result_ = {};
  result_.kind = ChildResult::kTimedOut;
  ended_ = true;
}

// Only sleeps; the caller finds out which child finished by calling Ended on them. A child already
// known to have ended makes it return at once. The system can wait on at most MAXIMUM_WAIT_OBJECTS
// handles, so children past that number do not wake it.
void WaitForAnyChild(const std::vector<ChildProcess *> &children,
                     int timeout_ms) {
  std::vector<HANDLE> handles;
  for (ChildProcess *c : children) {
    if (c->ended_) return;
    handles.push_back(c->handle_->process);
    if (handles.size() == MAXIMUM_WAIT_OBJECTS) break;
  }
  if (handles.empty()) return;
  WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(),
                         FALSE, static_cast<DWORD>(timeout_ms));
}

void LimitOwnRunTime(int milliseconds) {
  // Windows has no alarm signal: a thread of our own ends the process.
  struct Limit {
    DWORD ms;
    HANDLE running;
    static DWORD WINAPI Run(void *arg) {
      auto *limit = static_cast<Limit *>(arg);
      // Copied before the event is set: the struct lives on the caller's stack, which may be gone
      // as soon as the caller wakes.
      const DWORD ms = limit->ms;
      SetEvent(limit->running);
      Sleep(ms);
      // FromExitCode in the parent turns this code into kTimedOut.
      TerminateProcess(GetCurrentProcess(), kOwnTimeLimitExitCode);
      return 0;
    }
  };
  Limit limit{static_cast<DWORD>(milliseconds),
              CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  HANDLE thread = CreateThread(nullptr, 64 * 1024, &Limit::Run, &limit,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread != nullptr) {
    // A new thread starts under the loader lock; once it runs, a module's
    // load-time code that never returns, holding that lock, cannot stop
    // it.
    WaitForSingleObject(limit.running, INFINITE);
    CloseHandle(thread);
  }
  if (limit.running != nullptr) CloseHandle(limit.running);
}

void ReportCrashesTo(const std::string &result_path) {
  // The path is set before the filter is installed, because the filter reads it.
  g_result_path = Widen(result_path);
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX |
               SEM_NOOPENFILEERRORBOX);
  SetUnhandledExceptionFilter(NoteAndExit);
}

// Returns how many bytes the files behind stdout and stderr hold, after flushing so that buffered
// text counts. Gives -1 unless both are disk files. If both lead to one file it is counted once:
// 100 bytes there give 100, while separate files of 100 and 20 bytes give 120.
long long StdOutputBytes() {
  std::fflush(stdout);
  std::fflush(stderr);
  HANDLE handles[2] = {GetStdHandle(STD_OUTPUT_HANDLE),
                       GetStdHandle(STD_ERROR_HANDLE)};
  BY_HANDLE_FILE_INFORMATION info[2];
  for (int i = 0; i < 2; ++i) {
    if (handles[i] == nullptr || handles[i] == INVALID_HANDLE_VALUE ||
        GetFileType(handles[i]) != FILE_TYPE_DISK ||
        !GetFileInformationByHandle(handles[i], &info[i])) {
      return -1;
    }
  }
  auto size = [](const BY_HANDLE_FILE_INFORMATION &f) {
    return (static_cast<long long>(f.nFileSizeHigh) << 32) | f.nFileSizeLow;
  };
  // The volume serial number and file index together identify a file, even through two different
  // handles.
  const bool same =
      info[0].dwVolumeSerialNumber == info[1].dwVolumeSerialNumber &&
      info[0].nFileIndexHigh == info[1].nFileIndexHigh &&
      info[0].nFileIndexLow == info[1].nFileIndexLow;
  return same ? size(info[0]) : size(info[0]) + size(info[1]);
}

StdOutputRedirect::StdOutputRedirect(const std::string &file) {
  // Text already buffered belongs to the old destination and must leave before the descriptors
  // change.
  std::fflush(stdout);
  std::fflush(stderr);
  const int fd =
      _wopen(Widen(file).c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY,
             _S_IREAD | _S_IWRITE);
  if (fd < 0) return;
  // Duplicates keep the old destinations open while descriptors 1 and 2 point elsewhere; the
  // destructor restores from them.
  saved_[0] = _dup(1);
  saved_[1] = _dup(2);
  saved_handles_[0] = GetStdHandle(STD_OUTPUT_HANDLE);
  saved_handles_[1] = GetStdHandle(STD_ERROR_HANDLE);
  ok_ = saved_[0] >= 0 && saved_[1] >= 0 && _dup2(fd, 1) == 0 &&
        _dup2(fd, 2) == 0;
  // The system's handles too, for code that writes through them.
  SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(1)));
  SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(2)));
  // Descriptors 1 and 2 are duplicates of fd, so the file stays open through them.
  _close(fd);
}

StdOutputRedirect::~StdOutputRedirect() {
  // Flushed while the descriptors still lead to the file, so that the last buffered text lands
  // there and not in the restored output.
  std::fflush(stdout);
  std::fflush(stderr);
  for (int i = 0; i < 2; ++i) {
    if (saved_[i] >= 0) {
      // Slot 0 holds descriptor 1 and slot 1 holds descriptor 2, hence i + 1.
      _dup2(saved_[i], i + 1);
      _close(saved_[i]);
    }
  }
  SetStdHandle(STD_OUTPUT_HANDLE, saved_handles_[0]);
  SetStdHandle(STD_ERROR_HANDLE, saved_handles_[1]);
}

// Sends what is written to stdout to stderr, while report_ becomes a stream on the real stdout. If
// that stream cannot be made, nothing is redirected, and the null report_ tells the destructor
// there is nothing to undo.
StdoutToStderr::StdoutToStderr() {
  std::fflush(stdout);
  const int real = _dup(1);
  if (real < 0) return;
  report_ = _fdopen(real, "w");
  if (report_ == nullptr) {
    _close(real);
    return;
  }
  saved_handle_ = GetStdHandle(STD_OUTPUT_HANDLE);
  _dup2(2, 1);
  SetStdHandle(STD_OUTPUT_HANDLE, GetStdHandle(STD_ERROR_HANDLE));
}

StdoutToStderr::~StdoutToStderr() {
  if (report_ == nullptr) return;
  // Has to come before _dup2, so that text still buffered in stdout goes to stderr and does not
  // mix with the report.
  std::fflush(stdout);
  std::fflush(report_);
  _dup2(_fileno(report_), 1);
  SetStdHandle(STD_OUTPUT_HANDLE, saved_handle_);
  std::fclose(report_);
}

// Ignores argv, whose narrow strings may have lost characters in the process's code page, and
// splits the wide command line again. The program name is skipped, and a failed split gives an
// empty list.
std::vector<std::string> Utf8Arguments(int, char **) {
  std::vector<std::string> out;
  int n = 0;
  wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) return out;
  for (int i = 1; i < n; ++i) out.push_back(Narrow(wide[i]));
  // The array and its strings are one block, so a single free releases them.
  LocalFree(wide);
  return out;
}

unsigned ProcessorCount() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
    unsigned n = 0;
    // Each pass clears the lowest set bit, so n counts the processors this process may run on:
    // mask 1011 in binary takes three passes.
    for (; process != 0; process &= process - 1) ++n;
    if (n > 0) return n;
  }
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1u;
}

// Adds kernel and user time over all threads of this process, or returns -1.0 on failure.
// 15,000,000 ticks give 1.5 seconds.
double ProcessorSeconds() {
  FILETIME created, ended, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user)) {
    return -1.0;
  }
  const auto ticks = [](const FILETIME &t) {
    return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) |
           t.dwLowDateTime;
  };
  return static_cast<double>(ticks(kernel) + ticks(user)) * 1e-7;  // 100 ns
}

}  // namespace mirel::host
