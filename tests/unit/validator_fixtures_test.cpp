// The validator tests itself: each faulty fixture module, run through
// `shader-host check` as a module author runs it, must fail exactly the
// checks named for it (and pass or be skipped on all the others), with a
// report that parses, the exit code that goes with it, and, for a module
// that prints, its output under the check that produced it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "contract_checks.h"
#include "module_under_test.h"

namespace mirel::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct Verdict {
  const char *check;
  const char *status;  // "failed", "crashed", "timed out"; "" for any
};

struct FixtureCase {
  const char *module;
  // The checks that must not pass, and nothing else (warnings included).
  std::vector<Verdict> fails;
  // When set: every check that needs more than this one is skipped.
  const char *gate = nullptr;
  // When set: the captured output of some check holds this.
  const char *prints = nullptr;
  std::vector<std::string> options = {};
  // Every check that calls one of these entries is skipped.
  host::EntrySet unusable = 0;
};

std::ostream &operator<<(std::ostream &os, const FixtureCase &c) {
  return os << c.module;
}

// How a fixture is built, for the checks of its file. One that carries the
// C runtime runs the runtime's start-up code at load (DllMainCRTStartup,
// crtbegin's constructors) and, on Windows, imports its DLL (msvcrt.dll);
// on Linux the C library is the system's own, but libstdc++ is not. In the
// sanitizer builds every module imports the sanitizer's runtime and runs its
// start-up code, free-standing or not.
enum class Runtime { kC, kCxx, kNone };

std::vector<Verdict> FileVerdicts(Runtime runtime) {
  if (runtime == Runtime::kNone && FreestandingBuild()) return {};
  std::vector<Verdict> out = {{"file-no-code-at-load", "failed"}};
#if defined(_WIN32)
  const bool imports_runtime = true;
#else
  const bool imports_runtime = runtime == Runtime::kCxx || !FreestandingBuild();
#endif
  if (imports_runtime) out.push_back({"file-system-imports-only", "failed"});
  return out;
}

// The verdicts that hold everywhere, and those that hold on 32-bit x86 too,
// where the calling convention and the x87 unit give a module more ways to
// go wrong; and those of how the fixture is built.
std::vector<Verdict> Fails(std::vector<Verdict> everywhere,
                           const std::vector<Verdict> &on_32_bit_x86 = {},
                           Runtime runtime = Runtime::kC) {
#if defined(__i386__)
  everywhere.insert(everywhere.end(), on_32_bit_x86.begin(),
                    on_32_bit_x86.end());
#else
  (void)on_32_bit_x86;
#endif
  const std::vector<Verdict> file = FileVerdicts(runtime);
  everywhere.insert(everywhere.end(), file.begin(), file.end());
  return everywhere;
}

constexpr host::EntrySet kShade = host::EntryBit(host::Entry::kShade);
constexpr host::EntrySet kHostInfo = host::EntryBit(host::Entry::kHostInfo);
constexpr host::EntrySet kFinish = host::EntryBit(host::Entry::kFinish);

