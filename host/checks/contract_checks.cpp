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
  return "unknown";
}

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

const std::vector<ContractCheck> &ContractChecks() {
  constexpr CheckLevel kRequired = CheckLevel::kRequired;
  constexpr CheckLevel kRecommended = CheckLevel::kRecommended;
  constexpr CheckNeeds kFile = CheckNeeds::kFile;
  constexpr CheckNeeds kLoaded = CheckNeeds::kLoaded;
  constexpr CheckNeeds kEntries = CheckNeeds::kEntries;
  static const std::vector<ContractCheck> checks = {
      {"load",
       "The module loads and unloads, and whatever it runs when loaded and "
       "unloaded returns.",
       kRequired, kFile, CheckLoad},
      {"entries-present",
       "The module exports VelkShaderInformation, VelkShaderInitialize, "
       "VelkShaderHostInfo, VelkShaderFinish and VelkShaderShade by those "
       "undecorated names.",
       kRequired, kLoaded, CheckEntriesPresent},
      {"entries-return",
       "Each entry returns within a second or two when called once with "
       "ordinary records.",
       kRequired, kLoaded, CheckEntriesReturn},
      {"describe-flags",
       "VelkShaderInformation sets bit 0 of flags, leaves bits 1 to 31 and "
       "every other byte as the host set them, returns 0, and a second call "
       "changes nothing.",
       kRequired, kEntries, CheckDescribeFlags},
      {"notifications-ignore-arguments",
       "VelkShaderInitialize, VelkShaderHostInfo and VelkShaderFinish return 0 "
       "and change nothing, called repeatedly with no, one or several "
       "arguments, before and after shading.",
       kRequired, kEntries, CheckNotifications},
      {"notifications-read-no-arguments",
       "VelkShaderInitialize, VelkShaderHostInfo and VelkShaderFinish read no "
       "argument: called with none, they leave alone the addresses in the "
       "argument registers and stack slots, which fault when read.",
       kRequired, kEntries, CheckNotificationsReadNoArguments},
      {"any-call-order",
       "The entries depend on no calling order: shade needs no earlier call "
       "and gives the same results after any sequence of the others.",
       kRequired, kEntries, CheckAnyOrder},
      {"shade-values",
       "VelkShaderShade writes color times source color into filteredColor, "
       "component by component, unclamped, each product rounded once.",
       kRequired, kEntries, CheckShadeValues},
      {"shade-ieee-specials",
       "Infinities, infinity times zero, NaN operands, subnormal products and "
       "products beyond the float range come out as IEEE multiplication "
       "gives them.",
       kRequired, kEntries, CheckShadeIeeeSpecials},
      {"shade-alpha-bits",
       "VelkShaderShade copies the source alpha into the sample bit for bit, "
       "signalling NaNs and subnormals included.",
       kRequired, kEntries, CheckShadeAlphaBits},
      {"shade-writes-only-its-fields",
       "VelkShaderShade writes nothing but the sample's alpha and "
       "filteredColor: every other byte of the call, sample and source "
       "records, offset 308 on, and the memory around them is unchanged.",
       kRequired, kEntries, CheckShadeWritesOnlyItsFields},
      {"no-write-past-records",
       "No entry writes past a record's last field, not even to put back "
       "the bytes it read: the page right after each record is read-only.",
       kRequired, kEntries, CheckNoWritePastRecords},
      {"shade-aliased-records",
       "VelkShaderShade gives the same results when sample and source point "
       "to the same record.",
       kRequired, kEntries, CheckShadeAliasedRecords},
      {"shade-rounding-modes",
       "Every product is the correctly rounded float product in each of the "
       "four IEEE rounding modes set by the host.",
       kRequired, kEntries, CheckRoundingModes},
      {"shade-x87-24-bit-precision",
       "On 32-bit x86, products stay correctly rounded when the host has left "
       "the x87 precision control at 24 bits, as graphics libraries do.",
       kRequired, kEntries, CheckX87Precision24},
      {"fp-control-preserved",
       "Every entry leaves the x87 control word and MXCSR as it found them.",
       kRequired, kEntries, CheckFpControlPreserved},
      {"fp-exception-flags-kept",
       "Every entry keeps the sticky floating-point exception flags the host "
       "had set, in the x87 status word and in MXCSR: it may add flags, "
       "never clear them.",
       kRequired, kEntries, CheckFpExceptionFlagsKept},
      {"cpu-state-restored",
       "After every entry the x87 register stack is empty, the direction "
       "flag is clear and each callee-saved register holds what it held at "
       "the call.",
       kRequired, kEntries, CheckCpuStateRestored},
      {"threads",
       "Eight threads shading their own samples against one shared source "
       "at once all get exact results, and the source is untouched.",
       kRequired, kEntries, CheckThreads},
      {"null-records",
       "A null ShaderInfo, a null ShadeCall, or a null sample or source in "
       "it, is ignored: the entry returns 0 and writes nothing.",
       kRequired, kEntries, CheckNullRecords},
      {"cdecl-caller-removes-arguments",
       "On 32-bit x86 every entry leaves the arguments for the caller to "
       "remove (cdecl), so any argument list is safe.",
       kRequired, kEntries, CheckCallerRemovesArguments},
      {"shade-4-byte-aligned-stack",
       "On 32-bit x86 VelkShaderShade is correct when called on a stack "
       "aligned to 4 bytes only, as an MSVC-built host calls it.",
       kRequired, kEntries, CheckShadeOnMisalignedStack},
      {"shade-no-heap",
       "VelkShaderShade allocates nothing from the C heap (malloc, operator "
       "new, HeapAlloc and the like), so it never waits on the heap's lock.",
       kRecommended, kEntries, CheckShadeNoHeap},
      {"shade-no-output", "VelkShaderShade writes nothing to stdout or stderr.",
       kRecommended, kEntries, CheckShadeNoOutput},
  };
  return checks;
}

const ContractCheck *FindCheck(const std::string &name) {
  for (const ContractCheck &c : ContractChecks()) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

std::vector<const ContractCheck *> Preconditions(const ContractCheck &check) {
  std::vector<const ContractCheck *> out;
  for (const ContractCheck &c : ContractChecks()) {
    if (c.needs < check.needs) out.push_back(&c);
  }
  return out;
}

CheckOutcome RunCheck(const ContractCheck &check, const CheckContext &ctx) {
  if (check.needs != CheckNeeds::kFile &&
      (ctx.load == nullptr || ctx.load->module == nullptr)) {
    return Skipped("the module did not load: " +
                   (ctx.load != nullptr ? ctx.load->message : std::string()));
  }
  if (check.needs == CheckNeeds::kEntries && !ctx.load->missing.empty()) {
    return Skipped("the module lacks entries: " + ctx.load->message);
  }
  return check.run(ctx);
}

}  // namespace mirel::host
