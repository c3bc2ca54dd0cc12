// Where the suite finds what it tests: Mirel.shd beside the test executable
// (or the file named by MIREL_MODULE), opened through the host loader
// exactly as a host opens it, never linked; and the fixtures built beside it.
#pragma once

#include <string>

namespace mirel::test {

// The path the suite loads the module from.
std::string ModulePath();

// A file built beside the tests: fixture modules, shader-host and the like.
std::string BuildFile(const std::string &name);

}  // namespace mirel::test
