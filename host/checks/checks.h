// The individual contract checks; contract_checks.cpp puts them in a table
// that says what each needs.
#pragma once

#include "contract_checks.h"

namespace mirel::host {

// The module and its entries.
CheckOutcome CheckLoad(const CheckContext &ctx);
CheckOutcome CheckEntriesPresent(const CheckContext &ctx);
CheckOutcome CheckEntriesReturn(const CheckContext &ctx);
CheckOutcome CheckDescribeFlags(const CheckContext &ctx);
CheckOutcome CheckNotifications(const CheckContext &ctx);
CheckOutcome CheckNotificationsReadNoArguments(const CheckContext &ctx);
CheckOutcome CheckAnyOrder(const CheckContext &ctx);
// What shade writes, and where.
CheckOutcome CheckShadeValues(const CheckContext &ctx);
CheckOutcome CheckShadeIeeeSpecials(const CheckContext &ctx);
CheckOutcome CheckShadeAlphaBits(const CheckContext &ctx);
CheckOutcome CheckShadeWritesOnlyItsFields(const CheckContext &ctx);
CheckOutcome CheckNoWritePastRecords(const CheckContext &ctx);
CheckOutcome CheckShadeAliasedRecords(const CheckContext &ctx);
CheckOutcome CheckNullRecords(const CheckContext &ctx);
CheckOutcome CheckThreads(const CheckContext &ctx);
// Floating point.
CheckOutcome CheckRoundingModes(const CheckContext &ctx);
CheckOutcome CheckX87Precision24(const CheckContext &ctx);
CheckOutcome CheckFpControlPreserved(const CheckContext &ctx);
CheckOutcome CheckFpExceptionFlagsKept(const CheckContext &ctx);
// The calling convention at the machine level.
CheckOutcome CheckCpuStateRestored(const CheckContext &ctx);
CheckOutcome CheckCallerRemovesArguments(const CheckContext &ctx);
CheckOutcome CheckShadeOnMisalignedStack(const CheckContext &ctx);
// Recommended practice.
CheckOutcome CheckShadeNoHeap(const CheckContext &ctx);
CheckOutcome CheckShadeNoOutput(const CheckContext &ctx);

}  // namespace mirel::host
