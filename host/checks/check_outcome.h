// What a check comes to: its status and, when it did not pass, what was
// seen against what was expected.
#pragma once

#include <cstdint>
#include <string>

namespace mirel::host {

enum class CheckStatus { kPassed, kFailed, kSkipped, kCrashed, kTimedOut };

// "passed", "failed", "skipped", "crashed", "timed out".
const char *StatusName(CheckStatus status);
// The status of that name; false for any other text.
bool StatusFromName(const std::string &name, CheckStatus *status);

struct CheckOutcome {
  CheckStatus status = CheckStatus::kPassed;
  std::string detail;  // on failure: what was seen against what was expected
  // A call into the module never returned and its thread is still in the
  // module: the process must not unload it, and should end soon.
  bool left_thread_in_module = false;
  // For the checks of the entries themselves: the entries found usable
  // (present, or returning), one bit per entry.
  uint32_t usable_entries = 0;
};

}  // namespace mirel::host
