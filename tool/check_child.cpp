/*
 * Carries one check from the parent to a child process and its outcome back. EncodeChildRequest
 * turns the request into arguments, and RunCheckChild decodes them, sets the time limit and crash
 * report, opens the module if the check needs it, runs the work and writes the result file.
 * ReadChildResult is the parent's reader of that file, so its line order must match
 * EncodeChildResult.
 */
#include "check_child.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "child_support.h"
#include "crash_report.h"
#include "option_values.h"
#include "platform_process.h"
#include "record_job.h"

namespace mirel::cli {
namespace {

// The order is the format: EncodeChildRequest supplies its values in this order and
// DecodeChildRequest reads them back by position, v[0] to v[6].
const FieldNames kFields = {"--check",      "--module",  "--binary", "--seed",
                            "--timeout-ms", "--scratch", "--result"};

}  // namespace

std::vector<std::string> EncodeChildRequest(const ChildRequest &r) {
  return FieldArgs(kFields,
                   {r.check, r.file.path, host::EncodeBinaryInfo(r.file.binary),
                    std::to_string(r.seed), std::to_string(r.timeout_ms),
                    r.scratch_dir, r.result_file});
}

bool DecodeChildRequest(const std::vector<std::string> &args,
                        ChildRequest *request) {
  std::vector<std::string> v;
  if (!ReadFieldArgs(args, kFields, &v)) return false;
  ChildRequest r;
  uint64_t seed = 0, timeout = 0;
  r.check = v[0];
  r.file.path = v[1];
  // Bounds are checked before the casts below narrow the values: the seed must fit 32 bits, and
  // the timeout lies between 1 ms and 24 hours, 86400000 ms, which fits an int.
  if (!host::DecodeBinaryInfo(v[2], &r.file.binary) ||
      !ParseWholeNumber(v[3], 0, 0xffffffffu, &seed) ||
      !ParseWholeNumber(v[4], 1, uint64_t{24} * 3600 * 1000, &timeout)) {
    return false;
  }
  r.file.status = host::LoadStatus::kOk;
  r.seed = static_cast<uint32_t>(seed);
  r.timeout_ms = static_cast<int>(timeout);
  r.scratch_dir = v[5];
  r.result_file = v[6];
  *request = r;
  return true;
}

std::string EncodeChildResult(const host::CheckOutcome &outcome) {
  std::string detail = outcome.detail;
  // A line break kept in the detail would push the entries number off the third line, where
  // ReadChildResult looks for it.
  for (char &c : detail) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return std::string(host::StatusName(outcome.status)) + "\n" + detail + "\n" +
         std::to_string(outcome.usable_entries) + "\n";
}

bool ReadChildResult(const std::string &path, host::CheckOutcome *outcome) {
  std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
  std::string status, detail, usable;
  if (!std::getline(in, status)) return false;
  std::getline(in, detail);
  host::CheckOutcome out;
  // Running out of time is the parent's verdict, so a file that claims it is rejected as not a
  // result.
  if (!host::StatusFromName(status, &out.status) ||
      out.status == host::CheckStatus::kTimedOut) {
    return false;
  }
  out.detail = detail;
  // A crash note has no third line: then no entry counts as usable.
  uint64_t entries = 0;
  if (std::getline(in, usable) &&
      ParseWholeNumber(usable, 0, host::kEveryEntry, &entries)) {
    out.usable_entries = static_cast<uint32_t>(entries);
  }
  *outcome = out;
  return true;
}

int RunCheckChild(const std::vector<std::string> &args) {
  ChildRequest request;
  if (!DecodeChildRequest(args, &request)) return 2;
  // First, before any module code: the time limit and the crash report.
  host::LimitOwnRunTime(request.timeout_ms);
  host::ReportCrashesTo(request.result_file);
  const bool record_job = request.check == kRecordJob;
  const host::ContractCheck *check =
      record_job ? nullptr : host::FindCheck(request.check);
  if (!record_job && check == nullptr) return 2;

  host::LoadResult load;
  // A check that needs only the file must run without the module's load-time code, so nothing is
  // opened for it and its context gets a null load.
  if (record_job || check->needs != host::CheckNeeds::kFile) {
    host::NoteCurrentCall("the module's load-time code");
    load = host::Open(request.file);
    host::NoteCurrentCall(nullptr);
  }
  host::CheckOutcome outcome;
  if (record_job) {
    outcome = RunRecordJob(request, load);
  } else {
    const host::CheckContext ctx{
        request.file, check->needs != host::CheckNeeds::kFile ? &load : nullptr,
        request.seed, request.scratch_dir, request.timeout_ms};
    outcome = host::RunCheck(*check, ctx);
  }
  const std::string text = EncodeChildResult(outcome);
  std::ofstream out(std::filesystem::u8path(request.result_file),
                    std::ios::binary | std::ios::trunc);
  out << text;
  // Closed by hand because std::_Exit runs no destructors. A failed open, write or close leaves
  // the stream false, which makes the exit code 3.
  out.close();
  (void)std::fflush(stdout);
  (void)std::fflush(stderr);
  // Never unload: the module's teardown is the load check's business, and
  // a thread may still be inside it.
  std::_Exit(out ? 0 : 3);
}

}  // namespace mirel::cli
