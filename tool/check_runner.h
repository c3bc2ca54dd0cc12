// Runs a selection of checks against a module file: each in a child
// process of its own (several at once), or all in this process for a
// debugger. A check runs only once the checks it needs have passed, and is
// skipped, saying which one, if they did not.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "check_child.h"
#include "contract_checks.h"

namespace mirel::cli {

struct CheckRunSettings {
  uint32_t seed = host::kDefaultSeed;
  int timeout_ms = 0;  // per check
  unsigned jobs = 1;   // children at once
  bool in_process = false;
  std::string scratch_dir;  // empty for none; the runner's own files go here
};

struct CheckRecord {
  const host::ContractCheck *check = nullptr;
  host::CheckOutcome outcome;
  std::string output;  // what the check's process wrote to stdout and stderr
  bool output_cut = false;  // more was written than is kept
  double seconds = 0;
};

// `selected` and every check they need, in the table's order.
std::vector<const host::ContractCheck *> WithPreconditions(
    const std::vector<const host::ContractCheck *> &selected);

// Runs `selected` and every check they need. Calls `finished` as each check
// ends (in the order they end), saying whether it is part of the report.
// Returns, in the table's order, the records of the report: each selected
// check and each needed check that failed.
std::vector<CheckRecord> RunChecks(
    const host::ModuleFile &file,
    const std::vector<const host::ContractCheck *> &selected,
    const CheckRunSettings &settings,
    const std::function<void(const CheckRecord &, bool reported)> &finished);

// After an in-process run in which a call never returned: the module must
// stay loaded, and the process should end without unloading anything.
bool LeftThreadInModule();

// What one child left: its outcome, judged as a check's is, and what it
// printed.
struct ChildRun {
  host::CheckOutcome outcome;
  std::string output;
  bool output_cut = false;
};

// Runs one child on `request` and waits for it as RunChecks waits for each
// of its own: killed when it outlives its limit, its crash reported. Its
// stdout and stderr go to `output_file`.
ChildRun RunOneChild(const ChildRequest &request,
                     const std::string &output_file);

}  // namespace mirel::cli
