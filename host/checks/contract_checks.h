// The host's contract with a shader module, as a table of checks. The
// reference host's `check` command runs it against any module, and the
// test suite runs the same table against Mirel.shd.
//
// Each check has a kebab-case name, a one-sentence description that reads
// as the contract, a level (required by the contract, or recommended
// practice) and what it needs before it means anything. A check returns
// passed, failed (with what was seen against what was expected) or skipped
// (a precondition is missing, such as an x86 FPU).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "check_outcome.h"
#include "module_loader.h"

namespace mirel::host {

// Required checks are the contract. Recommended ones are good practice: a
// run reports them, and fails on them only when asked to be strict.
enum class CheckLevel { kRequired, kRecommended };
const char *LevelName(CheckLevel level);  // "required", "recommended"

// What a check needs before it can mean anything. The table lists checks
// that need less first, and a check runs only once every check that needs
// less has passed; otherwise it is skipped, naming the one that did not.
enum class CheckNeeds {
  kFile,     // only the module file: the check loads it itself
  kLoaded,   // the module loaded in the check's process
  kEntries,  // all five entries present, each returning when called
};

struct CheckContext {
  const ModuleFile &file;
  // The module as loaded in this process; null for checks that need only
  // the file.
  const LoadResult *load;
  uint32_t seed;            // for every random case the check makes
  std::string scratch_dir;  // a folder of its own for files it makes

  const ModuleEntries &entries() const { return load->module->entries(); }
};

struct ContractCheck {
  const char *name;
  const char *description;
  CheckLevel level;
  CheckNeeds needs;
  CheckOutcome (*run)(const CheckContext &);
};

// Every check, in the order a report lists them.
const std::vector<ContractCheck> &ContractChecks();

// The check of that name, or null.
const ContractCheck *FindCheck(const std::string &name);

// The checks that must pass before `check` runs: every one that needs less.
std::vector<const ContractCheck *> Preconditions(const ContractCheck &check);

// Runs a check in this process, first making sure the module is as the
// check needs it (so a check that needs entries is skipped if any is
// missing).
CheckOutcome RunCheck(const ContractCheck &check, const CheckContext &ctx);

// The seed checks use unless told otherwise, so runs repeat.
inline constexpr uint32_t kDefaultSeed = 20261222;

}  // namespace mirel::host
