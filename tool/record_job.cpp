/*
 * Runs a module in a child process and brings its results back through files in a scratch folder.
 * RunModuleInChild is the parent's half: it prepares the folder, starts the child, waits for its
 * outcome and decodes the record left there. RunRecordJob is the child's half, which gets its
 * inputs, runs the module on them and writes that record. Both must agree on the names kJobInputs
 * and kJobOutputs.
 */
#include "record_job.h"

#include <filesystem>
#include <vector>

#include "check_runner.h"
#include "golden_run.h"
#include "mirel_version.h"
#include "platform_files.h"
#include "record_file.h"

namespace mirel::cli {
namespace {

namespace fs = std::filesystem;

// Goes through u8path and u8string because these strings are UTF-8, which a plain path on Windows
// would read in another encoding.
std::string InFolder(const std::string &dir, const char *name) {
  return (fs::u8path(dir) / name).u8string();
}

}  // namespace

host::CheckOutcome RunRecordJob(const ChildRequest &request,
                                const host::LoadResult &load) {
  // RunModuleInChild turns a skipped outcome into kNotLoadable, which keeps a module that can't
  // load apart from one that fails while running.
  if (!load.ok()) return {host::CheckStatus::kSkipped, load.message};
  host::GoldenRecord record;
  const std::string inputs = InFolder(request.scratch_dir, kJobInputs);
  std::error_code ec;
  // The file's presence alone decides: with it the seed is ignored, without it the inputs are made
  // from the seed.
  if (fs::exists(fs::u8path(inputs), ec)) {
    std::vector<unsigned char> bytes;
    std::string error =
        host::ReadWholeFile(inputs, host::kMaxRecordBytes, &bytes);
    host::GoldenRecord given;
    if (error.empty()) {
      const host::RecordRead read =
          host::DecodeRecord(bytes.data(), bytes.size(), &given);
      if (!read.ok()) error = inputs + ": " + read.why;
    }
    if (!error.empty()) return {host::CheckStatus::kFailed, error};
    record.inputs = std::move(given.inputs);
  } else {
    record.inputs = host::MakeGoldenInputs(request.seed);
  }
  record.host = std::string("shader-host ") + MIREL_VERSION;
  record.target = host::ThisTarget();
  record.settings = host::RunGolden(load.module->entries(), record.inputs);
  const std::string error = host::WriteFileAtomically(
      InFolder(request.scratch_dir, kJobOutputs), host::EncodeRecord(record));
  if (!error.empty()) return {host::CheckStatus::kFailed, error};
  return {};
}

ModuleRun RunModuleInChild(const host::ModuleFile &file,
                           const host::GoldenRecord *inputs_of, uint32_t seed,
                           int timeout_ms, const std::string &scratch_dir) {
  ModuleRun run;
  std::error_code ec;
  // A leftover inputs file would override the seed, and a leftover outputs file could pass for
  // this run's result. Everything in the folder is deleted, so it must hold nothing the caller
  // wants to keep.
  fs::remove_all(fs::u8path(scratch_dir), ec);
  fs::create_directories(fs::u8path(scratch_dir), ec);
  if (inputs_of != nullptr) {
    // Only the inputs matter to the child; the outputs go along unread.
    const std::string error = host::WriteFileAtomically(
        InFolder(scratch_dir, kJobInputs), host::EncodeRecord(*inputs_of));
    if (!error.empty()) {
      run.detail = error;
      return run;
    }
  }
  ChildRequest request;
  request.check = kRecordJob;
  request.file = file;
  request.seed = seed;
  request.timeout_ms = timeout_ms;
  request.scratch_dir = scratch_dir;
  request.result_file = InFolder(scratch_dir, "result");
  const ChildRun child = RunOneChild(request, InFolder(scratch_dir, "output"));
  // Copied before the outcome is examined, so the caller has the child's output for failed runs
  // too.
  run.output = child.output;
  run.output_cut = child.output_cut;
  run.status = child.outcome.status;
  switch (child.outcome.status) {
    case host::CheckStatus::kPassed: break;
    case host::CheckStatus::kSkipped:
      run.kind = ModuleRun::kNotLoadable;
      run.detail = child.outcome.detail;
      return run;
    default:
      run.kind = ModuleRun::kFailed;
      run.detail = file.path + " " + host::StatusName(child.outcome.status) +
                   ": " + child.outcome.detail;
      return run;
  }
  const std::string outputs = InFolder(scratch_dir, kJobOutputs);
  std::vector<unsigned char> bytes;
  std::string error =
      host::ReadWholeFile(outputs, host::kMaxRecordBytes, &bytes);
  if (error.empty()) {
    const host::RecordRead read =
        host::DecodeRecord(bytes.data(), bytes.size(), &run.record);
    if (!read.ok()) error = outputs + ": " + read.why;
  }
  if (!error.empty()) {
    run.kind = ModuleRun::kFailed;
    // The child reported a pass but its record can't be read, so the kPassed copied earlier is
    // replaced and the run counts as crashed.
    run.status = host::CheckStatus::kCrashed;
    run.detail = file.path + ": its run left no record: " + error;
    return run;
  }
  // Set only once the record has been decoded, so kOk means run.record is filled.
  run.kind = ModuleRun::kOk;
  return run;
}

}  // namespace mirel::cli
