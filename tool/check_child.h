// How `check` talks to the processes that run its checks. The parent never
// loads the module: it tells each child what the file is (so the child need
// not read it again), which check to run, with which seed and time limit,
// and where to put its result. The child loads the module, runs the check
// and writes two lines to the result file: the status and the detail. Its
// stdout and stderr, which the module may write to, go to a file of their
// own and never reach the report unread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "contract_checks.h"

namespace mirel::cli {

// The hidden command a child runs: shader-host __check-child ARGS...
inline constexpr char kCheckChildCommand[] = "__check-child";

// What a child runs in place of a check, named so: the module over a golden
// record's inputs, for record and compare (record_job.h).
inline constexpr char kRecordJob[] = "record";

struct ChildRequest {
  std::string check;      // the check's name, or kRecordJob
  host::ModuleFile file;  // as the parent found it (status kOk)
  uint32_t seed = 0;
  int timeout_ms = 0;       // the child ends itself after this long
  std::string scratch_dir;  // the check's own folder
  std::string result_file;
};

std::vector<std::string> EncodeChildRequest(const ChildRequest &request);
// False for anything EncodeChildRequest did not write.
bool DecodeChildRequest(const std::vector<std::string> &args,
                        ChildRequest *request);

// The result file: "passed|failed|skipped|crashed\n", one line of detail,
// and the entries the check found usable as a number (one bit per entry).
// The crash report writes the first two lines.
std::string EncodeChildResult(const host::CheckOutcome &outcome);
// False when the file is missing or not a result.
bool ReadChildResult(const std::string &path, host::CheckOutcome *outcome);

// The child's side: runs the request and ends the process.
int RunCheckChild(const std::vector<std::string> &args);

}  // namespace mirel::cli
