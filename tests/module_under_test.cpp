#include "module_under_test.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace mirel::test {

std::string BuildFile(const std::string &name) {
  return host::JoinPath(host::ExecutableDirectory(), name);
}

std::string ModulePath() {
  const char *override_path = std::getenv("MIREL_MODULE");
  if (override_path != nullptr && *override_path != '\0') return override_path;
  return BuildFile("Mirel.shd");
}

const host::ModuleEntries &Entries() {
  // Loaded once and kept for the whole run, like a host keeps its plugins.
  static const host::LoadResult *loaded =
      new host::LoadResult(host::Load(ModulePath()));
  static const host::ModuleEntries none;
  if (!loaded->ok()) {
    ADD_FAILURE() << "cannot load the module: " << loaded->message;
    return none;
  }
  return loaded->module->entries();
}

}  // namespace mirel::test
