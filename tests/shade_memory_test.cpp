// What the entries touch: nothing outside the sample's alpha and
// filteredColor, whatever the records hold; aliased records; null records.
#include <cstdint>
#include <random>

#include "module_under_test.h"
#include "shade_harness.h"

namespace mirel::test {
namespace {

using host::Bits;
using host::LoadF32;
using host::LoadU32;
using host::RecordArena;
namespace layout = host::layout;

class ShadeMemoryTest : public ModuleTest {};

TEST_F(ShadeMemoryTest, WritesNothingOutsideAlphaAndFilteredColor) {
  // A fixed seed, so each run of one build draws the same inputs.
  std::mt19937 rng(0x6a7d0001u);
  std::uniform_real_distribution<float> value(-4.0f, 4.0f);
  for (uint32_t seed = 1; seed <= 64; ++seed) {
    SCOPED_TRACE("guard seed " + std::to_string(seed));
    // Braces evaluate their items from left to right, which fixes the order of the draws: color,
    // filter, then alpha.
    const ShadeInput in = {{value(rng), value(rng), value(rng)},
                           {value(rng), value(rng), value(rng)},
                           static_cast<uint32_t>(rng())};
    const ShadeOutput out = ShadeInArena(entries(), in, seed);
    EXPECT_EQ(0, out.status);
    EXPECT_EQ("", out.stray_writes);
  }
}

TEST_F(ShadeMemoryTest, BytesFrom308OnAreTheHosts) {
  RecordArena arena(0x308u);
  // The first four bytes past the sample's end. They are read before the call and again after it,
  // with no snapshot involved.
  unsigned char *tail = arena.sample() + layout::kSampleEnd;
  const uint32_t before = LoadU32(tail);
  EXPECT_EQ(0, entries().shade(reinterpret_cast<ShadeCall *>(arena.call())));
  EXPECT_EQ(before, LoadU32(tail));
}

TEST_F(ShadeMemoryTest, SampleAndSourceMayBeTheSameRecord) {
  for (uint32_t seed = 1; seed <= 16; ++seed) {
    SCOPED_TRACE("guard seed " + std::to_string(seed));
    RecordArena arena(seed);
    unsigned char *rec = arena.sample();
    // Points both links of the call at one record, so the entry reads its source fields from the
    // memory it writes its results to.
    arena.Link(rec, rec);
    const float color[3] = {0.5f, -3.0f, 7.25f};
    arena.SetSampleColor(color);
    // The source's fields of this record are among the sample's host bytes.
    const float filter[3] = {2.0f, 0.25f, -1.0f};
    // Stored straight into rec at the source's offsets, as rec is the record the call now reads
    // its source from.
    for (int k = 0; k < 3; ++k) {
      host::StoreF32(rec + layout::kSourceColor + 4 * k, filter[k]);
    }
    host::StoreU32(rec + layout::kSourceAlpha, 0x7fa00001u);
    // Must follow the stores above, or they would be reported as stray writes.
    arena.Snapshot();

    EXPECT_EQ(0, entries().shade(reinterpret_cast<ShadeCall *>(arena.call())));
    EXPECT_EQ(0x7fa00001u, arena.SampleAlpha());
    for (int k = 0; k < 3; ++k) {
      // The products 1, -0.75 and -7.25 are exact, so their bits can be compared without an
      // oracle.
      EXPECT_EQ(Bits(color[k] * filter[k]), Bits(arena.Filtered(k)))
          << "component " << k;
    }
    EXPECT_EQ("", arena.Changes(arena.ShadeWrites()));
  }
}

// null_call passes a null pointer to the entry itself; the other two pass a real call record with
// one or both of its links null.
struct NullCase {
  const char *name;
  bool null_call;
  bool null_sample;
  bool null_source;
};

std::ostream &operator<<(std::ostream &os, const NullCase &c) {
  return os << c.name;
}

class ShadeNullTest : public ModuleTest,
                      public ::testing::WithParamInterface<NullCase> {};

// With a null source the sample is still a real record and must stay untouched, so an entry has to
// check both links before it stores even the alpha.
TEST_P(ShadeNullTest, ReturnsZeroAndWritesNothing) {
  const NullCase c = GetParam();
  RecordArena arena(0x4e11u);
  arena.Link(c.null_sample ? nullptr : arena.sample(),
             c.null_source ? nullptr : arena.source());
  // Link writes into the call record, so the snapshot comes after it.
  arena.Snapshot();
  ShadeCall *call =
      c.null_call ? nullptr : reinterpret_cast<ShadeCall *>(arena.call());
  EXPECT_EQ(0, entries().shade(call));
  EXPECT_EQ("", arena.Changes({}));
}

INSTANTIATE_TEST_SUITE_P(
    NullRecords, ShadeNullTest,
    ::testing::Values(NullCase{"call", true, false, false},
                      NullCase{"sample", false, true, false},
                      NullCase{"source", false, false, true},
                      NullCase{"sample_and_source", false, true, true}),
    [](const auto &info) { return std::string(info.param.name); });

// With no record to look at, the status is what can be checked, along with the call returning at
// all.
TEST_F(ShadeMemoryTest, DescribeIgnoresANullInfo) {
  EXPECT_EQ(0, entries().information(nullptr));
}

}  // namespace
}  // namespace mirel::test
