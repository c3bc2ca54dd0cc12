/*
 * Loads a shader module and turns a refused load into one error report, adding which host build to
 * use when the architecture is wrong.
 */
#include "module_access.h"

#include <cstdio>

#include "binary_format.h"
#include "commands.h"

namespace mirel::cli {

bool LoadModule(const std::string &path, bool need_all_entries,
                host::LoadResult *out) {
  *out = host::Load(path);
  // A module lacking entries passes when need_all_entries is false; status stays kMissingEntries,
  // so callers must check an entry before calling it.
  if (out->ok() ||
      (!need_all_entries && out->status == host::LoadStatus::kMissingEntries)) {
    return true;
  }
  std::string hint;
  if (out->status == host::LoadStatus::kWrongArchitecture) {
    const host::BinaryInfo info = host::SniffBinary(path);
    // A 64-bit PE matches neither branch and gets no hint.
    if (info.format == host::BinaryFormat::kPe &&
        info.machine == host::Machine::kX86 && info.pointer_bits == 32) {
      hint = " (a 32-bit Windows DLL needs shader-host.exe, under Wine on "
             "Linux: build/win32/shader-host.exe)";
    } else if (info.format == host::BinaryFormat::kElf) {
      hint = " (a Linux module needs the shader-host built for that "
             "architecture: build/linux64 or build/linux32)";
    }
  }
  ReportError(out->message + hint);
  // On failure the caller keeps status and message but no module.
  out->module.reset();
  return false;
}

std::string DefaultModulePath() {
  return host::JoinPath(host::ExecutableDirectory(), "Mirel.shd");
}

}  // namespace mirel::cli
