// Calls a module's entries as a host does, one at a time, from one thread.
// On x86 every call goes through the call probe, so a module that breaks
// the calling convention (a callee-saved register clobbered, the direction
// flag left set, values left on the x87 stack, arguments removed) cannot
// derail the check that called it; what the call did to the CPU is kept
// for the checks that judge it. Each call is also named for the crash
// report, so a fault says which entry it happened in.
#pragma once

#include <cstdint>

#include "call_probe.h"
#include "module_loader.h"

namespace mirel::host {

// What a call did beyond its result, on machines with the probe.
struct CallEffects {
  int32_t stack_change = 0;  // bytes the callee removed (0: cdecl)
  uint32_t clobbered = 0;    // callee-saved registers not restored
  bool direction_flag = false;
  int x87_in_use = 0;
};

class EntryCalls {
 public:
  explicit EntryCalls(const ModuleEntries &entries) : entries_(entries) {}

  int32_t Information(void *info) { return Call(Entry::kInformation, info); }
  int32_t Initialize() { return Call(Entry::kInitialize, nullptr, 0); }
  int32_t HostInfo() { return Call(Entry::kHostInfo, nullptr, 0); }
  int32_t Finish() { return Call(Entry::kFinish, nullptr, 0); }
  int32_t Shade(void *call) { return Call(Entry::kShade, call); }

  // Any entry with one pointer argument (the records) or, for the
  // notifications, none.
  int32_t Call(Entry e, void *record) {
    const uintptr_t args[1] = {reinterpret_cast<uintptr_t>(record)};
    return Call(e, args, EntryTakesRecord(e) ? 1 : 0);
  }

  // Any entry with exactly these arguments; `poison` (kPoisonSlots values,
  // or null) fills the argument registers and stack slots it was not given.
  int32_t Call(Entry e, const uintptr_t *args, uint32_t count,
               const uintptr_t *poison = nullptr, uint32_t misalign = 0);

  const CallEffects &last() const { return last_; }

 private:
  const ModuleEntries &entries_;
  CallEffects last_;
};

}  // namespace mirel::host
