// Checks of the shade entry's results and of the memory it touches.
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "check_report.h"
#include "checks.h"
#include "entry_calls.h"
#include "float_cases.h"
#include "heap_watch.h"
#include "module_loader.h"
#include "platform_process.h"
#include "record_layout.h"
#include "shade_harness.h"

namespace mirel::host {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr uint32_t kAnyNan = 0x7fc00000u;  // expectation: any quiet NaN

struct ValueCase {
  const char *name;
  float color[3];
  float filter[3];
  uint32_t expected[3];  // bit patterns; kAnyNan for any quiet NaN
};

CheckOutcome RunValueCases(const CheckContext &ctx, const ValueCase *cases,
                           size_t count) {
  EntryCalls calls(ctx.entries());
  CheckReport r;
  for (size_t i = 0; i < count; ++i) {
    const ValueCase &c = cases[i];
    const ShadeInput in = {{c.color[0], c.color[1], c.color[2]},
                           {c.filter[0], c.filter[1], c.filter[2]},
                           0x3f800000u};
    const ShadeOutput out =
        ShadeInArena(calls, in, ctx.seed + static_cast<uint32_t>(i));
    if (out.status != 0) r.Fail("%s: returned %d", c.name, out.status);
    for (int k = 0; k < 3; ++k) {
      if (!ProductMatches(out.filtered[k], c.expected[k])) {
        r.Fail("%s: 0x%08x * 0x%08x gave 0x%08x, expected %s0x%08x", c.name,
               Bits(c.color[k]), Bits(c.filter[k]), out.filtered[k],
               IsNanBits(c.expected[k]) ? "a quiet NaN like " : "",
               c.expected[k]);
      }
    }
    if (!out.stray_writes.empty()) {
      r.Fail("%s: wrote outside its fields: %s", c.name,
             out.stray_writes.c_str());
    }
  }
  return r.Outcome();
}

}  // namespace

CheckOutcome CheckShadeValues(const CheckContext &ctx) {
  static const ValueCase cases[] = {
      {"ordinary",
       {0.5f, 1.0f, 2.0f},
       {0.5f, 0.25f, 0.5f},
       {Bits(0.25f), Bits(0.25f), Bits(1.0f)}},
      {"negative and above one",
       {3.0f, -1.0f, 1.5f},
       {-2.0f, 2.0f, -3.0f},
       {Bits(-6.0f), Bits(-2.0f), Bits(-4.5f)}},
      {"signed zeros",
       {0.0f, -0.0f, -0.0f},
       {5.0f, 5.0f, -3.0f},
       {Bits(0.0f), Bits(-0.0f), Bits(0.0f)}},
      // One rounding of an inexact product.
      {"inexact",
       {1.1f, 1.0f / 3.0f, 16777215.0f},
       {1.1f, 3.0f, 16777215.0f},
       {0x3f9ae148u, 0x3f800000u, 0x577ffffeu}},
  };
  return RunValueCases(ctx, cases, sizeof cases / sizeof cases[0]);
}

CheckOutcome CheckShadeIeeeSpecials(const CheckContext &ctx) {
  const float qnan = FromBits(0x7fc00000u);
  const float snan = FromBits(0x7fa00001u);
  const float neg_snan = FromBits(0xff800001u);
  const ValueCase cases[] = {
      {"infinities",
       {kInf, -kInf, kInf},
       {2.0f, 2.0f, -kInf},
       {Bits(kInf), Bits(-kInf), Bits(-kInf)}},
      {"inf times zero",
       {kInf, 0.0f, -0.0f},
       {0.0f, -kInf, kInf},
       {kAnyNan, kAnyNan, kAnyNan}},
      {"NaN operands",
       {qnan, 1.0f, neg_snan},
       {1.0f, snan, 0.0f},
       {kAnyNan, kAnyNan, kAnyNan}},
      // 2^-70 * 2^-70 = 2^-140, exactly a subnormal.
      {"exact subnormal",
       {0x1.0p-70f, 0x1.0p-126f, 0x1.0p-149f},
       {0x1.0p-70f, 0.5f, 1.0f},
       {Bits(0x1.0p-140f), Bits(0x1.0p-127f), 0x00000001u}},
      // 2^-150 ties between 0 and the smallest subnormal: even gives 0;
      // 1.5 * 2^-150 and -0.5 * 2^-149 round to 2^-149 and -0.
      {"rounded subnormal",
       {0x1.0p-75f, 0x1.8p-75f, -0x1.0p-149f},
       {0x1.0p-75f, 0x1.0p-75f, 0.5f},
       {0x00000000u, 0x00000001u, 0x80000000u}},
      {"beyond float range",
       {0x1.0p100f, -0x1.0p100f, 3.4028235e38f},
       {0x1.0p100f, 0x1.0p100f, 2.0f},
       {Bits(kInf), Bits(-kInf), Bits(kInf)}},
  };
  return RunValueCases(ctx, cases, sizeof cases / sizeof cases[0]);
}

