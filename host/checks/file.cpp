// Checks of the module file itself, read without loading it: what a host
// takes on by loading it, beyond its five entries.
#include <string>
#include <vector>

#include "checks.h"
#include "module_contents.h"

namespace mirel::host {
namespace {

std::string Joined(const std::vector<std::string> &items) {
  std::string out;
  for (const std::string &item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// The file's contents, or the failure that a file which cannot be read is.
bool Read(const CheckContext &ctx, ModuleContents *out, CheckOutcome *failed) {
  *out = ReadModuleContents(ctx.file.path);
  if (out->well_formed) return true;
  *failed = {CheckStatus::kFailed,
             "the file cannot be judged: " +
                 (out->problem.empty() ? "unreadable" : out->problem)};
  return false;
}

}  // namespace

CheckOutcome CheckNoCodeAtLoad(const CheckContext &ctx) {
  ModuleContents c;
  CheckOutcome failed;
  if (!Read(ctx, &c, &failed)) return failed;
  if (c.code_at_load.empty()) return {};
  return {CheckStatus::kFailed,
          "the loader runs the module's " + Joined(c.code_at_load) +
              "; expected nothing to run but the entries a host calls"};
}

CheckOutcome CheckSystemImportsOnly(const CheckContext &ctx) {
  ModuleContents c;
  CheckOutcome failed;
  if (!Read(ctx, &c, &failed)) return failed;
  std::vector<std::string> others;
  for (const std::string &name : c.imports) {
    if (!IsSystemLibrary(c.format, name)) others.push_back(name);
  }
  for (const std::string &name : c.delay_loaded_imports) {
    if (!IsSystemLibrary(c.format, name)) {
      others.push_back(name + " (delay-loaded)");
    }
  }
  if (others.empty()) return {};
  return {CheckStatus::kFailed,
          "imports " + Joined(others) +
              "; expected none but the system's own libraries"};
}

}  // namespace mirel::host