const FixtureCase kCases[] = {
    // Load time: the checks' own processes take the crash or the hang.
    {"LoadCrashes.shd", Fails({{"entries-load", ""}}), "entries-load"},
    {"LoadHangs.shd", Fails({{"entries-load", "timed out"}}), "entries-load"},
    // Its own constructor runs at load, besides the runtime's start-up code.
    {"PrintsAtLoad.shd", Fails({}), nullptr,
     "hello from the module's load-time code"},
    {"MissingEntries.shd",
     Fails({{"entries-present", "failed"}}, {}, Runtime::kNone),
     nullptr,
     nullptr,
     {},
     kHostInfo | kFinish},
    {"CrashesInShade.shd", Fails({{"entries-return", "crashed"}}),
     "entries-return"},
    {"HangsInShade.shd",
     Fails({{"entries-return", "failed"}}),
     nullptr,
     nullptr,
     {},
     kShade},
    {"HangsEverywhere.shd",
     Fails({{"entries-return", "failed"}}),
     nullptr,
     nullptr,
     {},
     host::kEveryEntry},
    // The describe entry and the notifications.
    {"ClearsOtherFlags.shd", Fails({{"describe-flags", "failed"}})},
    {"ReadsNotificationArgument.shd",
     Fails({{"notify-read-no-arguments", "failed"}})},
    {"AfterFinishShadesBlack.shd", Fails({{"notify-ignore-arguments", "failed"},
                                          {"entries-any-order", "failed"}})},
    // What shade computes and writes.
    {"ClampsColors.shd", Fails({{"entries-any-order", "failed"},
                                {"shade-values", "failed"},
                                {"shade-ieee-specials", "failed"},
                                {"shade-aliased-records", "failed"},
                                {"fp-rounding-modes", "failed"},
                                {"shade-threads", "failed"}},
                               {{"fp-x87-24-bit-precision", "failed"}})},
    {"FlushesSubnormals.shd", Fails({{"shade-ieee-specials", "failed"},
                                     {"fp-rounding-modes", "failed"},
                                     {"shade-threads", "failed"}},
                                    {{"fp-x87-24-bit-precision", "failed"}})},
    {"AlphaThroughFloat.shd",
     Fails({{"notify-ignore-arguments", "failed"},
            {"entries-any-order", "failed"},
            {"shade-alpha-bits", "failed"},
            {"entries-no-write-past-records", "failed"},
            {"shade-aliased-records", "failed"},
            {"shade-threads", "failed"}},
           {{"abi-4-byte-aligned-stack", "failed"}})},
    {"WritesHostBytes.shd", Fails({{"shade-values", "failed"},
                                   {"shade-ieee-specials", "failed"},
                                   {"shade-alpha-bits", "failed"},
                                   {"shade-writes-only-its-fields", "failed"},
                                   {"shade-aliased-records", "failed"},
                                   {"fp-rounding-modes", "failed"}},
                                  {{"fp-x87-24-bit-precision", "failed"},
                                   {"abi-4-byte-aligned-stack", "failed"}})},
    {"WritesBackPastEnd.shd",
     Fails({{"entries-no-write-past-records", "failed"}})},
    {"ScratchInHostBytes.shd", Fails({{"shade-aliased-records", "failed"}})},
    {"RacyScratch.shd", Fails({{"shade-threads", "failed"}})},
    {"NullUnsafe.shd", Fails({{"entries-ignore-null-records", "crashed"}})},
    // Floating-point state. Saving the rounding mode with fegetround loses
    // an SSE mode that differs from the x87 one, so that fixture also
    // leaves MXCSR changed.
    {"ForcesNearest.shd", Fails({{"fp-rounding-modes", "failed"},
                                 {"fp-control-preserved", "failed"}},
                                {{"fp-x87-24-bit-precision", "failed"}})},
    {"X87Rounding.shd", Fails({}, {{"fp-x87-24-bit-precision", "failed"}})},
    {"InformationLeavesRounding.shd",
     Fails({{"fp-control-preserved", "failed"}})},
    {"ClearsExceptionFlags.shd",
     Fails({{"fp-exception-flags-kept", "failed"}})},
    // The calling convention at the machine level.
    {"ClobbersCalleeSaved.shd", Fails({{"abi-cpu-state-restored", "failed"}})},
    {"SetsDirectionFlag.shd", Fails({{"abi-cpu-state-restored", "failed"}})},
    {"LeavesX87Value.shd", Fails({{"abi-cpu-state-restored", "failed"}})},
    {"Stdcall.shd",
     Fails({}, {{"abi-cdecl-caller-removes-arguments", "failed"}})},
    {"Needs16ByteStack.shd",
     Fails({}, {{"abi-4-byte-aligned-stack", "crashed"}})},
    // Outputs that differ in narrow ways. The contract lets a NaN product
    // have any quiet payload, so one NaN for all passes every check; each
    // shows in a golden record (record_command_test.cpp).
    {"ZeroLosesSign.shd", Fails({{"entries-any-order", "failed"},
                                 {"shade-values", "failed"},
                                 {"shade-ieee-specials", "failed"},
                                 {"fp-rounding-modes", "failed"}},
                                {{"fp-x87-24-bit-precision", "failed"}})},
    {"CanonicalizesNan.shd", Fails({})},
    {"ShortcutForFilterOne.shd",
     Fails({{"fp-rounding-modes", "failed"}},
           {{"fp-x87-24-bit-precision", "failed"}})},
    // Recommended practice: a warning, a failure only when strict.
    {"HeapMalloc.shd", Fails({{"shade-no-heap", "failed"}})},
    // operator new brings in libstdc++ as well.
    {"HeapNew.shd",
     Fails({{"shade-no-heap", "failed"}}, {}, Runtime::kCxx),
     nullptr,
     nullptr,
     {"--strict"}},
    {"PrintsInShade.shd", Fails({{"shade-no-output", "failed"}}), nullptr,
     "shading a sample"},
    {"PrintsInShade.shd",
     Fails({{"shade-no-output", "failed"}}),
     nullptr,
     nullptr,
     {"--strict"}},
};

