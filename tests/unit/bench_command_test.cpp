// `shader-host bench` as a module author runs it: the module's call beside
// the host's least body, at 1 thread and more; a module that crashes or
// hangs reported within its limit; the JSON report whole; bad usage exit 2.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "module_under_test.h"

namespace mirel::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Instrumented calls cost what the sanitizer makes them cost: there the
// figures are only read for their shape.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

class BenchCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::u8path(BuildFile("bench-scratch")) / info->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir_);
  }
  // Each run's files in a folder of its own, so that runs may overlap.
  ToolRun Run(const std::vector<std::string> &args,
              const std::string &name = "run") {
    const fs::path dir = dir_ / name;
    fs::create_directories(dir);
    return RunShaderHost(args, dir.u8string(), true);
  }
  static std::string Fixture(const std::string &name) {
    return BuildFile("fixtures/" + name + ".shd");
  }
  fs::path dir_;
};

// The last word of the report's line that begins with `label`.
std::string LastWordOf(const std::string &report, const std::string &label) {
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, label.size(), label) == 0) {
      return line.substr(line.find_last_of(' ') + 1);
    }
  }
  return "";
}

void ExpectSpread(const Json &j, const std::string &what) {
  ASSERT_TRUE(j.is_object()) << what << ": " << j;
  for (const char *key : {"median", "lowest", "highest", "spread"}) {
    ASSERT_TRUE(j.contains(key) && j[key].is_number()) << what << ": " << j;
  }
  EXPECT_GT(j["median"].get<double>(), 0) << what;
  EXPECT_LE(j["lowest"].get<double>(), j["median"].get<double>()) << what;
  EXPECT_LE(j["median"].get<double>(), j["highest"].get<double>()) << what;
}

TEST_F(BenchCommandTest, ACallCostsTheLeastBodyAndAnAllocationShowsPlainly) {
  const ToolRun mirel = Run(
      {"bench", ModulePath(), "--seconds", "0.5", "--threads", "2", "--json"},
      "mirel");
  ASSERT_EQ(0, mirel.exit_code) << mirel.output << mirel.errors;
  const Json report = Json::parse(mirel.output);
  EXPECT_EQ(fs::absolute(fs::u8path(ModulePath())).u8string(),
            report.at("module").get<std::string>());
  EXPECT_GE(report.at("cores").get<int>(), 1);
  EXPECT_EQ(5, report.at("repeats").get<int>());
  EXPECT_DOUBLE_EQ(0.5, report.at("seconds").get<double>());
  EXPECT_EQ("ok", report.at("status"));
  EXPECT_EQ("", report.at("detail"));
  EXPECT_EQ("", report.at("output"));
  EXPECT_EQ(false, report.at("output_cut"));
  const Json &shade = report.at("shade");
  ASSERT_EQ(2u, shade.size()) << report;
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(i == 0 ? 1 : 2, shade[i].at("threads").get<int>());
    ExpectSpread(shade[i].at("module_ns"), "module_ns");
    ExpectSpread(shade[i].at("least_body_ns"), "least_body_ns");
    EXPECT_GT(shade[i].at("ratio").get<double>(), 0);
  }
  ExpectSpread(report.at("load_us"), "load_us");
  EXPECT_GT(report["load_us"].at("first").get<double>(), 0);
  ExpectSpread(report.at("unload_us"), "unload_us");

  // A module that takes from the heap and gives back in every call, in the
  // text a person reads.
  const ToolRun heap = Run(
      {"bench", Fixture("HeapMalloc"), "--seconds", "0.5", "--threads", "2"},
      "heap");
  ASSERT_EQ(0, heap.exit_code) << heap.output << heap.errors;
  for (const char *line :
       {"shade, 1 thread ", "shade, 2 threads ", "load ", "unload "}) {
    EXPECT_NE(std::string::npos, heap.output.find("\n" + std::string(line)))
        << line << "\n"
        << heap.output;
  }
  if (kSanitized) return;
  // Paired repeats: a busy spell of the machine falls on both sides, so
  // the bound can be close to 1 even on a loaded 2-core machine.
  const double ratio = shade[0]["ratio"].get<double>();
  EXPECT_LT(ratio, 1.5) << mirel.output;
  EXPECT_LT(shade[1]["ratio"].get<double>(), 3.0) << mirel.output;
  const double heap_ratio = std::stod(LastWordOf(heap.output, "shade, 1"));
  EXPECT_GT(heap_ratio, 2 * ratio) << heap.output;
  EXPECT_NE(std::string::npos, heap.output.find("note: a call costs "))
      << heap.output;
}

struct FaultyRun {
  const char *fixture;
  int exit_code;
  const char *status;
  const char *says;      // in the detail, or the output
  const char *natively;  // the fault itself, which a sanitizer reports first
  bool loaded;           // load figures come before the fault
};

