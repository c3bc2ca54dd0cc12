/*
 * Inspects a module file before opening it and keeps the inspection, so that a failed load can be
 * explained from the file's own format and machine.
 */
#include "module_access.h"

#include <cstdio>

#include "binary_format.h"
#include "commands.h"

namespace mirel::cli {

std::string LoadHint(const host::ModuleFile &file) {
  if (file.status != host::LoadStatus::kWrongArchitecture) return {};
  const host::BinaryInfo &info = file.binary;
  // Other PE files get no hint.
  if (info.format == host::BinaryFormat::kPe &&
      info.machine == host::Machine::kX86 && info.pointer_bits == 32) {
    return " (a 32-bit Windows DLL needs the Windows shader-host.exe, run "
           "under Wine on Linux)";
  }
  if (info.format == host::BinaryFormat::kElf) {
    return " (a " + host::Describe(info) +
           " needs a Linux shader-host built for that architecture)";
  }
  return {};
}

bool LoadModule(const std::string &path, bool need_all_entries,
                host::LoadResult *out) {
  const host::ModuleFile file = host::InspectModule(path);
  *out = host::Open(file);
  // A module accepted with missing entries still has that status in `out`, so true doesn't imply
  // out->ok().
  if (out->ok() ||
      (!need_all_entries && out->status == host::LoadStatus::kMissingEntries)) {
    return true;
  }
  ReportError(out->message + LoadHint(file));
  // Reset so that no caller can use a module after false.
  out->module.reset();
  return false;
}

std::string DefaultModulePath() {
  return host::JoinPath(host::ExecutableDirectory(), "Mirel.shd");
}

}  // namespace mirel::cli
