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

namespace mirel::host {

struct ModuleContents {
  // False when the file is not ELF or PE, or its headers or tables point
  // outside it; `problem` then says which. Whatever was read before the
  // fault is kept.
  bool well_formed = false;
  std::string problem;
  uint64_t size = 0;  // of the file, in bytes
  // The libraries it names, in the file's order: PE imports then delay-load
  // imports ("MirelHelper.dll (delay-loaded)"), or ELF DT_NEEDED entries.
  std::vector<std::string> imports;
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

}  // namespace mirel::host
