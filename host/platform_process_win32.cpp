/*
 * Runs a child with CreateProcessW, waits for it up to a limit and turns its exit code into a
 * ChildResult. DieQuietlyOnCrash is the child's half: its filter ends the process with the
 * exception code, which RunChild in the parent then recognises as a crash. Failing to open the
 * output file or to start the program leaves the result at kNotStarted with the reason in why.
 */
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform_process.h"
#include "win32_text.h"

namespace mirel::host {
namespace {

// Quotes one argument the way the C runtime's argv parser reads it back.
void AppendQuoted(std::wstring &line, const std::wstring &arg) {
  // Plain arguments go in unchanged; an empty one needs quotes to be seen as an argument at all.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
    } else if (c == L'"') {
      // A literal quote needs its preceding backslashes doubled plus one more: two backslashes and
      // a quote are written as five and a quote.
      line.append(backslashes * 2 + 1, L'\\');
      line += L'"';
      backslashes = 0;
    } else {
      line.append(backslashes, L'\\');
      line += c;
      backslashes = 0;
    }
  }
  // Doubled because the closing quote comes next and a lone backslash would escape it.
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// Ending the process here skips the system's own crash handling and makes the exception code the
// exit code.
LONG WINAPI ExitWithExceptionCode(EXCEPTION_POINTERS *info) {
  TerminateProcess(GetCurrentProcess(), info->ExceptionRecord->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

ChildResult RunChild(const std::string &program,
                     const std::vector<std::string> &args, int timeout_ms,
                     const std::string &output_file) {
  ChildResult result;
  const std::wstring exe = Widen(program);
  std::wstring line;
  AppendQuoted(line, exe);
  for (const std::string &a : args) {
    line += L' ';
    AppendQuoted(line, Widen(a));
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  HANDLE output = INVALID_HANDLE_VALUE;
  if (!output_file.empty()) {
    // Marks the handle inheritable; CreateProcessW is told to pass handles on only when there is
    // an output file.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    output = CreateFileW(Widen(output_file).c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (output == INVALID_HANDLE_VALUE) {
      result.why = "cannot create " + output_file;
      return result;
    }
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = output;
    si.hStdError = output;
  }
  PROCESS_INFORMATION pi{};
  const BOOL started = CreateProcessW(exe.c_str(), line.data(), nullptr,
                                      nullptr, output != INVALID_HANDLE_VALUE,
                                      0, nullptr, nullptr, &si, &pi);
  // Saved before CloseHandle, which may change the last error.
  const DWORD start_error = GetLastError();
  if (output != INVALID_HANDLE_VALUE) CloseHandle(output);
  if (!started) {
    result.why =
        "CreateProcess failed with error " + std::to_string(start_error);
    return result;
  }
  CloseHandle(pi.hThread);
  const DWORD waited =
      WaitForSingleObject(pi.hProcess, static_cast<DWORD>(timeout_ms));
  if (waited == WAIT_TIMEOUT) {
    TerminateProcess(pi.hProcess, 1);
    // Termination is not immediate; after this wait the child has really ended and no longer holds
    // its files.
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hProcess);
    result.kind = ChildResult::kTimedOut;
    return result;
  }
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  // Exception codes of error severity have the top two bits set, so 0xc0000005 is a crash and 1 an
  // ordinary exit.
  if (code >= 0xc0000000u) {  // an NTSTATUS error: an unhandled exception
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

void DieQuietlyOnCrash() {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX |
               SEM_NOOPENFILEERRORBOX);
  SetUnhandledExceptionFilter(ExitWithExceptionCode);
}

std::string RenameOver(const std::string &from, const std::string &to) {
  // Write-through makes the call return only once the move has reached the disk.
  if (!MoveFileExW(Widen(from).c_str(), Widen(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return "cannot rename into place (error " + std::to_string(GetLastError()) +
           ")";
  }
  return {};
}

}  // namespace mirel::host
