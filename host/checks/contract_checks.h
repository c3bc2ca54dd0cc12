// The host's contract with a shader module, as a table of checks. The
// reference host's `check` command runs it against any module, and the
// test suite runs the same table against Mirel.shd.
//
// Each check has a kebab-case name whose first word is its area and the
// file that holds it (entries-, file-, describe-, notify-, shade-, fp-,
// abi-), a one-sentence description that reads as the contract, a level
// (required by the contract, or recommended practice), and what it needs
// before it means anything: the stage of loading, the entries it calls, the
// machines it applies to. Those are data here, so a skip always says why. A
// check returns passed, failed (with what was seen against what was expected)
// or skipped.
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

// How far a module must have come before a check can run. The table lists
// the stages in order. A check that needs entries runs only once the module
// loaded and each entry it calls was found present and returning.
enum class CheckNeeds {
  kFile,     // only the module file: the check loads it itself
  kLoaded,   // the module loaded in the check's process
  kEntries,  // the entries it calls present, each returning when called
};

// A set of entries, one bit per Entry.
using EntrySet = uint32_t;
inline constexpr EntrySet EntryBit(Entry e) {
  return EntrySet{1} << static_cast<int>(e);
}
inline constexpr EntrySet kEveryEntry = 0x1f;
// The names of the entries in a set, "VelkShaderShade, VelkShaderFinish".
std::string EntryNames(EntrySet set);

// The machines a check means something on.
enum class CheckApplies {
  kEverywhere,
  kX86,       // the x87 and SSE control registers, the call probe
  kX86_32Bit  // the 32-bit calling convention and x87 precision control
};
// Why `check` means nothing on the machine this program runs on; "" when it
// applies here.
std::string NotApplicableHere(CheckApplies applies);

struct CheckContext {
  const ModuleFile &file;
  // The module as loaded in this process; null for checks that need only
  // the file.
  const LoadResult *load;
  uint32_t seed;            // for every random case the check makes
  std::string scratch_dir;  // a folder of its own for files it makes
  int time_limit_ms = 0;    // the check's whole time, 0 when unlimited

  const ModuleEntries &entries() const { return load->module->entries(); }
};

struct ContractCheck {
  const char *name;
  const char *description;
  CheckLevel level;
  CheckNeeds needs;
  EntrySet entries;  // the entries it calls
  CheckApplies applies;
  CheckOutcome (*run)(const CheckContext &);
};

// Every check, in the order a report lists them.
const std::vector<ContractCheck> &ContractChecks();

// The check of that name, or null.
const ContractCheck *FindCheck(const std::string &name);

// The checks that come before `check`: every required one that needs less.
std::vector<const ContractCheck *> Preconditions(const ContractCheck &check);

// Why `check` cannot run after `before`, one of its preconditions, came out
// as it did; "" when it can. For the checks of entries, what matters is
// whether the entries `check` calls are among the ones `before` found
// usable.
std::string BlockedBy(const ContractCheck &check, const ContractCheck &before,
                      const CheckOutcome &outcome);

// Runs a check in this process, first making sure it applies here and the
// module is as the check needs it (so a check is skipped if an entry it
// calls is missing).
CheckOutcome RunCheck(const ContractCheck &check, const CheckContext &ctx);

// The seed checks use unless told otherwise, so runs repeat.
inline constexpr uint32_t kDefaultSeed = 20261222;

}  // namespace mirel::host
