/*
 * Ties each clause of the module contract, by name and wording, to the function that tests it. A
 * caller walks ContractChecks, or picks one row with FindCheck, and calls its `run` with a context
 * holding the loaded module and a seed. Every row but entries-present goes through NeedsEntries,
 * so those behaviour checks start only once the module's entries are there.
 */
#include "contract_checks.h"

#include "check_report.h"
#include "checks.h"

namespace mirel::host {
namespace {

// Wraps a behaviour check: skipped, not run, when entries are missing.
template <CheckOutcome (*Run)(const CheckContext &)>
CheckOutcome NeedsEntries(const CheckContext &ctx) {
  // Run is a template argument, not a captured value, so each instantiation is a plain function
  // whose address fits ContractCheck::run.
  if (!HasEntries(ctx.load)) {
    // Skipping keeps one missing entry from counting as a breach of every other clause;
    // entries-present has no wrapper and still runs in that case.
    return Skipped("the module does not load with all five entries");
  }
  return Run(ctx);
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when a status is added. A value outside the enum leaves the switch and gets "unknown".
const char *StatusName(CheckStatus status) {
  switch (status) {
    case CheckStatus::kPassed: return "passed";
    case CheckStatus::kFailed: return "failed";
    case CheckStatus::kSkipped: return "skipped";
    case CheckStatus::kCrashed: return "crashed";
    case CheckStatus::kTimedOut: return "timed out";
  }
  return "unknown";
}

const std::vector<ContractCheck> &ContractChecks() {
  // Built on the first call, with initialisation that C++ makes thread-safe, and not changed
  // afterwards, so references and pointers to its rows stay valid until the program's static
  // objects are destroyed. Each row is filled by position: name, description, function. The first
  // two have the same type, so swapping them would still compile.
  static const std::vector<ContractCheck> checks = {
      {"entries-present",
       "The module exports VelkShaderInformation, VelkShaderInitialize, "
       "VelkShaderHostInfo, VelkShaderFinish and VelkShaderShade by those "
       "undecorated names.",
       CheckEntriesPresent},
      {"describe-flags",
       "VelkShaderInformation sets bit 0 of flags, leaves bits 1 to 31 and "
       "every other byte as the host set them, returns 0, and a second call "
       "changes nothing.",
       NeedsEntries<CheckDescribeFlags>},
      {"notifications-ignore-arguments",
       "VelkShaderInitialize, VelkShaderHostInfo and VelkShaderFinish return 0 "
       "and change nothing, called repeatedly with no, one or several "
       "arguments, before and after shading.",
       NeedsEntries<CheckNotifications>},
      {"any-call-order",
       "The entries depend on no calling order: shade needs no earlier call "
       "and gives the same results after any sequence of the others.",
       NeedsEntries<CheckAnyOrder>},
      {"shade-values",
       "VelkShaderShade writes color times source color into filteredColor, "
       "component by component, unclamped, each product rounded once.",
       NeedsEntries<CheckShadeValues>},
      {"shade-ieee-specials",
       "Infinities, infinity times zero, NaN operands, subnormal products and "
       "products beyond the float range come out as IEEE multiplication "
       "gives them.",
       NeedsEntries<CheckShadeIeeeSpecials>},
      {"shade-alpha-bits",
       "VelkShaderShade copies the source alpha into the sample bit for bit, "
       "signalling NaNs and subnormals included.",
       NeedsEntries<CheckShadeAlphaBits>},
      {"shade-writes-only-its-fields",
       "VelkShaderShade writes nothing but the sample's alpha and "
       "filteredColor: every other byte of the call, sample and source "
       "records, offset 308 on, and the memory around them is unchanged.",
       NeedsEntries<CheckShadeWritesOnlyItsFields>},
      {"shade-aliased-records",
       "VelkShaderShade gives the same results when sample and source point "
       "to the same record.",
       NeedsEntries<CheckShadeAliasedRecords>},
      {"shade-rounding-modes",
       "Every product is the correctly rounded float product in each of the "
       "four IEEE rounding modes set by the host.",
       NeedsEntries<CheckRoundingModes>},
      {"shade-x87-24-bit-precision",
       "Products stay correctly rounded when the host has left the x87 "
       "precision control at 24 bits, as graphics libraries do.",
       NeedsEntries<CheckX87Precision24>},
      {"fp-control-preserved",
       "Every entry leaves the x87 control word and MXCSR as it found them.",
       NeedsEntries<CheckFpControlPreserved>},
      {"threads",
       "Eight threads shading their own samples against one shared source "
       "at once all get exact results, and the source is untouched.",
       NeedsEntries<CheckThreads>},
      {"null-records",
       "A null ShaderInfo, a null ShadeCall, or a null sample or source in "
       "it, is ignored: the entry returns 0 and writes nothing.",
       NeedsEntries<CheckNullRecords>},
      {"cdecl-caller-removes-arguments",
       "On 32-bit x86 every entry leaves the arguments for the caller to "
       "remove (cdecl), so any argument list is safe.",
       NeedsEntries<CheckCallerRemovesArguments>},
      {"shade-4-byte-aligned-stack",
       "On 32-bit x86 VelkShaderShade is correct when called on a stack "
       "aligned to 4 bytes only, as an MSVC-built host calls it.",
       NeedsEntries<CheckShadeOnMisalignedStack>},
  };
  return checks;
}

const ContractCheck *FindCheck(const std::string &name) {
  // The loop variable has to be a reference: the address of a copy would dangle once the function
  // returned.
  for (const ContractCheck &c : ContractChecks()) {
    // The left side is a std::string, so this compares the text, case included, and not the
    // pointers. If two rows shared a name, the first would be found.
    if (name == c.name) return &c;
  }
  return nullptr;
}

}  // namespace mirel::host
