// How `bench` talks to the process that calls the module. The parent never
// loads the module: it tells the child what the file is, how many threads,
// repeats and seconds, its time limit, and where to write its figures (a
// line at a time, bench_report.h) and a crash note. The child's stdout and
// stderr, which the module may write to, go to a file of their own.
#pragma once

#include <string>
#include <vector>

#include "module_loader.h"

namespace mirel::cli {

// The hidden command the child runs: shader-host __bench-child ARGS...
inline constexpr char kBenchChildCommand[] = "__bench-child";

struct BenchRequest {
  host::ModuleFile file;  // as the parent found it (status kOk)
  unsigned threads = 1;   // the second thread count, after 1
  unsigned repeats = 1;
  int measure_ms = 0;  // the time the shade calls are given, in all
  int timeout_ms = 0;  // the child ends itself after this long
  std::string result_file, crash_file;
};

std::vector<std::string> EncodeBenchRequest(const BenchRequest &request);
// False for anything EncodeBenchRequest did not write.
bool DecodeBenchRequest(const std::vector<std::string> &args,
                        BenchRequest *request);

// The child's side: runs the request and ends the process.
int RunBenchChild(const std::vector<std::string> &args);

}  // namespace mirel::cli
