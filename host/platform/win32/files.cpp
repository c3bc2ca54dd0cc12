// Files on Windows. Reading: ReadFile at an offset, and a view of a file
// mapping a range at a time. Writing: a temporary file in the target's
// folder under a short name, opened so that it can be deleted while open,
// which a console control handler does if the process is interrupted.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform_files.h"
#include "text.h"

namespace mirel::host {
namespace {

// The handler runs on a thread of its own, not in a signal: it may lock.
std::mutex g_doomed_mutex;
// Guarded by g_doomed_mutex, as is g_next_slot. Slot numbers count up and are not handed out
// again, so erasing one cannot remove another owner's path.
std::map<int, std::wstring> g_doomed;  // by slot
int g_next_slot = 0;

BOOL WINAPI RemoveOnControl(DWORD event) {
  // The files are open with FILE_SHARE_DELETE: each goes once the process
  // that holds it ends, which the default handler does next.
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT &&
      event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  const std::lock_guard<std::mutex> lock(g_doomed_mutex);
  for (const auto &[slot, path] : g_doomed) DeleteFileW(path.c_str());
  // FALSE passes the event to the next handler; TRUE would end its handling here and leave the
  // process running.
  return FALSE;
}

std::string Reason(DWORD code) {
  const std::string text = SystemMessage(code);
  return text.empty() ? "error " + std::to_string(code) : text;
}

// Where a read or write at an offset goes, for a handle opened without
// FILE_FLAG_OVERLAPPED: the call is still synchronous.
OVERLAPPED At(uint64_t offset) {
  // Splits the offset into 32-bit halves: 0x100000010 gives OffsetHigh 1 and Offset 0x10. Each
  // call names its own place, so it does not depend on where the last one stopped.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

// Reads up to `n` bytes at `offset` into `dst`, fewer only at the end of
// the file; `*done` the bytes read. Returns 0, or the code of a failure.
DWORD ReadFully(HANDLE file, uint64_t offset, void *dst, size_t n,
                size_t *done) {
  auto *out = static_cast<unsigned char *>(dst);
  *done = 0;
  while (*done < n) {
    OVERLAPPED at = At(offset + *done);
    // At most 16 MiB a call, since the API counts in a DWORD and a 64-bit n may not fit in one.
    const DWORD chunk =
        static_cast<DWORD>(std::min<size_t>(n - *done, size_t{1} << 24));
    DWORD got = 0;
    if (!ReadFile(file, out + *done, chunk, &got, &at)) {
      const DWORD code = GetLastError();
      // With an OVERLAPPED, a read starting at the end of the file fails with ERROR_HANDLE_EOF.
      // That is a short read here, and *done already holds what came before it.
      return code == ERROR_HANDLE_EOF ? 0 : code;
    }
    if (got == 0) break;
    *done += got;
  }
  return 0;
}

}  // namespace

RemovedOnInterrupt::RemovedOnInterrupt(const std::string &path) {
  const std::lock_guard<std::mutex> lock(g_doomed_mutex);
  // Beyond the limit the path is simply not registered; the destructor recognises that by a
  // negative slot_.
  if (g_doomed.size() >= kMaxRemovedOnInterrupt) return;
  slot_ = g_next_slot++;
  g_doomed.emplace(slot_, Widen(path));
  // The handler is installed with the first entry and taken out with the last, so it is registered
  // at most once however many files are open.
  if (g_doomed.size() == 1) SetConsoleCtrlHandler(RemoveOnControl, TRUE);
}

RemovedOnInterrupt::~RemovedOnInterrupt() {
  if (slot_ < 0) return;
  const std::lock_guard<std::mutex> lock(g_doomed_mutex);
  g_doomed.erase(slot_);
  // A handler call already waiting for the mutex then finds the map empty and deletes nothing.
  if (g_doomed.empty()) SetConsoleCtrlHandler(RemoveOnControl, FALSE);
}

InputFile::~InputFile() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::unique_ptr<InputFile> InputFile::Open(const std::string &path,
                                           std::string *error) {
  // Without FILE_SHARE_WRITE the open would fail while another process has the file open for
  // writing.
  const HANDLE h =
      CreateFileW(Widen(path).c_str(), GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    *error =
        path + (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND
                    ? ": no such file"
                    : ": cannot be opened: " + Reason(code));
    return nullptr;
  }
  // From here the object owns the handle, so the error returns below close it through the
  // destructor.
  std::unique_ptr<InputFile> file(new InputFile);
  file->handle_ = reinterpret_cast<intptr_t>(h);
  file->path_ = path;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) {
    *error = path + ": cannot read its size: " + Reason(GetLastError());
    return nullptr;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    *error = path + ": is a directory";
    return nullptr;
  }
  // High 1 and low 5 give 4294967301. Map checks its ranges against this size, taken once at
  // opening.
  file->size_ = uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
  return file;
}

// Returns fewer than n bytes only at the end of the file. Both a failure and a read at the end
// give 0, and *error is written only on failure, so clear it before the call to tell them apart.
size_t InputFile::ReadAt(uint64_t offset, void *dst, size_t n,
                         std::string *error) {
  size_t done = 0;
  if (const DWORD code =
          ReadFully(reinterpret_cast<HANDLE>(handle_), offset, dst, n, &done)) {
    *error = path_ + ": read failed: " + Reason(code);
    return 0;
  }
  return done;
}

std::shared_ptr<const unsigned char> InputFile::Map(uint64_t offset, size_t n,
                                                    std::string *error) {
  // Compares by subtraction because offset + n could wrap. An empty range is refused, as a view
  // length of 0 would mean all the rest of the file to MapViewOfFile.
  if (offset > size_ || n > size_ - offset || n == 0) {
    *error = path_ + ": a range past the end of the file";
    return nullptr;
  }
  const HANDLE mapping = CreateFileMappingW(
      reinterpret_cast<HANDLE>(handle_), nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (mapping == nullptr) {
    *error = path_ + ": cannot be mapped: " + Reason(GetLastError());
    return nullptr;
  }
  SYSTEM_INFO system{};
  GetSystemInfo(&system);
  const uint64_t grain = system.dwAllocationGranularity;
  // A view must start on a multiple of the allocation granularity. With 65536, offset 70000 and n
  // 100: start is 65536, length 4564, and the returned pointer lies 4464 bytes into the view.
  const uint64_t start = offset - offset % grain;
  const size_t length = static_cast<size_t>(n + (offset - start));
  void *base =
      MapViewOfFile(mapping, FILE_MAP_READ, static_cast<DWORD>(start >> 32),
                    static_cast<DWORD>(start), length);
  // Read before CloseHandle, which may change the last error.
  const DWORD code = GetLastError();
  // The view keeps the mapping alive.
  CloseHandle(mapping);
  if (base == nullptr) {
    *error = path_ + ": cannot be mapped: " + Reason(code);
    return nullptr;
  }
  const auto *first =
      static_cast<const unsigned char *>(base) + (offset - start);
  // The deleter captures base because UnmapViewOfFile needs the start of the view, not the shifted
  // pointer. The bytes stay readable as long as a copy of the pointer lives, even after the
  // InputFile is gone.
  return {first, [base](const unsigned char *) { UnmapViewOfFile(base); }};
}

// Owns an output until CloseAndRename succeeds. A temp name still set at destruction means the
// output was not completed, and the temporary file is deleted.
struct OutputFile::State {
  HANDLE file = INVALID_HANDLE_VALUE;
  // True when the target itself is opened and written in sequence, with no temporary file, rename
  // or seeking.
  bool straight = false;
  std::string temp;  // empty when written straight
  std::string target;
  std::string shown;
  std::optional<RemovedOnInterrupt> removed;

  // This body runs before the members are destroyed, so `removed` covers the file until it has
  // been deleted here.
  ~State() {
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    if (!temp.empty()) DeleteFileW(Widen(temp).c_str());
  }
};

OutputFile::OutputFile(std::unique_ptr<State> state)
    : state_(std::move(state)) {}

OutputFile::~OutputFile() = default;

bool OutputFile::seekable() const { return !state_->straight; }

// Returns an empty string on success, otherwise the message. A straight output passes no
// OVERLAPPED, so the offset is ignored and bytes go out in call order. After a failure, part of
// the data may already be written.
std::string OutputFile::WriteAt(uint64_t offset, const void *data, size_t n) {
  State &s = *state_;
  if (s.file == INVALID_HANDLE_VALUE) {
    return s.shown + ": write failed: the file is closed";
  }
  const auto *p = static_cast<const unsigned char *>(data);
  size_t done = 0;
  while (done < n) {
    OVERLAPPED at = At(offset + done);
    const DWORD chunk =
        static_cast<DWORD>(std::min<size_t>(n - done, size_t{1} << 24));
    DWORD wrote = 0;
    if (!WriteFile(s.file, p + done, chunk, &wrote,
                   s.straight ? nullptr : &at)) {
      return s.shown + ": write failed: " + Reason(GetLastError());
    }
    // Without this a call that succeeds but writes nothing would repeat for ever.
    if (wrote == 0) return s.shown + ": write failed: nothing written";
    done += wrote;
  }
  return {};
}

std::string OutputFile::ReadAt(uint64_t offset, void *dst, size_t n) {
  // The flag swaps in a null handle, so the read fails and the caller's error path runs.
  const HANDLE file = files_detail::g_read_back_fails ? nullptr : state_->file;
  size_t done = 0;
  if (const DWORD code = ReadFully(file, offset, dst, n, &done)) {
    return state_->shown + ": read failed: " + Reason(code);
  }
  return {};
}

std::string OutputFile::Seek(uint64_t position) {
  if (state_->straight) {
    return state_->shown + ": cannot go back in a FIFO or device";
  }
  // No system call is needed, since every WriteAt and ReadAt names its own offset.
  position_ = position;
  return {};
}

std::string OutputFile::CloseAndRename() {
  State &s = *state_;
  const HANDLE file = s.file;
  // Taken out of the state first, so that ~State does not close it again and a second call gets
  // "written already".
  s.file = INVALID_HANDLE_VALUE;
  if (file == INVALID_HANDLE_VALUE) return s.shown + ": written already";
  std::string why;
  if (!CloseHandle(file)) why = "write failed: " + Reason(GetLastError());
  // The temporary file must be closed without error before it takes the target's name. If either
  // step fails, s.temp stays set and ~State deletes the file, leaving the old target in place.
  if (why.empty() && !s.straight &&
      !MoveFileExW(Widen(s.temp).c_str(), Widen(s.target).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    why = "cannot rename into place: " + Reason(GetLastError());
  }
  if (!why.empty()) return s.shown + ": " + why;
  // After the rename the temporary name is free and another process may take it; clearing it and
  // the registration keeps both deletion paths away from it.
  s.temp.clear();
  s.removed.reset();
  return {};
}

bool FileWriteTime(const std::string &path, int64_t *nanoseconds) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard,
                            &data)) {
    return false;
  }
  // In units of 100 ns from 1601: from 1970, so that nanoseconds fit.
  const uint64_t ticks = (uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) |
                         data.ftLastWriteTime.dwLowDateTime;
  // One second past 1970 is this value plus 10000000 ticks, which gives 1000000000 ns. Earlier
  // times come out negative.
  constexpr int64_t kTicksTo1970 = 116444736000000000;
  *nanoseconds = (static_cast<int64_t>(ticks) - kTicksTo1970) * 100;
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
    state->file =
        CreateFileW(Widen(target).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (state->file == INVALID_HANDLE_VALUE) {
      *error = shown + ": cannot be opened: " + Reason(GetLastError());
      return nullptr;
    }
    return std::make_unique<OutputFile>(std::move(state));
  }
  // "out\a.bin" gives "out\", slash kept; a bare name gives an empty folder, the current one. The
  // temporary file must share the target's volume, because the rename does not allow copying
  // between volumes.
  const size_t slash = target.find_last_of("/\\");
  const std::string folder =
      slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::random_device entropy;
  DWORD why = 0;
  // CREATE_NEW fails on an existing name instead of opening it, so a clash only costs another
  // random name. Other errors would repeat, and end the loop at once.
  for (int attempt = 0; attempt < 100 && state->file == INVALID_HANDLE_VALUE;
       ++attempt) {
    char name[32];
    (void)std::snprintf(name, sizeof name, ".shader-host-%08x.tmp",
                        static_cast<unsigned>(entropy()));
    state->temp = folder + name;
    state->file =
        CreateFileW(Widen(state->temp).c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    why = GetLastError();
    if (state->file == INVALID_HANDLE_VALUE && why != ERROR_FILE_EXISTS) break;
  }
  if (state->file == INVALID_HANDLE_VALUE) {
    // This call created no file, and the last name tried may belong to someone else; left set,
    // ~State would delete that file.
    state->temp.clear();
    *error = shown + ": cannot create a file in its folder: " + Reason(why);
    return nullptr;
  }
  state->removed.emplace(state->temp);
  return std::make_unique<OutputFile>(std::move(state));
}

std::string FolderWritable(const std::string &) {
  // Windows' access checks are the ACL's, met only when a file is made.
  return {};
}

}  // namespace files_detail
}  // namespace mirel::host
