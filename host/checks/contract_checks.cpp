/*
 * Holds the contract as one table and decides from its data whether a check can run. FindCheck and
 * Preconditions search the table. For a given check, Preconditions lists what must come first,
 * BlockedBy turns the outcome of one of those into a reason not to go on, and RunCheck tests the
 * machine, the load and the exports before it calls the check's function. Reasons are plain
 * strings, and an empty one means there is no obstacle. The status names are used both in these
 * messages and for reading a status back from text.
 */
#include "contract_checks.h"

#include "check_report.h"
#include "checks.h"

namespace mirel::host {

const char *StatusName(CheckStatus status) {
  switch (status) {
    case CheckStatus::kPassed: return "passed";
    case CheckStatus::kFailed: return "failed";
    case CheckStatus::kSkipped: return "skipped";
    case CheckStatus::kCrashed: return "crashed";
    case CheckStatus::kTimedOut: return "timed out";
  }
  // Reached only for a value outside the enumerators. The switch has no default, so a compiler
  // that warns about unhandled enumerators can point out a new status here.
  return "unknown";
}

// Compares against StatusName, so each spelling is kept in one place. A new status must also be
// added to this list, or its name will not be read back. On false, *status is left as it was.
bool StatusFromName(const std::string &name, CheckStatus *status) {
  for (CheckStatus s :
       {CheckStatus::kPassed, CheckStatus::kFailed, CheckStatus::kSkipped,
        CheckStatus::kCrashed, CheckStatus::kTimedOut}) {
    if (name == StatusName(s)) {
      *status = s;
      return true;
    }
  }
  return false;
}

const char *LevelName(CheckLevel level) {
  return level == CheckLevel::kRequired ? "required" : "recommended";
}

// The table is built on the first call and never changed afterwards, so the pointers that
// FindCheck and Preconditions return into it stay valid while the program runs.
const std::vector<ContractCheck> &ContractChecks() {
  constexpr CheckLevel kRequired = CheckLevel::kRequired;
  constexpr CheckLevel kRecommended = CheckLevel::kRecommended;
  constexpr CheckNeeds kFile = CheckNeeds::kFile;
  constexpr CheckNeeds kLoaded = CheckNeeds::kLoaded;
  constexpr CheckNeeds kEntries = CheckNeeds::kEntries;
  constexpr CheckApplies kEverywhere = CheckApplies::kEverywhere;
  constexpr CheckApplies kX86 = CheckApplies::kX86;
  constexpr CheckApplies k32Bit = CheckApplies::kX86_32Bit;
  // These sets fill the entries column. They must cover every entry a check calls, because
  // RunCheck and BlockedBy look at no others: one left out would not cause a skip when it is
  // missing or unusable.
  constexpr EntrySet kInfo = EntryBit(Entry::kInformation);
  constexpr EntrySet kShade = EntryBit(Entry::kShade);
  constexpr EntrySet kNotifications = EntryBit(Entry::kInitialize) |
                                      EntryBit(Entry::kHostInfo) |
                                      EntryBit(Entry::kFinish);
  constexpr EntrySet kAll = kEveryEntry;
  // Each row gives name, description, level, needs, entries, applies and run, in the order of
  // ContractCheck's fields. The entries column is 0 for checks that need only the file or the
  // loaded module, since it is consulted only for kEntries. Row order is also the order in which
  // Preconditions returns its results.
  static const std::vector<ContractCheck> checks = {
      {"entries-load",
       "The module loads and unloads, and whatever it runs when loaded and "
       "unloaded returns.",
       kRequired, kFile, 0, kEverywhere, CheckLoad},
      {"file-no-code-at-load",
       "Nothing of the module runs when a host loads or unloads it: no entry "
       "point, TLS callbacks, constructors or destructors.",
       kRecommended, kFile, 0, kEverywhere, CheckNoCodeAtLoad},
      {"file-system-imports-only",
       "The module imports nothing but the system's own libraries: no C or "
       "C++ runtime and no library of its own for a host to find.",
       kRecommended, kFile, 0, kEverywhere, CheckSystemImportsOnly},
      {"entries-present",
       "The module exports VelkShaderInformation, VelkShaderInitialize, "
       "VelkShaderHostInfo, VelkShaderFinish and VelkShaderShade by those "
       "undecorated names.",
       kRequired, kLoaded, 0, kEverywhere, CheckEntriesPresent},
      {"entries-return",
       "Each entry returns within a second or two when called once with "
       "ordinary records.",
       kRequired, kLoaded, 0, kEverywhere, CheckEntriesReturn},
      {"entries-any-order",
       "The entries depend on no calling order: shade needs no earlier call "
       "and gives the same results after any sequence of the others.",
       kRequired, kEntries, kAll, kEverywhere, CheckAnyOrder},
      {"entries-no-write-past-records",
       "No entry writes past a record's last field, not even to put back "
       "the bytes it read: the page right after each record is read-only.",
       kRequired, kEntries, kInfo | kShade, kEverywhere,
       CheckNoWritePastRecords},
      {"entries-ignore-null-records",
       "A null ShaderInfo, a null ShadeCall, or a null sample or source in "
       "it, is ignored: the entry returns 0 and writes nothing.",
       kRequired, kEntries, kInfo | kShade, kEverywhere, CheckNullRecords},
      {"describe-flags",
       "VelkShaderInformation sets bit 0 of flags, leaves bits 1 to 31 and "
       "every other byte as the host set them, returns 0, and a second call "
       "changes nothing.",
       kRequired, kEntries, kInfo, kEverywhere, CheckDescribeFlags},
      {"notify-ignore-arguments",
       "VelkShaderInitialize, VelkShaderHostInfo and VelkShaderFinish return 0 "
       "and change nothing, called repeatedly with no, one or several "
       "arguments, before and after shading.",
       kRequired, kEntries, kNotifications | kShade, kEverywhere,
       CheckNotifications},
      {"notify-read-no-arguments",
       "VelkShaderInitialize, VelkShaderHostInfo and VelkShaderFinish read no "
       "argument: called with none, they leave alone the addresses in the "
       "argument registers and stack slots, which fault when read.",
       kRequired, kEntries, kNotifications, kX86,
       CheckNotificationsReadNoArguments},
      {"shade-values",
       "VelkShaderShade writes color times source color into filteredColor, "
       "component by component, unclamped, each product rounded once.",
       kRequired, kEntries, kShade, kEverywhere, CheckShadeValues},
      {"shade-ieee-specials",
       "Infinities, infinity times zero, NaN operands, subnormal products and "
       "products beyond the float range come out as IEEE multiplication "
       "gives them.",
       kRequired, kEntries, kShade, kEverywhere, CheckShadeIeeeSpecials},
      {"shade-alpha-bits",
       "VelkShaderShade copies the source alpha into the sample bit for bit, "
       "signalling NaNs and subnormals included.",
       kRequired, kEntries, kShade, kEverywhere, CheckShadeAlphaBits},
      {"shade-writes-only-its-fields",
       "VelkShaderShade writes nothing but the sample's alpha and "
       "filteredColor: every other byte of the call, sample and source "
       "records, offset 308 on, and the memory around them is unchanged.",
       kRequired, kEntries, kShade, kEverywhere, CheckShadeWritesOnlyItsFields},
      {"shade-aliased-records",
       "VelkShaderShade gives the same results when sample and source point "
       "to the same record.",
       kRequired, kEntries, kShade, kEverywhere, CheckShadeAliasedRecords},
      {"shade-threads",
       "Eight threads shading at once, each alternating between a sample "
       "against a shared source and one against a source of its own, get "
       "every result exact, each checked as its call returns, and the "
       "shared source is untouched.",
       kRequired, kEntries, kShade, kEverywhere, CheckThreads},
      {"shade-no-heap",
       "VelkShaderShade allocates nothing from the C heap (malloc, operator "
       "new, HeapAlloc and the like), so it never waits on the heap's lock.",
       kRecommended, kEntries, kShade, kEverywhere, CheckShadeNoHeap},
      {"shade-no-output", "VelkShaderShade writes nothing to stdout or stderr.",
       kRecommended, kEntries, kShade, kEverywhere, CheckShadeNoOutput},
      {"fp-rounding-modes",
       "Every product is the correctly rounded float product in each of the "
       "four IEEE rounding modes set by the host.",
       kRequired, kEntries, kShade, kEverywhere, CheckRoundingModes},
      {"fp-x87-24-bit-precision",
       "Products stay correctly rounded when the host has left the x87 "
       "precision control at 24 bits, as graphics libraries do.",
       kRequired, kEntries, kShade, k32Bit, CheckX87Precision24},
      {"fp-control-preserved",
       "Every entry leaves the x87 control word and MXCSR as it found them.",
       kRequired, kEntries, kAll, kX86, CheckFpControlPreserved},
      {"fp-exception-flags-kept",
       "Every entry keeps the sticky floating-point exception flags the host "
       "had set, in the x87 status word and in MXCSR: it may add flags, "
       "never clear them.",
       kRequired, kEntries, kAll, kX86, CheckFpExceptionFlagsKept},
      {"abi-cpu-state-restored",
       "After every entry the x87 register stack is empty, the direction "
       "flag is clear and each callee-saved register holds what it held at "
       "the call.",
       kRequired, kEntries, kAll, kX86, CheckCpuStateRestored},
      {"abi-cdecl-caller-removes-arguments",
       "Every entry leaves the arguments for the caller to remove (cdecl), "
       "so any argument list is safe.",
       kRequired, kEntries, kAll, k32Bit, CheckCallerRemovesArguments},
      {"abi-4-byte-aligned-stack",
       "VelkShaderShade is correct when called on a stack aligned to 4 bytes "
       "only, as an MSVC-built host calls it.",
       kRequired, kEntries, kShade, k32Bit, CheckShadeOnMisalignedStack},
  };
  return checks;
}

// Names come in the order of kAllEntries, whatever order the set was put together in. Bits that
// match no entry there are dropped, and an empty set gives an empty string.
std::string EntryNames(EntrySet set) {
  std::string out;
  for (Entry e : kAllEntries) {
    if ((set & EntryBit(e)) == 0) continue;
    if (!out.empty()) out += ", ";
    out += EntryName(e);
  }
  return out;
}

// The machine is settled when this program is compiled, not when it runs: a 32-bit build on a
// 64-bit processor counts as 32-bit x86, where every check applies.
std::string NotApplicableHere(CheckApplies applies) {
#if defined(__i386__) || defined(_M_IX86)
  (void)applies;
  return {};
#elif defined(__x86_64__) || defined(_M_X64)
  // Both kEverywhere and kX86 apply on 64-bit x86, so only the 32-bit checks are turned away.
  if (applies != CheckApplies::kX86_32Bit) return {};
  return "applies to 32-bit x86 only, where the calling convention and the "
         "x87 precision control are the host's to choose; this host is "
         "64-bit x86";
#else
  if (applies == CheckApplies::kEverywhere) return {};
  return "applies to x86 only";
#endif
}

// Compares the text exactly, case included. The result points into the shared table, so the caller
// must not free it.
const ContractCheck *FindCheck(const std::string &name) {
  for (const ContractCheck &c : ContractChecks()) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

std::vector<const ContractCheck *> Preconditions(const ContractCheck &check) {
  // Recommended practice holds nothing up: a module that breaks it is
  // still judged on the contract.
  std::vector<const ContractCheck *> out;
  for (const ContractCheck &c : ContractChecks()) {
    // Relies on CheckNeeds being declared from the earliest stage to the latest. A kEntries check
    // gets entries-load, entries-present and entries-return, a kLoaded check gets entries-load
    // alone, and a kFile check gets nothing. The strict comparison also keeps a check from being
    // its own precondition.
    if (c.needs < check.needs && c.level == CheckLevel::kRequired) {
      out.push_back(&c);
    }
  }
  return out;
}

// Judges one precondition at a time, so a caller has to ask about each one that Preconditions
// returned. Any status other than passed can block, skipped included.
std::string BlockedBy(const ContractCheck &check, const ContractCheck &before,
                      const CheckOutcome &outcome) {
  if (outcome.status == CheckStatus::kPassed) return {};
  // The checks of entries say which ones are usable; one that calls none
  // of the others can go on.
  const bool judges_entries = before.needs == CheckNeeds::kLoaded &&
                              check.needs == CheckNeeds::kEntries &&
                              outcome.status != CheckStatus::kCrashed &&
                              outcome.status != CheckStatus::kTimedOut;
  if (judges_entries) {
    // What remains are the entries this check calls that were not found usable. If it calls
    // information and shade and only information was usable, shade remains and is named. If only
    // finish was unusable, nothing remains and the check may run. An outcome that never set
    // usable_entries has 0 there, which blocks on every entry the check calls.
    const EntrySet unusable = check.entries & ~outcome.usable_entries;
    if (unusable == 0) return {};
    return "needs " + EntryNames(unusable) + " (" + before.name + " " +
           StatusName(outcome.status) + ")";
  }
  // Covers a failed load, and also a crash or time-out in the entry checks, where the usable bits
  // are not consulted. The first operand is made a std::string because two C strings cannot be
  // joined with +.
  return std::string("needs ") + before.name + ", which " +
         StatusName(outcome.status);
}

// The order of the guards matters. The machine is tested first, so a check that means nothing here
// gives that as its reason even when the module did not load. The load is tested before the
// exports, because ctx.entries() goes through ctx.load and its module without testing either for
// null.
CheckOutcome RunCheck(const ContractCheck &check, const CheckContext &ctx) {
  const std::string elsewhere = NotApplicableHere(check.applies);
  if (!elsewhere.empty()) return Skipped(elsewhere);
  // A check that needs only the file gets past this with a null load, so its function must not
  // call ctx.entries().
  if (check.needs != CheckNeeds::kFile &&
      (ctx.load == nullptr || ctx.load->module == nullptr)) {
    return Skipped("the module did not load: " +
                   (ctx.load != nullptr ? ctx.load->message : std::string()));
  }
  // Tests only that the entries are exported. Whether they return when called is learned from the
  // outcome of entries-return, through BlockedBy, so a caller that skips the preconditions goes
  // without that knowledge.
  if (check.needs == CheckNeeds::kEntries) {
    EntrySet missing = 0;
    for (Entry e : kAllEntries) {
      if (EntryAddress(ctx.entries(), e) == nullptr) missing |= EntryBit(e);
    }
    // Keeps only the entries this check calls, so a module without finish can still be checked for
    // what shade does.
    missing &= check.entries;
    if (missing != 0) {
      return Skipped("needs " + EntryNames(missing) +
                     ", which the module does not export");
    }
  }
  return check.run(ctx);
}

}  // namespace mirel::host
