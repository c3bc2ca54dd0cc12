#include <cstdio>

#include "binary_format.h"
#include "commands.h"
#include "module_access.h"
#include "platform_library.h"

namespace mirel::cli {

int RunInfo(const InfoArgs &args) {
  host::LoadResult load;
  if (!LoadModule(args.module, false, &load)) return kExitBadInput;
  const host::ModuleEntries &e = load.module->entries();
  const std::string version = host::FileVersionText(load.module->path());
  std::printf("module:  %s\n", load.module->path().c_str());
  std::printf("format:  %s\n", host::Describe(load.binary).c_str());
  if (!version.empty()) std::printf("version: %s\n", version.c_str());
  std::printf("entries:\n");
  for (const host::Entry entry : host::kAllEntries) {
    std::printf("  %-22s %s\n", host::EntryName(entry),
                host::EntryAddress(e, entry) != nullptr ? "found" : "MISSING");
  }
  if (e.information == nullptr) {
    std::printf("flags:   unknown (VelkShaderInformation is missing)\n");
  } else {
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
    ReportError(load.message);
    return kExitBadInput;
  }
  return kExitOk;
}

}  // namespace mirel::cli
