// Argument values a check plants where an entry was given no argument, so
// that reading one faults at once and the crash report can say which
// register or stack slot the entry read.
#pragma once

#include <cstdint>

#include "call_probe.h"

namespace mirel::host {

#if MIREL_HAVE_CALL_PROBE
// Values for the argument registers and stack slots of a call, each an
// address inside a page that cannot be read, and noted for the crash report
// as "an argument it was not given".
class PoisonedArguments {
 public:
  PoisonedArguments();
  ~PoisonedArguments();
  PoisonedArguments(const PoisonedArguments &) = delete;
  PoisonedArguments &operator=(const PoisonedArguments &) = delete;

  bool ok() const { return page_ != nullptr; }
  const uintptr_t *values() const { return values_; }

 private:
  unsigned char *page_ = nullptr;
  uintptr_t values_[kPoisonSlots] = {};
};
#endif

}  // namespace mirel::host
