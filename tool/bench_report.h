// What `bench` measured and how it says so. The process that calls the
// module writes its figures to a result file a line at a time, as it goes,
// so that the figures of the stages before a crash or a hang are kept and
// the stage it was in is known:
//   stage load             loading and unloading the module begins
//   load US...             each load's microseconds, the first first
//   unload US...           each unload's
//   stage shade N          shade calls at N threads begin
//   shade N MOD LEAST ...  the nanoseconds a call took, module and least
//                          body, one pair per repeat
//   refused MESSAGE        the loader would not load it, or it has no shade
//                          entry (no figures follow)
//   done
#pragma once

#include <string>
#include <vector>

#include "call_timing.h"

namespace mirel::cli {

struct ShadeFigures {
  unsigned threads = 0;
  std::vector<double> module_ns, least_ns;  // one of each per repeat
  // The median of the repeats' own ratios, module over least body.
  double Ratio() const;
};

struct BenchFigures {
  std::vector<double> load_us, unload_us;
  std::vector<ShadeFigures> shade;
  std::string stage;    // the last one begun: "load", "shade N"
  std::string refused;  // why it cannot be timed
  bool done = false;
};

// The lines of the result file, each ending in a newline.
std::string StageLine(const std::string &stage);
std::string TimesLine(const std::string &what, const std::vector<double> &v);
std::string ShadeLine(const ShadeFigures &f);
std::string RefusedLine(const std::string &message);
std::string DoneLine();

// Reads a result file's text; false for anything its lines do not say
// (what was read before the first such line is kept).
bool ReadBenchFigures(const std::string &text, BenchFigures *out);

struct BenchReport {
  std::string module;  // the path, as given to the loader
  unsigned cores = 1;  // the processors this process may run on
  unsigned repeats = 0;
  double seconds = 0;  // the measuring time asked for
  // "ok", "failed" (it cannot be loaded or has no shade entry), "crashed"
  // or "timed out"
  std::string status = "ok";
  std::string detail;  // why, when not ok
  BenchFigures figures;
  std::string output;  // what the module's process printed
  bool output_cut = false;
};

// The person's report, and the program's.
std::string BenchText(const BenchReport &r);
std::string BenchJson(const BenchReport &r);

// What a stage was doing, for a report: "while timing shade calls at 4
// threads".
std::string StageText(const std::string &stage);

}  // namespace mirel::cli
