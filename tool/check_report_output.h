// The ways `check` reports: lines for a person, JSON for a program, and a
// JUnit XML file for a CI system. Each is well formed whatever a module
// printed and whatever bytes its path holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "check_runner.h"

namespace mirel::cli {

struct CheckSummary {
  std::string module;  // the path, as given to the loader
  uint32_t seed = 0;
  bool strict = false;  // recommended checks count as failures
  std::vector<CheckRecord> records;
  double seconds = 0;

  int passed = 0, failed = 0, warnings = 0, skipped = 0;
  // Fills the counts from the records.
  void Count();
};

// What a record counts as: a failure of a required check (or, strict, of a
// recommended one), or a warning (a recommended check, not strict).
bool IsFailure(const CheckRecord &r, bool strict);
bool IsWarning(const CheckRecord &r, bool strict);

// Bytes from outside made safe for a report: valid UTF-8 (each stray byte
// becomes U+FFFD), control characters other than tab and newline shown as
// \xNN (CR LF becomes LF), and nothing XML 1.0 forbids.
std::string SafeText(const std::string &bytes);

// The person's report: the lines of one record ("passed     load", with
// the detail and the captured output indented under it).
std::string RecordLines(const CheckRecord &r, bool strict);
// What a module's process printed, made safe, a line each after `prefix`,
// and a line saying so if more was printed than kept.
std::string PrintedLines(const std::string &output, bool cut,
                         const std::string &prefix);
// "22 passed, 1 failed, 1 warning, 0 skipped".
std::string SummaryLine(const CheckSummary &s);
// "replay with: shader-host check '/path' --seed N", quoted for a shell.
std::string ReplayLine(const CheckSummary &s);

std::string ToJson(const CheckSummary &s);
std::string ToJUnit(const CheckSummary &s);

}  // namespace mirel::cli
