// The individual contract checks, by the file that holds them;
// contract_checks.cpp puts them in a table that says what each needs.
#pragma once

#include "contract_checks.h"

namespace mirel::host {

// entries.cpp: the module as a whole.
CheckOutcome CheckLoad(const CheckContext &ctx);
CheckOutcome CheckEntriesPresent(const CheckContext &ctx);
CheckOutcome CheckEntriesReturn(const CheckContext &ctx);
CheckOutcome CheckAnyOrder(const CheckContext &ctx);
CheckOutcome CheckNoWritePastRecords(const CheckContext &ctx);
CheckOutcome CheckNullRecords(const CheckContext &ctx);
// file.cpp: the module file, read without loading it.
CheckOutcome CheckNoCodeAtLoad(const CheckContext &ctx);
CheckOutcome CheckSystemImportsOnly(const CheckContext &ctx);
// describe.cpp
CheckOutcome CheckDescribeFlags(const CheckContext &ctx);
// notify.cpp
CheckOutcome CheckNotifications(const CheckContext &ctx);
CheckOutcome CheckNotificationsReadNoArguments(const CheckContext &ctx);
// shade.cpp: what shade writes, and where; and recommended practice.
CheckOutcome CheckShadeValues(const CheckContext &ctx);
CheckOutcome CheckShadeIeeeSpecials(const CheckContext &ctx);
CheckOutcome CheckShadeAlphaBits(const CheckContext &ctx);
CheckOutcome CheckShadeWritesOnlyItsFields(const CheckContext &ctx);
CheckOutcome CheckShadeAliasedRecords(const CheckContext &ctx);
CheckOutcome CheckThreads(const CheckContext &ctx);
CheckOutcome CheckShadeNoHeap(const CheckContext &ctx);
CheckOutcome CheckShadeNoOutput(const CheckContext &ctx);
// fp.cpp: floating point.
CheckOutcome CheckRoundingModes(const CheckContext &ctx);
CheckOutcome CheckX87Precision24(const CheckContext &ctx);
CheckOutcome CheckFpControlPreserved(const CheckContext &ctx);
CheckOutcome CheckFpExceptionFlagsKept(const CheckContext &ctx);
// abi.cpp: the calling convention at the machine level.
CheckOutcome CheckCpuStateRestored(const CheckContext &ctx);
CheckOutcome CheckCallerRemovesArguments(const CheckContext &ctx);
CheckOutcome CheckShadeOnMisalignedStack(const CheckContext &ctx);

}  // namespace mirel::host
