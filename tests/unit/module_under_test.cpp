/*
 * Finds files relative to the test executable's folder through BuildFile, so the module, the tool
 * and the scratch folders do not depend on the working directory. RunShaderHost sends the child's
 * output to files in the caller's scratch folder, waits for RunChild to return, then reads them
 * back through ReadAsLf. The scratch folder must therefore exist before the call, which
 * FreshTestFolder sees to.
 */
#include "module_under_test.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "module_loader.h"
#include "platform_process.h"

namespace mirel::test {

std::string BuildFile(const std::string &name) {
  return host::JoinPath(host::ExecutableDirectory(), name);
}

std::string ModulePath() {
  const char *override_path = std::getenv("MIREL_MODULE");
  // An empty MIREL_MODULE counts as unset.
  if (override_path != nullptr && *override_path != '\0') return override_path;
  return BuildFile("Mirel.shd");
}

std::string FreshTestFolder(const std::string &under) {
  // This is null when no test is running, so call it from inside a test.
  const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info->name();
  for (char &c : name) {
    if (c == '/') c = '_';
  }
  const std::filesystem::path dir =
      std::filesystem::u8path(BuildFile(under)) / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.u8string();
}

bool SkippedOnThisMachine(const std::string &check) {
#if defined(__i386__)
  (void)check;
  return false;
#else
  return check == "abi-cdecl-caller-removes-arguments" ||
         check == "abi-4-byte-aligned-stack" ||
         check == "fp-x87-24-bit-precision";
#endif
}

bool FreestandingBuild() { return MIREL_FREESTANDING_BUILD != 0; }

namespace {

std::string ReadAsLf(const std::string &path) {
  std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  std::string out;
  // Drops every CR, not just those before an LF; a file that cannot be opened gives "".
  for (char c : text.str()) {
    if (c != '\r') out += c;
  }
  return out;
}

}  // namespace

ToolRun RunShaderHost(const std::vector<std::string> &args,
                      const std::string &scratch_dir, bool stderr_apart,
                      int timeout_ms) {
#if defined(_WIN32)
  const std::string tool = BuildFile("shader-host.exe");
#else
  const std::string tool = BuildFile("shader-host");
#endif
  const std::string out = host::JoinPath(scratch_dir, "tool-stdout.txt");
  const std::string err =
      stderr_apart ? host::JoinPath(scratch_dir, "tool-stderr.txt") : "";
  const host::ChildResult r = host::RunChild(tool, args, timeout_ms, out, err);
  ToolRun run;
  run.output = ReadAsLf(out);
  if (stderr_apart) run.errors = ReadAsLf(err);
  // A child that was stopped has no exit code of its own, and -1 keeps it from passing for a
  // success.
  run.exit_code = r.kind == host::ChildResult::kExited ? r.exit_code : -1;
  return run;
}

}  // namespace mirel::test
