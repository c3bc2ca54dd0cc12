// Runs the host's table of contract checks, the same one `shader-host
// check` runs, against the built Mirel.shd: every check must pass, or be
// skipped only where the platform has no such thing to check.
#include "contract_checks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <set>
#include <string>

#include "module_under_test.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sched.h>
#endif

namespace mirel::host {
// Test names and failure messages show a check by its name.
void PrintTo(const ContractCheck &check, std::ostream *os) {
  *os << check.name;
}
}  // namespace mirel::host

namespace mirel::test {
namespace {

using host::CheckStatus;
using host::ContractCheck;

// Runs a check here, in this process, as `check --in-process` does.
class ContractCheckTest : public ::testing::TestWithParam<ContractCheck> {
 protected:
  void SetUp() override {
    file_ = host::InspectModule(ModulePath());
    ASSERT_TRUE(file_.ok()) << file_.message;
    load_ = host::Open(file_);
    ASSERT_TRUE(load_.ok()) << load_.message;
    scratch_ = BuildFile("contract-scratch");
    std::filesystem::create_directories(std::filesystem::u8path(scratch_));
  }
  host::CheckOutcome Run(const ContractCheck &check, uint32_t seed) {
    return host::RunCheck(
        check,
        {file_, check.needs == host::CheckNeeds::kFile ? nullptr : &load_, seed,
         scratch_});
  }
  host::ModuleFile file_;
  host::LoadResult load_;
  std::string scratch_;
};

// The checks of the file, which a module built with the sanitizer's
// runtime fails by design: it imports that runtime and runs its start-up
// code.
bool TakesOnTheBuildsRuntime(const ContractCheck &check) {
  return !FreestandingBuild() && std::string(check.name).rfind("file-", 0) == 0;
}

TEST_P(ContractCheckTest, MirelPasses) {
  const ContractCheck &check = GetParam();
  const host::CheckOutcome out = Run(check, host::kDefaultSeed);
  const CheckStatus want =
      SkippedOnThisMachine(check.name) ? CheckStatus::kSkipped
      : TakesOnTheBuildsRuntime(check) ? CheckStatus::kFailed
                                       : CheckStatus::kPassed;
  EXPECT_EQ(host::StatusName(want), std::string(host::StatusName(out.status)))
      << check.description << "\n"
      << out.detail;
}

TEST_P(ContractCheckTest, PassesWithOtherSeedsToo) {
  const ContractCheck &check = GetParam();
  if (TakesOnTheBuildsRuntime(check)) GTEST_SKIP() << "fails in this build";
  for (uint32_t seed : {1u, 0xffffffffu}) {
    const host::CheckOutcome out = Run(check, seed);
    EXPECT_NE(CheckStatus::kFailed, out.status)
        << "seed " << seed << ": " << out.detail;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ContractCheckTest,
                         ::testing::ValuesIn(host::ContractChecks()),
                         [](const auto &info) {
                           std::string name = info.param.name;
                           for (char &c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

// Pins this process to two of the processors it may use while it lives, as
// a small machine has them. On Linux the calling thread's mask is the one
// the threads it starts inherit; under Wine the process's mask reaches
// every thread of it.
class TwoProcessors {
 public:
  TwoProcessors() {
#if defined(_WIN32)
    DWORD_PTR system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &saved_, &system)) return;
    DWORD_PTR two = 0;
    for (DWORD_PTR bit = 1; bit != 0 && Count(two) < 2; bit <<= 1) {
      if ((saved_ & bit) != 0) two |= bit;
    }
    pinned_ =
        Count(two) == 2 && SetProcessAffinityMask(GetCurrentProcess(), two);
#else
    if (sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&two) < 2; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) CPU_SET(cpu, &two);
    }
    pinned_ =
        CPU_COUNT(&two) == 2 && sched_setaffinity(0, sizeof two, &two) == 0;
#endif
  }
  ~TwoProcessors() {
    if (!pinned_) return;
#if defined(_WIN32)
    SetProcessAffinityMask(GetCurrentProcess(), saved_);
#else
    sched_setaffinity(0, sizeof saved_, &saved_);
#endif
  }
  TwoProcessors(const TwoProcessors &) = delete;
  TwoProcessors &operator=(const TwoProcessors &) = delete;
  bool pinned() const { return pinned_; }

 private:
#if defined(_WIN32)
  static int Count(DWORD_PTR mask) {
    int n = 0;
    for (; mask != 0; mask &= mask - 1) ++n;
    return n;
  }
  DWORD_PTR saved_ = 0;
#else
  cpu_set_t saved_;
#endif
  bool pinned_ = false;
};

// shade-threads on two cores, run after run: a module that stages its
// products in one static buffer for all threads fails every run, though
// its race is a few instructions wide, and this project's module passes.
// CTest runs it alone (tests/unit/CMakeLists.txt); its name keeps it out of
// the ThreadSanitizer run, which would report the fixture's race itself.
TEST(RaceCheck, FailsSharedScratchOnTwoCoresEveryRun) {
  TwoProcessors two;
  if (!two.pinned()) GTEST_SKIP() << "fewer than two processors to pin to";
  const ContractCheck *check = host::FindCheck("shade-threads");
  ASSERT_NE(nullptr, check);
  const std::string scratch = BuildFile("contract-scratch");
  std::filesystem::create_directories(std::filesystem::u8path(scratch));
  const struct {
    std::string module;
    int runs;
    CheckStatus want;
  } cases[] = {
      {BuildFile("fixtures/RacyScratch.shd"), 20, CheckStatus::kFailed},
      {ModulePath(), 3, CheckStatus::kPassed}};
  for (const auto &c : cases) {
    const host::ModuleFile file = host::InspectModule(c.module);
    ASSERT_TRUE(file.ok()) << file.message;
    const host::LoadResult load = host::Open(file);
    ASSERT_TRUE(load.ok()) << load.message;
    for (int run = 0; run < c.runs; ++run) {
      const host::CheckOutcome out = host::RunCheck(
          *check, {file, &load, host::kDefaultSeed + static_cast<uint32_t>(run),
                   scratch});
      EXPECT_EQ(host::StatusName(c.want),
                std::string(host::StatusName(out.status)))
          << c.module << ", run " << run + 1 << " of " << c.runs << ": "
          << out.detail;
    }
  }
}

TEST(ContractTable, NamesAreUniqueKebabCaseWithADescription) {
  std::set<std::string> seen;
  for (const ContractCheck &c : host::ContractChecks()) {
    const std::string name = c.name;
    EXPECT_TRUE(seen.insert(name).second) << "duplicate " << name;
    EXPECT_EQ(std::string::npos,
              name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-"))
        << name;
    // The first word is the area, and the file that holds the check.
    const std::string area = name.substr(0, name.find('-'));
    EXPECT_TRUE(area == "entries" || area == "file" || area == "describe" ||
                area == "notify" || area == "shade" || area == "fp" ||
                area == "abi")
        << name;
    const std::string d = c.description;
    EXPECT_FALSE(d.empty()) << name;
    EXPECT_EQ('.', d.back()) << name << ": one sentence";
    EXPECT_EQ(&c, host::FindCheck(name));
    // What a check needs runs before it.
    for (const ContractCheck *p : host::Preconditions(c)) {
      EXPECT_LT(p, &c) << name << " needs " << p->name << ", listed later";
    }
  }
  EXPECT_EQ(nullptr, host::FindCheck("no-such-check"));
}

}  // namespace
}  // namespace mirel::test
