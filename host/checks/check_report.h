// Collects a check's failures as it runs and turns them into its outcome.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

#include "check_outcome.h"

#if defined(__GNUC__)
#define MIREL_PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))
#else
#define MIREL_PRINTF_LIKE(f, a)
#endif

namespace mirel::host {

class CheckReport {
 public:
  // Records one failure, printf-style; the first few are kept verbatim.
  void Fail(const char *format, ...) MIREL_PRINTF_LIKE(2, 3) {
    ++failures_;
    if (failures_ > kKept) return;
    char line[512];
    va_list args;
    va_start(args, format);
    (void)std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (!detail_.empty()) detail_ += "; ";
    detail_ += line;
  }

  bool failed() const { return failures_ > 0; }

  CheckOutcome Outcome() const {
    if (failures_ == 0) return {CheckStatus::kPassed, {}};
    std::string detail = detail_;
    if (failures_ > kKept) {
      detail += "; and " + std::to_string(failures_ - kKept) + " more";
    }
    return {CheckStatus::kFailed, detail};
  }

 private:
  static constexpr int kKept = 4;
  int failures_ = 0;
  std::string detail_;
};

inline CheckOutcome Skipped(const std::string &why) {
  return {CheckStatus::kSkipped, why};
}

}  // namespace mirel::host
