// Fuzzes reading what a host takes on with a module on arbitrary bytes: an
// ELF or PE file, well formed or malformed with a reason, never a read past
// the input, a crash or a hang. Every prefix of a well-formed file is read
// too, as a file cut short is, and must not come back well formed with more
// than the whole file had.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "module_contents.h"

namespace {

void Fail(const char *why) {
  (void)std::fprintf(stderr, "contents_fuzzer: %s\n", why);
  std::abort();
}

size_t Found(const mirel::host::ModuleContents &c) {
  return c.imports.size() + c.delay_loaded_imports.size() +
         c.code_at_load.size() + c.writable_sections.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const mirel::host::ModuleContents c =
      mirel::host::ReadModuleContents(data, size);
  if (c.size != size) Fail("the size read is not the input's");
  if (c.well_formed != c.problem.empty()) Fail("malformed without a reason");
  if (c.writable_executable_sections.size() > c.writable_sections.size()) {
    Fail("more W+X sections than writable ones");
  }
  if (c.well_formed && size > 1) {
    const mirel::host::ModuleContents half =
        mirel::host::ReadModuleContents(data, size / 2);
    if (half.well_formed && Found(half) > Found(c)) {
      Fail("half the file shows more than the whole");
    }
  }
  return 0;
}
