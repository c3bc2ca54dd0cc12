// The work of record and compare that runs module code, done in a child
// process as each check is (check_child.h), so that a module that crashes
// or hangs is reported and never takes shader-host down. The parent gives
// the inputs as a record in the job's folder, or none to have them made
// from the seed; the child writes the module's record beside it.
#pragma once

#include <cstdint>
#include <string>

#include "check_child.h"
#include "golden_record.h"
#include "module_loader.h"

namespace mirel::cli {

// In the job's folder: the record whose inputs the child runs, if any, and
// the record the child writes.
inline constexpr char kJobInputs[] = "inputs.rec";
inline constexpr char kJobOutputs[] = "outputs.rec";

// The child's side, with the module as it loaded.
host::CheckOutcome RunRecordJob(const ChildRequest &request,
                                const host::LoadResult &load);

// What running a module over the inputs came to.
struct ModuleRun {
  enum Kind {
    kOk,           // `record` holds its outputs
    kNotLoadable,  // the module could not be loaded, or lacks entries
    kFailed,       // it crashed, hung, or the child failed otherwise
  } kind = kFailed;
  host::CheckStatus status = host::CheckStatus::kPassed;  // for kFailed
  std::string detail;  // for kNotLoadable and kFailed, naming the module
  host::GoldenRecord record;
  std::string output;  // what the child printed
  bool output_cut = false;
};

// The parent's side: runs `file` in a child over the inputs of
// `inputs_of`, or, when it is null, those made from `seed`, within
// `timeout_ms`, using `scratch_dir` for the job's files.
ModuleRun RunModuleInChild(const host::ModuleFile &file,
                           const host::GoldenRecord *inputs_of, uint32_t seed,
                           int timeout_ms, const std::string &scratch_dir);

}  // namespace mirel::cli
