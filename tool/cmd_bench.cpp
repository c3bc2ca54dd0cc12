// `shader-host bench`: what a shade call of a module costs, beside the
// host's own least body over the same records, and what its load and
// unload cost. The module runs in a process of its own, under a time
// limit, so one that crashes or hangs is reported, never waited for.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_child.h"
#include "bench_report.h"
#include "child_support.h"
#include "commands.h"
#include "module_access.h"
#include "platform_library.h"
#include "platform_process.h"

namespace mirel::cli {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const std::string &path) {
  std::ifstream in(fs::u8path(path), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Seconds(int ms) {
  char buf[32];
  (void)std::snprintf(buf, sizeof buf, "%g", ms / 1000.0);
  return buf;
}

// Why the child gave no complete result, from what it left.
void Judge(const host::ChildResult &child, const BenchRequest &request,
           bool readable, BenchReport *report) {
  const BenchFigures &f = report->figures;
  if (!f.refused.empty()) {
    // As `check` fails its load check: the file looked loadable, and the
    // platform's loader would not have it, or it has no shade entry.
    report->status = "failed";
    report->detail = f.refused;
    return;
  }
  if (readable && f.done && child.kind == host::ChildResult::kExited &&
      child.exit_code == 0) {
    return;
  }
  const std::string where = StageText(f.stage);
  report->status = "crashed";
  // The crash note: "crashed" (or "failed"), then the detail.
  std::istringstream note(ReadText(request.crash_file));
  std::string status, detail;
  if (std::getline(note, status) && std::getline(note, detail) &&
      !detail.empty()) {
    report->detail = detail + ", " + where;
  } else if (child.kind == host::ChildResult::kTimedOut) {
    report->status = "timed out";
    report->detail = "no result within " + Seconds(request.timeout_ms) +
                     " s, " + where +
                     ": the module hangs, or needs longer (--timeout)";
  } else if (child.kind == host::ChildResult::kCrashed) {
    report->detail = "the bench's process died: " + child.why + ", " + where;
  } else if (!readable) {
    report->detail =
        "the bench's process left a result it did not write, " + where;
  } else {
    report->detail = "the bench's process exited with code " +
                     std::to_string(child.exit_code) + " and no result, " +
                     where;
  }
}

}  // namespace

int RunBench(const BenchArgs &args) {
  const host::ModuleFile file = host::InspectModule(args.module);
  if (!file.ok()) {
    ReportError(file.message + LoadHint(file));
    return kExitBadInput;
  }
  std::string scratch, why;
  if (!MakeScratchDir("bench", &scratch, &why)) {
    ReportError(why);
    return kExitBadInput;
  }
  BenchReport report;
  report.module = file.path;
  report.cores = host::ProcessorCount();
  report.repeats = args.repeats;
  report.seconds = args.seconds;

  BenchRequest request;
  request.file = file;
  request.threads = args.threads != 0 ? args.threads : report.cores;
  request.repeats = args.repeats;
  request.measure_ms = static_cast<int>(std::lround(args.seconds * 1000));
  request.timeout_ms = request.measure_ms + args.timeout_seconds * 1000;
  request.result_file = host::JoinPath(scratch, "result");
  request.crash_file = host::JoinPath(scratch, "crash");
  const std::string output_file = host::JoinPath(scratch, "output");
  std::vector<std::string> child_args = {kBenchChildCommand};
  for (std::string &a : EncodeBenchRequest(request)) child_args.push_back(a);
  const host::ChildResult child =
      host::RunChild(host::ExecutablePath(), child_args,
                     request.timeout_ms + kParentGraceMs, output_file);

  int exit_code = kExitOk;
  if (child.kind == host::ChildResult::kNotStarted) {
    ReportError("cannot start the bench's process: " + child.why);
    exit_code = kExitBadInput;
  } else {
    const bool readable =
        ReadBenchFigures(ReadText(request.result_file), &report.figures);
    report.output = ReadKeptOutput(output_file, &report.output_cut);
    Judge(child, request, readable, &report);
    const std::string text = args.json ? BenchJson(report) : BenchText(report);
    if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
      ReportError(std::string("cannot write the report to stdout: ") +
                  std::strerror(errno));
      exit_code = kExitBadInput;
    } else if (report.status != "ok") {
      exit_code = kExitFailed;
    }
  }
  std::error_code ec;
  fs::remove_all(fs::u8path(scratch), ec);
  return exit_code;
}

}  // namespace mirel::cli
