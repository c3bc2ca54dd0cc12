// What a host takes on with a module file, read from its contents without
// loading it: the libraries it brings in, the code the platform loader runs
// for it at load or unload, and the sections it may write to. Every offset
// the file gives is checked against its size first; a file that points
// outside itself is reported as malformed, never read past its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "binary_format.h"

namespace mirel::host {

struct ModuleContents {
  // False when the file is not ELF or PE, or its headers or tables point
  // outside it; `problem` then says which. Whatever was read before the
  // fault is kept.
  bool well_formed = false;
  std::string problem;
  BinaryFormat format = BinaryFormat::kUnknown;
  uint64_t size = 0;  // of the file, in bytes
  // The libraries it names, in the file's order: PE imports or ELF
  // DT_NEEDED entries; then those a PE file loads on first use.
  std::vector<std::string> imports;
  std::vector<std::string> delay_loaded_imports;
  // The code the platform loader runs for it, one item each: "entry point
  // at RVA 0x1350", "2 TLS callbacks", "DT_INIT", "1 constructor
  // (DT_INIT_ARRAY)", ...
  std::vector<std::string> code_at_load;
  // Sections that are writable once loaded (on ELF, less those that RELRO
  // makes read-only after relocation), and of those the executable ones.
  std::vector<std::string> writable_sections;
  std::vector<std::string> writable_executable_sections;
};

// Reads the module file at `path`.
ModuleContents ReadModuleContents(const std::string &path);

// Reads a module file's bytes.
ModuleContents ReadModuleContents(const unsigned char *data, size_t size);

// Whether a library a module imports is the system's own, there in every
// installation: on Windows the OS DLLs and API sets, on Linux the C library
// and its loader. A C or C++ runtime is not (msvcrt.dll, ucrtbase.dll and
// the api-ms-win-crt-* sets that lead to it, libstdc++, libgcc_s): a host
// would take on the one the module chose.
bool IsSystemLibrary(BinaryFormat format, const std::string &name);

}  // namespace mirel::host
