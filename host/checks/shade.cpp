// Checks of the shade entry's results and of the memory it touches.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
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

// The threads check. A module that keeps anything of a call in memory that
// all threads share gives one thread another's result only when a second
// core, or a switch of threads, comes in within a few instructions of its
// call. So every result is checked straight after its call; each thread's
// inputs differ from every other thread's and alternate from call to call,
// so that a value from any other call is wrong; and more threads than a
// small machine has cores run together for a time rather than a count of
// calls, so that many switches land inside calls. The time is the
// processor time the threads get, so that a busy machine, which gives them
// less, does not give them fewer chances; it ends at a limit of wall time
// all the same.
namespace {

constexpr int kRaceThreads = 8;
constexpr double kRaceProcessorSeconds = 0.064;  // 32 ms on 2 free cores
constexpr int kRaceMostMs = 500;
// Where the system does not tell processor time: the wall time the
// processor time takes on 2 free cores.
constexpr auto kRaceUntimed = std::chrono::milliseconds(32);

// The shared source, as a host shares one material among its threads:
// a negative product, a subnormal operand and a signalling NaN alpha.
constexpr float kSharedFilter[3] = {0.75f, -1.5f, 3.0e-39f};
constexpr uint32_t kSharedAlpha = 0x7fa00001u;
// Written over the results before each call, so that a call that writes
// nothing shows too.
constexpr uint32_t kUnwritten = 0xffffffffu;

// A call's four results: filteredColor, then alpha.
using Results = std::array<uint32_t, 4>;

Results ResultsOf(const unsigned char *sample) {
  Results out;
  for (size_t k = 0; k < 3; ++k) {
    out[k] = LoadU32(sample + layout::kSampleFiltered + 4 * k);
  }
  out[3] = LoadU32(sample + layout::kSampleAlpha);
  return out;
}

// One thread's two samples, which its calls alternate between: the even
// one against the shared source, the odd one against a source of the
// thread's own with an alpha of its own. Every operand is scaled by a
// factor of the thread's (16 + 2t and 17 + 2t sixteenths for the colours,
// 17 + t sixteenths for the own source's colour), so that each of the
// calls' products differs from every other call's in every component by
// far more than a rounding.
struct RaceSamples {
  RecordArena arena[2];
  Results expected[2];

  RaceSamples(uint32_t seed, int t, RecordArena &shared)
      : arena{RecordArena(seed), RecordArena(seed + 1)} {
    const float own = (17.0f + static_cast<float>(t)) / 16.0f;
    const float filter[3] = {kSharedFilter[0] * own, kSharedFilter[1] * own,
                             kSharedFilter[2] * own};
    arena[1].SetSourceColor(filter);
    arena[1].SetSourceAlpha(kSharedAlpha + 1u + static_cast<uint32_t>(t));
    for (int p = 0; p < 2; ++p) {
      const float scale = static_cast<float>(16 + 2 * t + p) / 16.0f;
      const float color[3] = {1.0f * scale, 3.0f * scale, -2.0f * scale};
      RecordArena &a = arena[p];
      a.SetSampleColor(color);
      const unsigned char *source = p == 0 ? shared.source() : a.source();
      a.Link(a.sample(), source);
      for (size_t k = 0; k < 3; ++k) {
        const float f = LoadF32(source + layout::kSourceColor + 4 * k);
        expected[p][k] = Bits(OracleProduct(color[k], f));
      }
      expected[p][3] = LoadU32(source + layout::kSourceAlpha);
    }
  }
};

// A thread's calls, and its first wrong result if it had one.
struct RaceRun {
  uint64_t calls = 0;
  bool wrong = false;
  int parity = 0;
  Results got = {};
};

void Unwrite(unsigned char *sample) {
  for (size_t k = 0; k < 3; ++k) {
    StoreU32(sample + layout::kSampleFiltered + 4 * k, kUnwritten);
  }
  StoreU32(sample + layout::kSampleAlpha, kUnwritten);
}

// Shades until told to stop, a result is wrong or the time is up, with as
// little of its own around each call as it can, so that a switch of
// threads more likely lands inside the module. It looks at the clock
// itself now and then, for a scheduler that starves the thread that would
// stop it (valgrind's does).
RaceRun RaceCalls(ShaderShadeFn shade, RaceSamples &in, std::atomic<bool> &stop,
                  std::chrono::steady_clock::time_point until) {
  RaceRun run;
  uint64_t n = 0;
  for (; !stop.load(std::memory_order_relaxed); ++n) {
    if (n % 4096 == 0 && std::chrono::steady_clock::now() >= until) {
      stop.store(true);
      break;
    }
    const int p = static_cast<int>(n & 1u);
    unsigned char *sample = in.arena[p].sample();
    Unwrite(sample);
    shade(reinterpret_cast<ShadeCall *>(in.arena[p].call()));
    const Results got = ResultsOf(sample);
    if (got != in.expected[p]) {
      run.wrong = true;
      run.parity = p;
      run.got = got;
      break;
    }
  }
  run.calls = n;
  return run;
}

const char *SourceName(int parity) {
  return parity == 0 ? "the shared source" : "its own source";
}

// Whose results a wrong one holds: the one other call that gives every
// value that is wrong, if only one does.
std::string Whose(const std::vector<std::unique_ptr<RaceSamples>> &samples,
                  int t, const RaceRun &run) {
  const Results &want = samples[static_cast<size_t>(t)]->expected[run.parity];
  std::string whose;
  int matches = 0;
  for (size_t u = 0; u < samples.size(); ++u) {
    for (int p = 0; p < 2; ++p) {
      if (static_cast<int>(u) == t && p == run.parity) continue;
      const Results &other = samples[u]->expected[p];
      bool gives = true;
      for (size_t k = 0; k < want.size(); ++k) {
        gives = gives && (run.got[k] == want[k] || run.got[k] == other[k]);
      }
      if (!gives) continue;
      ++matches;
      whose = "; the wrong values are thread " + std::to_string(u) +
              "'s, against " + SourceName(p);
    }
  }
  return matches == 1 ? whose : std::string();
}

}  // namespace