class ValidatorFixtureTest : public ::testing::TestWithParam<FixtureCase> {
 protected:
  void SetUp() override {
    dir_ = fs::u8path(FreshTestFolder("validator-scratch"));
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_P(ValidatorFixtureTest, FailsExactlyItsChecks) {
  const FixtureCase &c = GetParam();
  std::vector<std::string> args = {
      "check", BuildFile(std::string("fixtures/") + c.module), "--json",
      "--timeout", "10"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  const ToolRun run = RunShaderHost(args, dir_.u8string(), true);
  Json report;
  ASSERT_NO_THROW(report = Json::parse(run.output))
      << "stdout is not JSON:\n"
      << run.output << "\nstderr:\n"
      << run.errors;

  std::map<std::string, Json> by_name;
  for (const Json &check : report.at("checks")) {
    by_name[check.at("name").get<std::string>()] = check;
  }
  ASSERT_EQ(host::ContractChecks().size(), by_name.size()) << run.output;

  std::set<std::string> expected, actual;
  for (const Verdict &v : c.fails) {
    expected.insert(v.check);
    const Json &check = by_name[v.check];
    if (*v.status != '\0') {
      EXPECT_EQ(v.status, check.value("status", ""))
          << v.check << ": " << check.dump();
    }
    EXPECT_FALSE(check.value("detail", "").empty())
        << v.check << ": a failure says what was seen";
  }
  const host::ContractCheck *gate =
      c.gate != nullptr ? host::FindCheck(c.gate) : nullptr;
  bool any_failure = false;
  for (const host::ContractCheck &check : host::ContractChecks()) {
    const Json &got = by_name[check.name];
    const std::string counts = got.value("counts_as", "");
    if (counts == "failure" || counts == "warning") actual.insert(check.name);
    any_failure = any_failure || counts == "failure";
    const std::string status = got.value("status", "");
    if ((gate != nullptr && check.needs > gate->needs) ||
        (check.entries & c.unusable) != 0) {
      EXPECT_EQ("skipped", status) << check.name << ": " << got.dump();
    } else if (expected.count(check.name) == 0) {
      EXPECT_EQ(SkippedOnThisMachine(check.name) ? "skipped" : "passed", status)
          << check.name << ": " << got.dump();
    }
  }
  EXPECT_EQ(expected, actual) << run.output;
  EXPECT_EQ(any_failure ? 1 : 0, run.exit_code) << run.errors;

  if (c.prints != nullptr) {
    bool shown = false;
    for (const auto &[name, check] : by_name) {
      shown = shown ||
              check.value("output", "").find(c.prints) != std::string::npos;
    }
    EXPECT_TRUE(shown) << "the module's output is shown under a check:\n"
                       << run.output;
  }
}

// A check no fixture fails is a check nobody has seen catch anything.
TEST(ValidatorFixtureTable, EveryCheckHasAFixtureThatFailsIt) {
  for (const host::ContractCheck &check : host::ContractChecks()) {
    if (SkippedOnThisMachine(check.name)) continue;
    bool caught = false;
    for (const FixtureCase &c : kCases) {
      for (const Verdict &v : c.fails) {
        caught = caught || std::string(v.check) == check.name;
      }
    }
    EXPECT_TRUE(caught) << check.name << " has no fixture that fails it";
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, ValidatorFixtureTest,
                         ::testing::ValuesIn(kCases), [](const auto &info) {
                           std::string name = info.param.module;
                           name = name.substr(0, name.find('.'));
                           for (const std::string &o : info.param.options) {
                             for (char ch : o) {
                               if (std::isalnum(static_cast<unsigned char>(ch)))
                                 name += ch;
                             }
                           }
                           return name;
                         });

}  // namespace
}  // namespace mirel::test
