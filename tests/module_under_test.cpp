/*
 * Joins file names to the running executable's directory; a non-empty MIREL_MODULE is used as it
 * stands and replaces the default module path.
 */
#include "module_under_test.h"

#include <cstdlib>

#include "module_loader.h"

namespace mirel::test {

std::string BuildFile(const std::string &name) {
  return host::JoinPath(host::ExecutableDirectory(), name);
}

std::string ModulePath() {
  const char *override_path = std::getenv("MIREL_MODULE");
  if (override_path != nullptr && *override_path != '\0') return override_path;
  return BuildFile("Mirel.shd");
}

}  // namespace mirel::test
