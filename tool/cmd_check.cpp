// `shader-host check`: the contract checks, each in a child process of its
// own unless --in-process, several at once, so a module that crashes or
// hangs costs one check, not the run, and never this process.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "check_report_output.h"
#include "check_runner.h"
#include "commands.h"
#include "module_access.h"
#include "platform_files.h"
#include "platform_process.h"

namespace mirel::cli {
namespace {

namespace fs = std::filesystem;
using host::ContractCheck;

void PrintList() {
  for (const ContractCheck &c : host::ContractChecks()) {
    std::printf(
        "%s%s\n    %s\n", c.name,
        c.level == host::CheckLevel::kRecommended ? " (recommended)" : "",
        c.description);
  }
}

struct Output {
  std::FILE *report;
  bool json, only_failed, stream, strict;
  size_t total, done = 0;
};

// As each check ends: its lines on the report when they go in order (one
// job, plain text), else a progress line on stderr.
void OnFinished(Output &out, const CheckRecord &r, bool reported) {
  ++out.done;
  if (out.stream) {
    if (!reported) return;
    if (!out.only_failed || IsFailure(r, out.strict) ||
        IsWarning(r, out.strict)) {
      (void)std::fputs(RecordLines(r, out.strict).c_str(), out.report);
      (void)std::fflush(out.report);
    }
    return;
  }
  const std::string status =
      IsWarning(r, out.strict) ? "warning" : host::StatusName(r.outcome.status);
  (void)std::fprintf(stderr, "[%2zu/%zu] %-9s %s (%.2f s)\n", out.done,
                     out.total, status.c_str(), r.check->name, r.seconds);
  (void)std::fflush(stderr);
}

}  // namespace

int RunCheck(const CheckArgs &args) {
  if (args.list) {
    PrintList();
    return kExitOk;
  }
  std::vector<const ContractCheck *> selected;
  if (args.only) {
    const ContractCheck *c = host::FindCheck(*args.only);
    if (c == nullptr) {
      return UsageError("check",
                        "no check named '" + *args.only + "' (see --list)");
    }
    selected.push_back(c);
  } else {
    for (const ContractCheck &c : host::ContractChecks())
      selected.push_back(&c);
  }
  const size_t total = WithPreconditions(selected).size();
  unsigned jobs = args.jobs != 0 ? args.jobs
                                 : static_cast<unsigned>(std::min<size_t>(
                                       host::ProcessorCount(), total));
  if (args.in_process) jobs = 1;

  const host::ModuleFile file = host::InspectModule(args.module);
  if (!file.ok()) {
    ReportError(file.message + LoadHint(file));
    return kExitBadInput;
  }
  CheckRunSettings settings;
  if (args.seed) settings.seed = *args.seed;
  settings.timeout_ms = args.timeout_seconds * 1000;
  settings.jobs = jobs;
  settings.in_process = args.in_process;
  std::string why;
  if (!MakeScratchDir("check", &settings.scratch_dir, &why)) {
    ReportError(why);
    return kExitBadInput;
  }

  int exit_code = kExitOk;
  {
    // From here on the module may print (in this process, or its children's
    // startup may): only the report goes to stdout.
    host::StdoutToStderr set_aside;
    Output out{set_aside.report(),      args.json,   args.only_failed,
               !args.json && jobs == 1, args.strict, total};
    CheckSummary summary;
    summary.module = file.path;
    summary.seed = settings.seed;
    summary.strict = out.strict;
    if (!out.json) {
      (void)std::fprintf(out.report, "checking %s (seed %u, %u job%s)\n",
                         SafeText(file.path).c_str(), settings.seed,
                         settings.jobs, settings.jobs == 1 ? "" : "s");
      (void)std::fflush(out.report);
    }
    const auto start = std::chrono::steady_clock::now();
    summary.records = RunChecks(file, selected, settings,
                                [&out](const CheckRecord &r, bool reported) {
                                  OnFinished(out, r, reported);
                                });
    summary.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count();
    summary.Count();

    if (args.junit) {
      const std::string text = ToJUnit(summary);
      const std::string error = host::WriteFileAtomically(
          *args.junit, std::vector<unsigned char>(text.begin(), text.end()));
      if (!error.empty()) {
        ReportError(error);
        exit_code = kExitBadInput;
      }
    }
    if (out.only_failed) {
      std::vector<CheckRecord> kept;
      for (CheckRecord &r : summary.records) {
        if (IsFailure(r, out.strict) || IsWarning(r, out.strict)) {
          kept.push_back(std::move(r));
        }
      }
      summary.records = std::move(kept);
    }
    std::string report;
    if (out.json) {
      report = ToJson(summary);
    } else {
      if (!out.stream) {
        for (const CheckRecord &r : summary.records) {
          report += RecordLines(r, out.strict);
        }
      }
      if (summary.failed > 0) report += ReplayLine(summary) + "\n";
      report += SummaryLine(summary) + "\n";
    }
    (void)std::fputs(report.c_str(), out.report);
    if (std::fflush(out.report) != 0 || std::ferror(out.report)) {
      ReportError(std::string("cannot write the report to stdout: ") +
                  std::strerror(errno));
      exit_code = kExitBadInput;
    } else if (exit_code == kExitOk && summary.failed > 0) {
      exit_code = kExitFailed;
    }
  }
  std::error_code ec;
  fs::remove_all(fs::u8path(settings.scratch_dir), ec);
  if (LeftThreadInModule()) {
    // A call that never returned is still running in the module: end now,
    // without unloading it or running anything else's teardown.
    (void)std::fflush(stdout);
    (void)std::fflush(stderr);
    std::_Exit(exit_code);
  }
  return exit_code;
}

}  // namespace mirel::cli
