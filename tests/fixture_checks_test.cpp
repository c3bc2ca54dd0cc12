// The checks catch real faults: each deliberately broken fixture module
// fails the check named for its fault (in-process here; the crashing and
// hanging fixtures are run through shader-host, which contains them).
#include <gtest/gtest.h>

#include <string>

#include "contract_checks.h"
#include "module_under_test.h"

namespace mirel::test {
namespace {

using host::CheckStatus;

struct FaultCase {
  const char *module;    // file under fixtures/
  const char *check;     // the check that must catch it
  CheckStatus status;    // what that check must report
  const char *unharmed;  // a check that must still pass, or null
};

std::ostream &operator<<(std::ostream &os, const FaultCase &c) {
  return os << c.module;
}

class FixtureCheckTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FixtureCheckTest, TheRightCheckCatchesTheFault) {
  const FaultCase c = GetParam();
  const host::LoadResult load =
      host::Load(BuildFile(std::string("fixtures/") + c.module));
  ASSERT_NE(nullptr, load.module) << load.message;
  const host::ContractCheck *check = host::FindCheck(c.check);
  ASSERT_NE(nullptr, check) << c.check;
  const host::CheckOutcome out = check->run({load, host::kDefaultSeed});
  EXPECT_EQ(std::string(host::StatusName(c.status)),
            host::StatusName(out.status))
      << c.check << ": " << out.detail;
  EXPECT_FALSE(c.status == CheckStatus::kFailed && out.detail.empty())
      << "a failure says what was seen";
  if (c.unharmed != nullptr) {
    const host::CheckOutcome ok =
        host::FindCheck(c.unharmed)->run({load, host::kDefaultSeed});
    EXPECT_EQ(CheckStatus::kPassed, ok.status)
        << c.unharmed << ": " << ok.detail;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FixtureCheckTest,
    ::testing::Values(FaultCase{"MissingEntries.shd", "entries-present",
                                CheckStatus::kFailed, nullptr},
                      FaultCase{"MissingEntries.shd", "shade-values",
                                CheckStatus::kSkipped, nullptr},
                      FaultCase{"WritesOutside.shd",
                                "shade-writes-only-its-fields",
                                CheckStatus::kFailed, "describe-flags"},
                      FaultCase{"X87Rounding.shd", "shade-x87-24-bit-precision",
                                CheckStatus::kFailed, "shade-rounding-modes"},
                      FaultCase{"AlphaThroughFloat.shd", "shade-alpha-bits",
                                CheckStatus::kFailed, "shade-values"}),
    [](const auto &info) {
      std::string name =
          std::string(info.param.module) + "_" + info.param.check;
      for (char &ch : name) {
        if (ch == '-' || ch == '.') ch = '_';
      }
      return name;
    });

}  // namespace
}  // namespace mirel::test