CheckOutcome CheckShadeAlphaBits(const CheckContext &ctx) {
  static const uint32_t patterns[] = {
      0x7fa00001u,  // signalling NaN: an x87 load would quiet it
      0xff800001u,  // negative signalling NaN
      0xffffffffu, 0x7fc00000u, 0x7f800000u, 0x00000000u, 0x80000000u,
      0x00000001u,  // subnormal: flushing to zero would lose it
      0x3f800000u, 0xdeadbeefu};
  EntryCalls calls(ctx.entries());
  CheckReport r;
  for (uint32_t alpha : patterns) {
    const ShadeInput in = {{1.0f, 2.0f, 3.0f}, {1.0f, 1.0f, 1.0f}, alpha};
    // Different guard seeds give the sample different stale alphas.
    for (uint32_t s = 0; s < 3; ++s) {
      const ShadeOutput out = ShadeInArena(calls, in, ctx.seed + s);
      if (out.alpha != alpha) {
        r.Fail("source alpha 0x%08x arrived as 0x%08x", alpha, out.alpha);
        break;
      }
      if (!out.stray_writes.empty()) {
        r.Fail("wrote outside its fields: %s", out.stray_writes.c_str());
      }
    }
  }
  return r.Outcome();
}

CheckOutcome CheckShadeWritesOnlyItsFields(const CheckContext &ctx) {
  EntryCalls calls(ctx.entries());
  std::mt19937 rng(ctx.seed);
  std::uniform_real_distribution<float> value(-4.0f, 4.0f);
  CheckReport r;
  for (uint32_t i = 0; i < 64; ++i) {
    const ShadeInput in = {{value(rng), value(rng), value(rng)},
                           {value(rng), value(rng), value(rng)},
                           static_cast<uint32_t>(rng())};
    const ShadeOutput out = ShadeInArena(calls, in, ctx.seed + i);
    if (!out.stray_writes.empty()) {
      r.Fail("guard pattern %u: %s", ctx.seed + i, out.stray_writes.c_str());
    }
  }
  return r.Outcome();
}

CheckOutcome CheckShadeAliasedRecords(const CheckContext &ctx) {
  EntryCalls calls(ctx.entries());
  CheckReport r;
  for (uint32_t i = 0; i < 16; ++i) {
    RecordArena arena(ctx.seed + i);
    unsigned char *rec = arena.sample();
    arena.Link(rec, rec);
    const float color[3] = {0.5f, -3.0f, 7.25f};
    const float filter[3] = {2.0f, 0.25f, -1.0f};
    const float expected[3] = {1.0f, -0.75f, -7.25f};
    arena.SetSampleColor(color);
    // The source's fields of this record are among the sample's host bytes.
    for (int k = 0; k < 3; ++k) {
      StoreF32(rec + layout::kSourceColor + 4 * static_cast<size_t>(k),
               filter[k]);
    }
    StoreU32(rec + layout::kSourceAlpha, 0x7fa00001u);
    arena.Snapshot();
    calls.Shade(arena.call());
    if (arena.SampleAlpha() != 0x7fa00001u) {
      r.Fail("alpha 0x%08x, expected 0x7fa00001", arena.SampleAlpha());
    }
    for (int k = 0; k < 3; ++k) {
      if (Bits(arena.Filtered(k)) != Bits(expected[k])) {
        r.Fail("filteredColor[%d] %g, expected %g", k, arena.Filtered(k),
               static_cast<double>(expected[k]));
      }
    }
    const std::string stray = arena.Changes(arena.ShadeWrites());
    if (!stray.empty()) r.Fail("wrote outside its fields: %s", stray.c_str());
  }
  return r.Outcome();
}

