// Memory a check plants where a faulty module would touch it, so that the
// touch faults at once and the crash report can say what was touched:
// records that end where a read-only page begins, and argument values that
// point into a page that cannot be read at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "call_probe.h"

namespace mirel::host {

// A ShaderInfo, ShadeCall, ShadeSample and ShadeSource, each ending exactly
// at its last field, where a read-only page begins. Filled with a pattern;
// the call record points at the sample and the source.
class GuardedRecords {
 public:
  GuardedRecords();
  ~GuardedRecords();
  GuardedRecords(const GuardedRecords &) = delete;
  GuardedRecords &operator=(const GuardedRecords &) = delete;

  // False when the pages could not be had; `error` says why.
  bool ok() const { return pages_ != nullptr; }
  const std::string &error() const { return error_; }

  unsigned char *info() { return record(0); }
  unsigned char *call() { return record(1); }
  unsigned char *sample() { return record(2); }
  unsigned char *source() { return record(3); }

 private:
  unsigned char *record(int i);
  unsigned char *pages_ = nullptr;
  size_t size_ = 0;
  std::string error_;
};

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