CheckOutcome CheckThreads(const CheckContext &ctx) {
  // Direct calls: the probe serves one thread at a time.
  const ShaderShadeFn shade = ctx.entries().shade;

  RecordArena shared(ctx.seed);
  shared.SetSourceColor(kSharedFilter);
  shared.SetSourceAlpha(kSharedAlpha);
  shared.Snapshot();
  std::vector<std::unique_ptr<RaceSamples>> samples;
  samples.reserve(kRaceThreads);
  for (int t = 0; t < kRaceThreads; ++t) {
    samples.push_back(std::make_unique<RaceSamples>(
        ctx.seed + 1000u + 2u * static_cast<uint32_t>(t), t, shared));
  }

  std::vector<RaceRun> runs(kRaceThreads);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::chrono::steady_clock::time_point until;  // set before go
  std::vector<std::thread> threads;
  threads.reserve(kRaceThreads);
  for (int t = 0; t < kRaceThreads; ++t) {
    threads.emplace_back([&, t] {
      // A start gate, so that none is done before the last has started.
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      const size_t i = static_cast<size_t>(t);
      runs[i] = RaceCalls(shade, *samples[i], stop, until);
      if (runs[i].wrong) stop.store(true);
    });
  }
  while (ready.load() < kRaceThreads) std::this_thread::yield();
  const double from = ProcessorSeconds();
  const std::chrono::milliseconds most(
      from < 0.0              ? kRaceUntimed.count()
      : ctx.time_limit_ms > 0 ? std::min(kRaceMostMs, ctx.time_limit_ms / 4)
                              : kRaceMostMs);
  until = std::chrono::steady_clock::now() + most;
  go.store(true);
  while (!stop.load() && std::chrono::steady_clock::now() < until &&
         ProcessorSeconds() - from < kRaceProcessorSeconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop.store(true);
  for (auto &th : threads) th.join();

  CheckReport r;
  for (int t = 0; t < kRaceThreads; ++t) {
    const RaceRun &run = runs[static_cast<size_t>(t)];
    if (!run.wrong) continue;
    const Results &want = samples[static_cast<size_t>(t)]->expected[run.parity];
    r.Fail(
        "thread %d, call %llu, against %s: filteredColor 0x%08x 0x%08x "
        "0x%08x and alpha 0x%08x, expected 0x%08x 0x%08x 0x%08x and "
        "0x%08x%s",
        t, static_cast<unsigned long long>(run.calls) + 1,
        SourceName(run.parity), run.got[0], run.got[1], run.got[2], run.got[3],
        want[0], want[1], want[2], want[3], Whose(samples, t, run).c_str());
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
