// Where the suite finds what it tests: Mirel.shd beside the test executable
// (or the file named by MIREL_MODULE), opened through the host loader
// exactly as a host opens it, never linked; and the fixtures built beside it.
#pragma once

#include <string>
#include <vector>

namespace mirel::test {

// The path the suite loads the module from.
std::string ModulePath();

// A file built beside the tests: fixture modules, shader-host and the like.
std::string BuildFile(const std::string &name);

// A folder of its own for the running test, under `under` beside the
// tests, made afresh: named for the test ('/' of a parameterised test's
// name made '_').
std::string FreshTestFolder(const std::string &under);

// Whether a correct module's check is skipped on this machine: the checks of
// what only 32-bit x86 has.
bool SkippedOnThisMachine(const std::string &check);

// Whether modules built FREESTANDING are so in this build. In the sanitizer
// builds they are not: each takes the sanitizer's runtime from the program
// that loads it, so imports it and runs its start-up code at load.
bool FreestandingBuild();

struct ToolRun {
  int exit_code = -1;  // -1 when it did not exit by itself
  std::string output;  // stdout, with stderr too unless kept apart
  std::string errors;  // stderr, when kept apart
};

// Runs the shader-host built beside the tests as a user does, its output
// kept in files under `scratch_dir`. Lines compare as LF (Windows writes
// CRLF).
ToolRun RunShaderHost(const std::vector<std::string> &args,
                      const std::string &scratch_dir, bool stderr_apart = false,
                      int timeout_ms = 120000);

}  // namespace mirel::test