CheckOutcome CheckThreads(const CheckContext &ctx) {
  constexpr int kThreads = 8;
  constexpr size_t kSamples = 2048;
  constexpr int kRounds = 8;
  // Direct calls: the probe serves one thread at a time.
  const ShaderShadeFn shade = ctx.entries().shade;

  // One source shared by every call, as a host shares a material.
  RecordArena shared(ctx.seed);
  const float filter[3] = {0.75f, -1.5f, 3.0e-39f};
  shared.SetSourceColor(filter);
  shared.SetSourceAlpha(0x7fa00001u);
  shared.Snapshot();

  std::atomic<int> ready{0};
  std::vector<size_t> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(ctx.seed + 1000u + static_cast<uint32_t>(t));
      std::vector<RecordArena> arenas;
      arenas.reserve(kSamples);
      for (size_t i = 0; i < kSamples; ++i) {
        arenas.emplace_back(static_cast<uint32_t>(rng()));
        RecordArena &a = arenas.back();
        const float color[3] = {FromBits(static_cast<uint32_t>(rng())),
                                FromBits(static_cast<uint32_t>(rng())),
                                static_cast<float>(i)};
        a.SetSampleColor(color);
        a.Link(a.sample(), shared.source());
      }
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int round = 0; round < kRounds; ++round) {
        for (auto &a : arenas) shade(reinterpret_cast<ShadeCall *>(a.call()));
      }
      for (auto &a : arenas) {
        if (a.SampleAlpha() != 0x7fa00001u) ++wrong[t];
        for (int k = 0; k < 3; ++k) {
          const float c = LoadF32(a.sample() + layout::kSampleColor +
                                  4 * static_cast<size_t>(k));
          if (!ProductMatches(Bits(a.Filtered(k)),
                              Bits(OracleProduct(c, filter[k])))) {
            ++wrong[t];
          }
        }
      }
    });
  }
  for (auto &th : threads) th.join();
  CheckReport r;
  for (int t = 0; t < kThreads; ++t) {
    if (wrong[t] != 0) {
      r.Fail("thread %d: %lu of %lu results wrong", t,
             static_cast<unsigned long>(wrong[t]),
             static_cast<unsigned long>(kSamples * 4));
    }
  }
  const std::string stray = shared.Changes({});
  if (!stray.empty())
    r.Fail("the shared source was written: %s", stray.c_str());
  return r.Outcome();
}

// Recommended practice: what a shade entry that runs millions of times a
// frame should not do, though the contract does not forbid it.
namespace {

constexpr int kShadeCalls = 256;

// Shades kShadeCalls samples, ordinary values and IEEE specials both, so a
// module that allocates or prints only on odd input is seen too.
void ShadeMany(EntryCalls &calls, uint32_t seed) {
  const float specials[] = {0.0f,
                            -0.0f,
                            1.0f,
                            -3.0f,
                            1e-40f,
                            std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN(),
                            FromBits(0x7fa00001u)};
  std::mt19937 rng(seed);
  RecordArena arena(seed);
  for (int i = 0; i < kShadeCalls; ++i) {
    float color[3], filter[3];
    for (int k = 0; k < 3; ++k) {
      color[k] = i % 2 == 0 ? specials[rng() % 8]
                            : FromBits(static_cast<uint32_t>(rng()));
      filter[k] = specials[rng() % 8];
    }
    arena.SetSampleColor(color);
    arena.SetSourceColor(filter);
    arena.SetSourceAlpha(static_cast<uint32_t>(rng()));
    calls.Shade(arena.call());
  }
}

}  // namespace

CheckOutcome CheckShadeNoHeap(const CheckContext &ctx) {
  const HeapWatch watch = WatchHeapCalls(ctx.load->module->platform_handle());
  if (!watch.ok) return Skipped("cannot watch its heap calls: " + watch.error);
  EntryCalls calls(ctx.entries());
  ResetHeapWatch();
  ArmHeapWatch(true);
  ShadeMany(calls, ctx.seed);
  ArmHeapWatch(false);
  const uint64_t count = HeapCallsCounted();
  if (count == 0) return {};
  CheckReport r;
  r.Fail("VelkShaderShade called the C heap %llu times in %d calls (last: %s)",
         static_cast<unsigned long long>(count), kShadeCalls,
         LastHeapCallName().c_str());
  return r.Outcome();
}

CheckOutcome CheckShadeNoOutput(const CheckContext &ctx) {
  // In a check's own process stdout and stderr are a file already; in the
  // host's process they may be a terminal, so send them to one for now.
  std::unique_ptr<StdOutputRedirect> redirect;
  if (StdOutputBytes() < 0) {
    redirect = std::make_unique<StdOutputRedirect>(
        JoinPath(ctx.scratch_dir, "shade-output"));
    if (!redirect->ok() || StdOutputBytes() < 0) {
      return Skipped("cannot send stdout and stderr to a file");
    }
  }
  EntryCalls calls(ctx.entries());
  const long long before = StdOutputBytes();
  ShadeMany(calls, ctx.seed);
  const long long after = StdOutputBytes();
  if (after == before) return {};
  CheckReport r;
  r.Fail("VelkShaderShade wrote %lld bytes to stdout or stderr in %d calls",
         after - before, kShadeCalls);
  return r.Outcome();
}

}  // namespace mirel::host
