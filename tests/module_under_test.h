// The module the suite tests: Mirel.shd beside the test executable (or the
// file named by MIREL_MODULE), opened once through the host loader exactly
// as a host opens it, never linked.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "module_loader.h"

namespace mirel::test {

// The loaded module's entries. Fails the calling test (and returns null
// entries) if the module cannot be loaded.
const host::ModuleEntries &Entries();

// The path the suite loads the module from.
std::string ModulePath();

// Base fixture: a test body runs only when all five entries were found.
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const host::ModuleEntries &e = Entries();
    ASSERT_TRUE(e.information && e.initialize && e.host_info && e.finish &&
                e.shade)
        << "the module at " << ModulePath() << " is not usable";
  }
  static const host::ModuleEntries &entries() { return Entries(); }
};

// Files built beside the tests: fixture modules and the like.
std::string BuildFile(const std::string &name);

}  // namespace mirel::test