TEST_F(BenchCommandTest, AModuleThatCrashesOrHangsIsReportedWithinItsLimit) {
  const FaultyRun cases[] = {
    {"CrashesInShade", 1, "crashed", "while timing shade calls at 1 thread",
     "writing address 0x0, in VelkShaderShade", true},
    {"HangsInShade", 1, "timed out",
     "no result within 1.2 s, while timing shade calls at 1 thread", "", true},
#if defined(_WIN32)
    // Its loader catches the fault and refuses the module.
    {"LoadCrashes", 1, "failed",
     "LoadCrashes.shd: cannot be loaded: its load-time code faulted", "",
     false},
#else
    {"LoadCrashes", 1, "crashed", "while loading and unloading it",
     "in the module's load-time code", false},
#endif
    {"LoadHangs", 1, "timed out",
     "no result within 1.2 s, while loading and unloading it", "", false},
    {"NoShadeEntry", 1, "failed",
     "NoShadeEntry.shd: missing entries: VelkShaderHostInfo, "
     "VelkShaderFinish, VelkShaderShade",
     "", false},
    // What it prints goes under the report, which stays well formed.
    {"PrintsAtLoad", 0, "ok", "hello from the module's load-time code", "",
     true},
  };
  // All at once, so that the time limits run side by side.
  struct Outcome {
    ToolRun run;
    double seconds = 0;
  };
  std::vector<Outcome> outcomes(std::size(cases));
  std::vector<std::thread> runs;
  for (size_t i = 0; i < std::size(cases); ++i) {
    runs.emplace_back([&, i] {
      const auto start = std::chrono::steady_clock::now();
      outcomes[i].run =
          Run({"bench", Fixture(cases[i].fixture), "--seconds", "0.2",
               "--threads", "2", "--timeout", "1", "--json"},
              cases[i].fixture);
      outcomes[i].seconds = std::chrono::duration<double>(
                                std::chrono::steady_clock::now() - start)
                                .count();
    });
  }
  for (std::thread &t : runs) t.join();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const FaultyRun &c = cases[i];
    const ToolRun &r = outcomes[i].run;
    EXPECT_EQ(c.exit_code, r.exit_code) << c.fixture << "\n"
                                        << r.output << r.errors;
    // Its own limit is 1.2 s; the host waits 3 s more before killing it.
    EXPECT_LT(outcomes[i].seconds, 4.0) << c.fixture;
    Json report;
    ASSERT_NO_THROW(report = Json::parse(r.output)) << c.fixture << r.output;
    EXPECT_EQ(c.status, report.at("status")) << c.fixture;
    const std::string text = report.at("detail").get<std::string>() +
                             report.at("output").get<std::string>();
    EXPECT_NE(std::string::npos, text.find(c.says))
        << c.fixture << ": " << text;
    if (!kSanitized) {
      EXPECT_NE(std::string::npos, text.find(c.natively))
          << c.fixture << ": " << text;
    }
    EXPECT_EQ(c.loaded, report.at("load_us").is_object()) << c.fixture;
    EXPECT_EQ(c.exit_code == 0, report.at("shade").size() == 2) << c.fixture;
  }
}

struct BadBench {
  const char *what;
  std::vector<std::string> args;
  const char *says;
};

TEST_F(BenchCommandTest, BadUsageOrAModuleItCannotLoadIsExit2NamingIt) {
  const std::string mod = ModulePath();
  fs::create_directories(dir_ / "folder.shd");
  std::ofstream(dir_ / "text.shd") << "not a module";
  const std::string folder = (dir_ / "folder.shd").u8string();
  const std::string text = (dir_ / "text.shd").u8string();
  const std::string absent = (dir_ / "absent.shd").u8string();
  const BadBench cases[] = {
      {"absent module", {"bench", absent}, "absent.shd: no such file"},
      {"module is a folder", {"bench", folder}, "folder.shd: is a directory"},
      {"module not a library", {"bench", text}, "text.shd: not a dynamic"},
      {"no module", {"bench"}, "usage: shader-host bench"},
      {"zero threads", {"bench", mod, "--threads", "0"}, "--threads takes"},
      {"too short", {"bench", mod, "--seconds", "0.05"}, "--seconds takes"},
      {"seconds not a number",
       {"bench", mod, "--seconds", "1s"},
       "--seconds takes"},
      {"seconds not finite",
       {"bench", mod, "--seconds", "nan"},
       "--seconds takes"},
      {"no repeats", {"bench", mod, "--repeats", "0"}, "--repeats takes"},
      {"no time limit", {"bench", mod, "--timeout", "0"}, "--timeout takes"},
      {"unknown option", {"bench", mod, "--fast"}, "unknown option --fast"},
      {"repeated flag",
       {"bench", mod, "--json", "--json"},
       "--json given twice"},
      {"two modules", {"bench", mod, mod}, "unexpected argument"},
  };
  for (const BadBench &c : cases) {
    const ToolRun r = Run(c.args);
    EXPECT_EQ(2, r.exit_code) << c.what << "\n" << r.output << r.errors;
    EXPECT_NE(std::string::npos, r.errors.find(c.says)) << c.what << "\n"
                                                        << r.errors;
    EXPECT_EQ("", r.output) << c.what;
  }
}

}  // namespace
}  // namespace mirel::test
