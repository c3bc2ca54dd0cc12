// The check of the describe entry.
#include <cstdint>

#include "check_report.h"
#include "checks.h"
#include "entry_calls.h"
#include "record_layout.h"

namespace mirel::host {

// Each case expects before | 1: 6 becomes 7 while 0xffffffff stays put, so an entry that added 1
// or stored a plain 1 would fail.
CheckOutcome CheckDescribeFlags(const CheckContext &ctx) {
  struct FlagsCase {
    uint32_t before, after;
  };
  const FlagsCase cases[] = {
      {0, 1},
      {6, 7},
      {1, 1},
      {0xfffffffeu, 0xffffffffu},
      {0xffffffffu, 0xffffffffu},
      {0x80000000u, 0x80000001u},
      {0x5a5a5a5au, 0x5a5a5a5bu},
      {0xa5a5a5a4u, 0xa5a5a5a5u},
  };
  EntryCalls calls(ctx.entries());
  CheckReport r;
  for (const FlagsCase &c : cases) {
    RecordArena arena(ctx.seed ^ c.before);
    arena.SetInfoFlags(c.before);
    // Taken once for both calls, so the two are judged against the same starting bytes, with only
    // the four flag bytes excused.
    arena.Snapshot();
    const RecordArena::Allowed flags = {arena.info(), layout::kInfoFlags, 4};
    // The second call starts from the first one's result and must leave it alone: toggling the bit
    // would pass call 1 (6 to 7) and fail call 2 (7 to 6).
    for (int call = 1; call <= 2; ++call) {
      const int32_t status = calls.Information(arena.info());
      if (status != 0) r.Fail("call %d returned %d, expected 0", call, status);
      if (arena.InfoFlags() != c.after) {
        r.Fail("flags 0x%08x became 0x%08x after call %d, expected 0x%08x",
               c.before, arena.InfoFlags(), call, c.after);
      }
      const std::string stray = arena.Changes({flags});
      if (!stray.empty()) r.Fail("wrote outside flags: %s", stray.c_str());
    }
  }
  return r.Outcome();
}

}  // namespace mirel::host
