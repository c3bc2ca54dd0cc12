/*
 * Names the entry for the crash report, calls it through the probe or as a plain C function,
 * stores what the probe saw in last_ and clears the name before handing back the entry's status.
 */
#include "entry_calls.h"

#include <cstring>

#include "crash_report.h"

namespace mirel::host {

int32_t EntryCalls::Call(Entry e, const uintptr_t *args, uint32_t count,
                         const uintptr_t *poison, uint32_t misalign) {
  const void *fn = EntryAddress(entries_, e);
  NoteCurrentCall(EntryName(e));
#if MIREL_HAVE_CALL_PROBE
  const ProbeResult p = ProbeCall(fn, args, count, misalign, poison);
  last_.stack_change = p.stack_change;
  last_.clobbered = p.clobbered;
  last_.direction_flag = p.direction_flag;
  last_.x87_in_use = p.x87_in_use;
  NoteCurrentCall(nullptr);
  return static_cast<int32_t>(p.eax);
#else
  // Elsewhere a plain C call, with as many pointer-sized arguments as given.
  (void)poison;
  (void)misalign;
  uintptr_t a[8] = {};
  // Slots past count stay zero and arguments past the eighth are dropped; the callee is passed
  // eight in either case.
  for (uint32_t i = 0; i < count && i < 8; ++i) a[i] = args[i];
  using Fn = int32_t (*)(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                         uintptr_t, uintptr_t, uintptr_t);
  Fn call;
  std::memcpy(&call, &fn, sizeof call);
  const int32_t status = call(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
  // Nothing measured this call, so the effects go back to their defaults.
  last_ = {};
  NoteCurrentCall(nullptr);
  return status;
#endif
}

}  // namespace mirel::host
