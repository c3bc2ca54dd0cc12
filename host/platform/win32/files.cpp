// Writing files on Windows: a temporary file in the target's folder under
// a short name, opened so that it can be deleted while open, which a
// console control handler does if the process is interrupted.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform_files.h"
#include "text.h"

namespace mirel::host {
namespace {

wchar_t g_doomed[32768];
volatile LONG g_armed = 0;

BOOL WINAPI RemoveOnControl(DWORD event) {
  // The file is open with FILE_SHARE_DELETE: it goes once the process
  // that holds it ends, which the default handler does next.
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT &&
      event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  if (InterlockedCompareExchange(&g_armed, 0, 0) != 0) {
    DeleteFileW(g_doomed);
  }
  return FALSE;
}

std::string Reason(DWORD code) {
  const std::string text = SystemMessage(code);
  return text.empty() ? "error " + std::to_string(code) : text;
}

std::string WriteAll(HANDLE file, const std::vector<unsigned char> &data) {
  size_t done = 0;
  while (done < data.size()) {
    const DWORD chunk = static_cast<DWORD>(
        std::min<size_t>(data.size() - done, size_t{1} << 24));
    DWORD n = 0;
    if (!WriteFile(file, data.data() + done, chunk, &n, nullptr)) {
      return Reason(GetLastError());
    }
    if (n == 0) return "nothing written";
    done += n;
  }
  return {};
}

}  // namespace

RemovedOnInterrupt::RemovedOnInterrupt(const std::string &path) {
  const std::wstring wide = Widen(path);
  if (wide.size() >= sizeof g_doomed / sizeof g_doomed[0]) return;
  std::wmemcpy(g_doomed, wide.c_str(), wide.size() + 1);
  InterlockedExchange(&g_armed, 1);
  SetConsoleCtrlHandler(RemoveOnControl, TRUE);
}

RemovedOnInterrupt::~RemovedOnInterrupt() {
  SetConsoleCtrlHandler(RemoveOnControl, FALSE);
  InterlockedExchange(&g_armed, 0);
}

namespace files_detail {

std::string WriteStraight(const std::string &path, const std::string &shown,
                          const std::vector<unsigned char> &data) {
  const HANDLE file =
      CreateFileW(Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return shown + ": cannot be opened: " + Reason(GetLastError());
  }
  const std::string error = WriteAll(file, data);
  CloseHandle(file);
  return error.empty() ? error : shown + ": write failed: " + error;
}

std::string WriteViaTemporary(const std::string &target,
                              const std::string &shown,
                              const std::vector<unsigned char> &data) {
  const size_t slash = target.find_last_of("/\\");
  const std::string folder =
      slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::random_device entropy;
  std::string temp;
  HANDLE file = INVALID_HANDLE_VALUE;
  DWORD error = 0;
  for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE;
       ++attempt) {
    char name[32];
    (void)std::snprintf(name, sizeof name, ".shader-host-%08x.tmp",
                        static_cast<unsigned>(entropy()));
    temp = folder + name;
    file = CreateFileW(Widen(temp).c_str(), GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    error = GetLastError();
    if (file == INVALID_HANDLE_VALUE && error != ERROR_FILE_EXISTS) break;
  }
  if (file == INVALID_HANDLE_VALUE) {
    return shown + ": cannot create a file in its folder: " + Reason(error);
  }
  std::optional<RemovedOnInterrupt> removed;
  removed.emplace(temp);
  std::string why;
  const std::string written = WriteAll(file, data);
  if (!written.empty()) why = "write failed: " + written;
  CloseHandle(file);
  if (why.empty() &&
      !MoveFileExW(Widen(temp).c_str(), Widen(target).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    why = "cannot rename into place: " + Reason(GetLastError());
  }
  if (!why.empty()) {
    DeleteFileW(Widen(temp).c_str());
    return shown + ": " + why;
  }
  return {};
}

std::string FolderWritable(const std::string &) {
  // Windows' access checks are the ACL's, met only when a file is made.
  return {};
}

}  // namespace files_detail
}  // namespace mirel::host
