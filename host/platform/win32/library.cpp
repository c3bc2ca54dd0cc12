/*
 * Loads DLLs by path, finds symbols in them and reads version text from files, giving the rest of
 * the host plain void pointers and UTF-8 strings. A handle from OpenLibrary goes to FindSymbol and
 * in the end to CloseLibrary; an address found through it holds good only while the module stays
 * loaded. Failures come back as null or an empty string, and only OpenLibrary can add a message.
 */
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform_library.h"
#include "text.h"

namespace mirel::host {
namespace {

std::string DescribeError(DWORD code) {
  switch (code) {
    case ERROR_MOD_NOT_FOUND:
      return "a DLL it depends on was not found (error 126)";
    case ERROR_BAD_EXE_FORMAT:
      return "not a valid image for this process (error 193)";
    case ERROR_ACCESS_DENIED: return "access denied (error 5)";
    case ERROR_DLL_INIT_FAILED: return "its initialisation failed (error 1114)";
    case ERROR_NOACCESS:
      return "its load-time code faulted: invalid access to memory (error "
             "998)";
    default: return "LoadLibraryExW failed with error " + std::to_string(code);
  }
}

}  // namespace

void *OpenLibrary(const std::string &absolute_path, std::string *error) {
  // Resolve to a full path ourselves and restrict dependency lookup to the
  // module's own folder and System32: never the current directory or PATH.
  const std::wstring wide = Widen(absolute_path);
  // Asked with size 0, the call returns the length with the terminating null; the second call
  // returns it without. For C:\a.dll need is 9 and got is 8, so the resize drops the spare null.
  const DWORD need = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  std::wstring full(need, L'\0');
  const DWORD got = GetFullPathNameW(wide.c_str(), need, full.data(), nullptr);
  full.resize(got);

  // No error dialog boxes from the loader: report instead.
  DWORD old_mode = 0;
  SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX,
                     &old_mode);
  HMODULE handle = LoadLibraryExW(
      full.c_str(), nullptr,
      LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  // Read before the error mode is put back, since a later API call may overwrite the thread's last
  // error.
  const DWORD code = GetLastError();
  SetThreadErrorMode(old_mode, nullptr);
  if (handle == nullptr && error != nullptr) {
    *error = DescribeError(code);
  }
  return reinterpret_cast<void *>(handle);
}

void CloseLibrary(void *handle) {
  if (handle != nullptr) FreeLibrary(static_cast<HMODULE>(handle));
}

void *FindSymbol(void *handle, const char *name) {
  FARPROC proc = GetProcAddress(static_cast<HMODULE>(handle), name);
  void *address = nullptr;
  static_assert(sizeof proc == sizeof address, "code pointers fit");
  // Copies the bits because C++ does not promise a cast from a function pointer to void *.
  std::memcpy(&address, &proc, sizeof address);
  return address;
}

std::string FileVersionText(const std::string &path) {
  const std::wstring wide = Widen(path);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(wide.c_str(), &ignored);
  if (size == 0) return {};
  std::vector<unsigned char> block(size);
  if (!GetFileVersionInfoW(wide.c_str(), 0, size, block.data())) return {};
  auto value = [&](const wchar_t *name) {
    const std::wstring key =
        std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    wchar_t *text = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), key.c_str(),
                        reinterpret_cast<void **>(&text), &length) ||
        text == nullptr || length == 0) {
      return std::string();
    }
    // For a string value the length counts characters including the terminating null, which is
    // left off here.
    return Narrow(std::wstring(text, length - 1));
  };
  std::string out = value(L"ProductName");
  const std::string version = value(L"FileVersion");
  const std::string description = value(L"FileDescription");
  // "Foo", "1.2" and "Bar" give "Foo 1.2 (Bar)"; with no product name the result starts at the
  // version, without a space.
  if (!version.empty()) out += (out.empty() ? "" : " ") + version;
  if (!description.empty()) out += " (" + description + ")";
  return out;
}

std::string ExecutablePath() {
  std::vector<wchar_t> buf(32768);
  const DWORD n =
      GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  // A result that fills the buffer means the path was cut short, so it counts as a failure too.
  if (n == 0 || n >= buf.size()) return {};
  return Narrow(std::wstring(buf.data(), n));
}

}  // namespace mirel::host
