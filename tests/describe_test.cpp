// The describe entry: sets kShaderCapabilityBit0, keeps bits 1..31 and
// every other byte of the record, and is idempotent.
#include <cstdint>
#include <cstdio>
#include <string>

#include "module_under_test.h"
#include "record_layout.h"

namespace mirel::test {
namespace {

using host::RecordArena;

// Runs the information entry twice on one record for each pair of flag words, the value set before
// the call and the one expected after it. The record sits in an arena that is snapshotted once the
// flags are set, so a changed byte outside the flags field shows up as a difference.
struct FlagsCase {
  uint32_t before;
  uint32_t after;
};

std::ostream &operator<<(std::ostream &os, const FlagsCase &c) {
  return os << std::hex << "0x" << c.before;
}

class DescribeTest : public ModuleTest,
                     public ::testing::WithParamInterface<FlagsCase> {};

TEST_P(DescribeTest, SetsBitZeroKeepsTheRestAndIsIdempotent) {
  const FlagsCase c = GetParam();
  RecordArena arena(0xdecaf000u ^ c.before);
  arena.SetInfoFlags(c.before);
  arena.Snapshot();
  auto *info = reinterpret_cast<ShaderInfo *>(arena.info());

  EXPECT_EQ(0, entries().information(info));
  EXPECT_EQ(c.after, arena.InfoFlags());
  // The four bytes of the flags word are the only range a change is accepted in.
  EXPECT_EQ("", arena.Changes({{arena.info(), host::layout::kInfoFlags, 4}}));

  // No new snapshot is taken, so the second call is also compared with the record as it stood
  // before the first.
  EXPECT_EQ(0, entries().information(info));
  EXPECT_EQ(c.after, arena.InfoFlags()) << "a second call changed the flags";
  EXPECT_EQ("", arena.Changes({{arena.info(), host::layout::kInfoFlags, 4}}));
}

INSTANTIATE_TEST_SUITE_P(Flags, DescribeTest,
                         ::testing::Values(FlagsCase{0, 1}, FlagsCase{6, 7},
                                           FlagsCase{1, 1},
                                           FlagsCase{0xfffffffeu, 0xffffffffu},
                                           FlagsCase{0xffffffffu, 0xffffffffu},
                                           FlagsCase{0x80000000u, 0x80000001u},
                                           FlagsCase{0x5a5a5a5au, 0x5a5a5a5bu},
                                           FlagsCase{0xa5a5a5a4u, 0xa5a5a5a5u}),
                         [](const auto &info) {
                           // Seven characters, eight hex digits and the terminator need 16 bytes.
                           // The names stay unique because no two cases share a before value.
                           char name[24];
                           std::snprintf(name, sizeof name, "flags_x%08x",
                                         info.param.before);
                           return std::string(name);
                         });

}  // namespace
}  // namespace mirel::test
