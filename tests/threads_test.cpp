// Several threads shading their own samples at once, against one shared
// source record, each result exact.
#include <atomic>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "module_under_test.h"
#include "shade_harness.h"

namespace mirel::test {
namespace {

using host::Bits;
namespace layout = host::layout;

class ThreadsTest : public ModuleTest {};

TEST_F(ThreadsTest, ConcurrentShadesOfDistinctSamplesAreAllExact) {
  constexpr int kThreads = 8;
  constexpr size_t kSamples = 4096;
  constexpr int kRounds = 8;
  // Fetched once here, so the threads share a plain function pointer and do not call entries()
  // themselves.
  const ShaderShadeFn shade = entries().shade;

  // One source shared by every call, like a host's material.
  host::RecordArena shared(0x7e4du);
  // The third value is subnormal. Times the sample indices 1 to 3 it stays subnormal, so a thread
  // that flushed such values to zero would be caught.
  const float filter[3] = {0.75f, -1.5f, 3.0e-39f};
  shared.SetSourceColor(filter);
  shared.SetSourceAlpha(0x7fa00001u);
  shared.Snapshot();

  std::atomic<int> ready{0};
  // Each thread adds to its own element and the main thread reads them after the joins, so no lock
  // is needed.
  std::vector<size_t> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(0x1000u + static_cast<uint32_t>(t));
      std::vector<host::RecordArena> arenas;
      // Room for all the arenas up front, so none is moved after its records are linked.
      arenas.reserve(kSamples);
      for (size_t i = 0; i < kSamples; ++i) {
        arenas.emplace_back(static_cast<uint32_t>(rng()));
        host::RecordArena &a = arenas.back();
        const float color[3] = {host::FromBits(static_cast<uint32_t>(rng())),
                                host::FromBits(static_cast<uint32_t>(rng())),
                                static_cast<float>(i)};
        a.SetSampleColor(color);
        a.Link(a.sample(), shared.source());
      }
      // Each thread reports its arenas built, then waits for the other seven, so that the shading
      // overlaps instead of following each thread's setup.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      // The results are checked once, after the last round, so that no checking slows the calls
      // down.
      for (int round = 0; round < kRounds; ++round) {
        for (auto &a : arenas) shade(reinterpret_cast<ShadeCall *>(a.call()));
      }
      for (auto &a : arenas) {
        if (a.SampleAlpha() != 0x7fa00001u) ++wrong[t];
        for (int k = 0; k < 3; ++k) {
          // Read back from the record, as the array the color came from is gone.
          const float c =
              host::LoadF32(a.sample() + layout::kSampleColor + 4 * k);
          if (!host::ProductMatches(Bits(a.Filtered(k)),
                                    Bits(host::OracleProduct(c, filter[k])))) {
            ++wrong[t];
          }
        }
      }
    });
  }
  // Joined before wrong and the shared source are read, as both are in use until the threads end.
  for (auto &th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(0u, wrong[t]) << "thread " << t;
  }
  EXPECT_EQ("", shared.Changes({})) << "the shared source was written";
}

}  // namespace
}  // namespace mirel::test
