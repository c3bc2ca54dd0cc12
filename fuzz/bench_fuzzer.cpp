// Fuzzes the bench command's result file and reports on arbitrary bytes:
// the result file's text, the module path, a detail and what the module's
// process printed (the input split at NUL bytes). Whatever the result file
// holds, what was read of it must be written and read back to the same
// figures, bit for bit, the JSON must parse back with the path made safe,
// and the text must be made.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_report.h"
#include "check_report_output.h"

using namespace mirel;

namespace {

void Require(bool holds) {
  if (!holds) std::abort();
}

// The lines the child would have written for these figures.
std::string Lines(const cli::BenchFigures &f) {
  std::string text;
  if (!f.load_us.empty()) text += cli::TimesLine("load", f.load_us);
  if (!f.unload_us.empty()) text += cli::TimesLine("unload", f.unload_us);
  for (const cli::ShadeFigures &s : f.shade) text += cli::ShadeLine(s);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < size && parts.size() < 4; ++i) {
    if (data[i] == 0) {
      parts.emplace_back();
    } else {
      parts.back() += static_cast<char>(data[i]);
    }
  }
  parts.resize(4);

  cli::BenchReport report;
  (void)cli::ReadBenchFigures(parts[0], &report.figures);
  const cli::BenchFigures &f = report.figures;
  cli::BenchFigures again;
  Require(cli::ReadBenchFigures(Lines(f), &again));
  Require(again.load_us == f.load_us && again.unload_us == f.unload_us);
  Require(again.shade.size() == f.shade.size());
  for (size_t i = 0; i < f.shade.size(); ++i) {
    Require(again.shade[i].threads == f.shade[i].threads &&
            again.shade[i].module_ns == f.shade[i].module_ns &&
            again.shade[i].least_ns == f.shade[i].least_ns);
  }

  report.module = parts[1];
  report.detail = parts[2];
  report.output = parts[3];
  report.cores = static_cast<unsigned>(size % 64) + 1;
  report.repeats = 5;
  report.seconds = 1;
  report.status = size % 2 == 0 ? "ok" : "crashed";
  const nlohmann::json json = nlohmann::json::parse(cli::BenchJson(report));
  Require(json.at("module").get<std::string>() == cli::SafeText(parts[1]));
  Require(json.at("shade").size() == report.figures.shade.size());
  (void)cli::BenchText(report);
  (void)cli::StageText(report.figures.stage);
  return 0;
}
