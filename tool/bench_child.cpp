#include "bench_child.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bench_report.h"
#include "call_timing.h"
#include "child_support.h"
#include "crash_report.h"
#include "option_values.h"
#include "platform_process.h"

namespace mirel::cli {
namespace {

const FieldNames kFields = {"--module",  "--binary",     "--threads",
                            "--repeats", "--measure-ms", "--timeout-ms",
                            "--result",  "--crash"};

using Clock = std::chrono::steady_clock;

double MicrosecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start)
      .count();
}

// The result file, a line at a time, each on disk before the next stage
// begins: the parent reads what a crash or a hang left.
class ResultLines {
 public:
  explicit ResultLines(const std::string &path)
      : out_(std::filesystem::u8path(path), std::ios::binary) {}
  bool Put(const std::string &line) {
    out_ << line;
    out_.flush();
    return static_cast<bool>(out_);
  }

 private:
  std::ofstream out_;
};

[[noreturn]] void End(int code) {
  (void)std::fflush(stdout);
  (void)std::fflush(stderr);
  // Never unload what is still loaded, nor run anything's teardown: a
  // thread may still be inside the module.
  std::_Exit(code);
}

// Only the shade entry is timed: a module that lacks another is still
// measured (check says what it lacks).
void RefuseUnlessShades(const host::LoadResult &load, ResultLines &result) {
  if (load.module != nullptr && load.module->entries().shade != nullptr) {
    return;
  }
  (void)result.Put(RefusedLine(load.message));
  End(0);
}

}  // namespace

std::vector<std::string> EncodeBenchRequest(const BenchRequest &r) {
  return FieldArgs(kFields,
                   {r.file.path, host::EncodeBinaryInfo(r.file.binary),
                    std::to_string(r.threads), std::to_string(r.repeats),
                    std::to_string(r.measure_ms), std::to_string(r.timeout_ms),
                    r.result_file, r.crash_file});
}

bool DecodeBenchRequest(const std::vector<std::string> &args,
                        BenchRequest *request) {
  std::vector<std::string> v;
  if (!ReadFieldArgs(args, kFields, &v)) return false;
  constexpr uint64_t kDay = uint64_t{24} * 3600 * 1000;
  BenchRequest r;
  uint64_t threads = 0, repeats = 0, measure = 0, timeout = 0;
  r.file.path = v[0];
  if (!host::DecodeBinaryInfo(v[1], &r.file.binary) ||
      !ParseWholeNumber(v[2], 1, 1024, &threads) ||
      !ParseWholeNumber(v[3], 1, 1000, &repeats) ||
      !ParseWholeNumber(v[4], 1, kDay, &measure) ||
      !ParseWholeNumber(v[5], 1, kDay, &timeout)) {
    return false;
  }
  r.file.status = host::LoadStatus::kOk;
  r.threads = static_cast<unsigned>(threads);
  r.repeats = static_cast<unsigned>(repeats);
  r.measure_ms = static_cast<int>(measure);
  r.timeout_ms = static_cast<int>(timeout);
  r.result_file = v[6];
  r.crash_file = v[7];
  *request = r;
  return true;
}

int RunBenchChild(const std::vector<std::string> &args) {
  BenchRequest request;
  if (!DecodeBenchRequest(args, &request)) return 2;
  // First, before any module code: the time limit and the crash note.
  host::LimitOwnRunTime(request.timeout_ms);
  host::ReportCrashesTo(request.crash_file);
  ResultLines result(request.result_file);
  if (!result.Put(StageLine("load"))) End(3);

  // A load and an unload as a host does them, each timed: the first (what
  // a host pays once) and then the repeats.
  std::vector<double> load_us, unload_us;
  for (unsigned i = 0; i <= request.repeats; ++i) {
    host::NoteCurrentCall("the module's load-time code");
    const Clock::time_point start = Clock::now();
    host::LoadResult load = host::Open(request.file);
    load_us.push_back(MicrosecondsSince(start));
    host::NoteCurrentCall(nullptr);
    RefuseUnlessShades(load, result);
    host::NoteCurrentCall("the module's unload-time code");
    const Clock::time_point unload = Clock::now();
    load.module.reset();
    unload_us.push_back(MicrosecondsSince(unload));
    host::NoteCurrentCall(nullptr);
  }
  if (!result.Put(TimesLine("load", load_us)) ||
      !result.Put(TimesLine("unload", unload_us))) {
    End(3);
  }

  // Loaded once more, for the calls, and never unloaded.
  host::NoteCurrentCall("the module's load-time code");
  host::LoadResult load = host::Open(request.file);
  host::NoteCurrentCall(nullptr);
  RefuseUnlessShades(load, result);
  const ShaderShadeFn shade = load.module->entries().shade;
  std::vector<unsigned> counts = {1};
  if (request.threads > 1) counts.push_back(request.threads);
  for (unsigned threads : counts) {
    if (!result.Put(StageLine("shade " + std::to_string(threads)))) End(3);
    host::NoteCurrentCall("VelkShaderShade");
    const host::PairedTiming t = host::TimeAgainstLeastBody(
        shade, threads, request.repeats,
        request.measure_ms / 1000.0 / static_cast<double>(counts.size()));
    host::NoteCurrentCall(nullptr);
    ShadeFigures f;
    f.threads = threads;
    f.module_ns = t.module_ns;
    f.least_ns = t.least_ns;
    if (!result.Put(ShadeLine(f))) End(3);
  }
  End(result.Put(DoneLine()) ? 0 : 3);
}

}  // namespace mirel::cli
