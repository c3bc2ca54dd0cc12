// The host's contract with a shader module, as a table of checks. The
// reference host's `check` command runs it against any module, and the
// test suite runs the same table against Mirel.shd.
//
// Each check has a kebab-case name and a one-sentence description that
// reads as the contract. A check runs against a loaded module and returns
// passed, failed (with what was seen against what was expected) or skipped
// (a precondition is missing, such as an entry or an x86 FPU).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "module_loader.h"

namespace mirel::host {

enum class CheckStatus { kPassed, kFailed, kSkipped, kCrashed, kTimedOut };

// "passed", "failed", "skipped", "crashed", "timed out".
const char *StatusName(CheckStatus status);

struct CheckOutcome {
  CheckStatus status = CheckStatus::kPassed;
  std::string detail;  // on failure: what was seen against what was expected
};

struct CheckContext {
  const LoadResult &load;  // the module; entries may be missing
  uint32_t seed;           // for every random case the check makes
};

struct ContractCheck {
  const char *name;
  const char *description;
  CheckOutcome (*run)(const CheckContext &);
};

// Every check, in the order a report lists them.
const std::vector<ContractCheck> &ContractChecks();

// The check of that name, or null.
const ContractCheck *FindCheck(const std::string &name);

// The seed checks use unless told otherwise, so runs repeat.
inline constexpr uint32_t kDefaultSeed = 20261222;

}  // namespace mirel::host
