// The individual contract checks; contract_checks.cpp puts them in a table.
// Every check but CheckEntriesPresent expects all five entries present.
#pragma once

#include "contract_checks.h"

namespace mirel::host {

// These share one signature, context in and outcome out, so a single table can hold them and a
// caller can run them alike.
CheckOutcome CheckEntriesPresent(const CheckContext &ctx);
CheckOutcome CheckDescribeFlags(const CheckContext &ctx);
CheckOutcome CheckNotifications(const CheckContext &ctx);
CheckOutcome CheckAnyOrder(const CheckContext &ctx);
CheckOutcome CheckShadeValues(const CheckContext &ctx);
CheckOutcome CheckShadeIeeeSpecials(const CheckContext &ctx);
CheckOutcome CheckShadeAlphaBits(const CheckContext &ctx);
CheckOutcome CheckShadeWritesOnlyItsFields(const CheckContext &ctx);
CheckOutcome CheckShadeAliasedRecords(const CheckContext &ctx);
CheckOutcome CheckNullRecords(const CheckContext &ctx);
CheckOutcome CheckThreads(const CheckContext &ctx);
CheckOutcome CheckRoundingModes(const CheckContext &ctx);
CheckOutcome CheckX87Precision24(const CheckContext &ctx);
CheckOutcome CheckFpControlPreserved(const CheckContext &ctx);
// Fails if the stack pointer moved across a call; entries that take no record are tried with zero
// to eight arguments. Skipped except on 32-bit x86.
CheckOutcome CheckCallerRemovesArguments(const CheckContext &ctx);
// Tests the probe's own alignment first, then shades at 4, 8 and 12 bytes off.
CheckOutcome CheckShadeOnMisalignedStack(const CheckContext &ctx);

}  // namespace mirel::host
