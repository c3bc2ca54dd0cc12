/*
 * Loads a module into this process and prints its path, format, size, imports and sections, the
 * entries it has and the flags it reports. The contents are read from the file, but the entries
 * and flags come from the loaded module, so this command runs module code. A module that lacks
 * entries is still described in full before the command returns the bad-input code.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "binary_format.h"
#include "commands.h"
#include "module_access.h"
#include "module_contents.h"
#include "platform_library.h"

namespace mirel::cli {
namespace {

std::string Listed(const std::vector<std::string> &items) {
  if (items.empty()) return "none";
  std::string out;
  for (const std::string &item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// What a host takes on with the module besides its entries, read from the
// file itself.
void PrintContents(const std::string &path) {
  const host::ModuleContents c = host::ReadModuleContents(path);
  // Copied so that the delay-loaded names can join the same list, each marked as such.
  std::vector<std::string> imports = c.imports;
  for (const std::string &name : c.delay_loaded_imports) {
    imports.push_back(name + " (delay-loaded)");
  }
  std::printf("size:    %llu bytes\n", static_cast<unsigned long long>(c.size));
  std::printf("imports: %s\n", Listed(imports).c_str());
  std::printf("at load: %s\n", Listed(c.code_at_load).c_str());
  std::printf("writable: %s\n", Listed(c.writable_sections).c_str());
  std::printf("W+X:     %s\n", Listed(c.writable_executable_sections).c_str());
  if (!c.well_formed) std::printf("malformed: %s\n", c.problem.c_str());
}

}  // namespace

int RunInfo(const InfoArgs &args) {
  host::LoadResult load;
  // Missing entries do not end the command here: they leave `load` usable and are dealt with at
  // the end.
  if (!LoadModule(args.module, false, &load)) return kExitBadInput;
  const host::ModuleEntries &e = load.module->entries();
  const std::string version = host::FileVersionText(load.module->path());
  std::printf("module:  %s\n", load.module->path().c_str());
  std::printf("format:  %s\n", host::Describe(load.binary).c_str());
  if (!version.empty()) std::printf("version: %s\n", version.c_str());
  PrintContents(load.module->path());
  std::printf("entries:\n");
  for (const host::Entry entry : host::kAllEntries) {
    std::printf("  %-22s %s\n", host::EntryName(entry),
                host::EntryAddress(e, entry) != nullptr ? "found" : "MISSING");
  }
  // The entry is null in a module that lacks it, so it must be tested before the call below.
  if (e.information == nullptr) {
    std::printf("flags:   unknown (VelkShaderInformation is missing)\n");
  } else {
    // Zeroed first, so that the flags print as 0 if the call returns without writing them.
    ShaderInfo info{};
    const int32_t status = e.information(&info);
    std::printf("flags:   0x%08x (kShaderCapabilityBit0 %s)\n",
                static_cast<unsigned>(info.flags),
                SHADER_HAS_CAPABILITY_BIT0(info.flags) ? "set" : "not set");
    if (status != 0) {
      std::printf("status:  VelkShaderInformation returned %d, not 0\n",
                  static_cast<int>(status));
    }
  }
  if (!load.missing.empty()) {
    // A module a host cannot use: what was found is above, the cause here.
    (void)std::fflush(stdout);
    // stdout has been flushed by now, so the cause cannot appear ahead of the listing.
    ReportError(load.message);
    return kExitBadInput;
  }
  return kExitOk;
}

}  // namespace mirel::cli
