// Checks of recommended practice: what a shade entry that runs millions of
// times a frame should not do, though the contract does not forbid it.
#include <limits>
#include <memory>
#include <random>

#include "check_report.h"
#include "checks.h"
#include "entry_calls.h"
#include "float_cases.h"
#include "heap_watch.h"
#include "module_loader.h"
#include "platform_process.h"
#include "record_layout.h"

namespace mirel::host {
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
