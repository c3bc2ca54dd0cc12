/*
 * Measures the time of a shade call by running the same number of calls on several threads at
 * once. NanosecondsPerCall starts the threads, and TimedShare holds them at a gate made of a ready
 * count and a go flag. CallsInSeconds raises the number of calls until a round is long enough to
 * scale from, and TimeAgainstLeastBody uses both to time a module and the least body by turns.
 */
#include "call_timing.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace mirel::host {
namespace {

using Clock = std::chrono::steady_clock;

// The first round of a calibration, and the most calls a thread is given.
constexpr uint64_t kFirstCalls = 16;
constexpr uint64_t kMostCalls = uint64_t{1} << 40;

// One thread's share: its records are made on it, then it waits for the
// others, so that every thread's calls run at once. The one that `starts`
// lets them all go once all are ready.
double TimedShare(ShaderShadeFn shade, uint64_t calls, unsigned threads,
                  bool starts, std::atomic<unsigned> *ready,
                  std::atomic<bool> *go) {
  // Built before the thread reports ready, so allocating and filling the records stays out of the
  // timed span.
  ShadeRecords records;
  ready->fetch_add(1);
  if (starts) {
    while (ready->load() < threads) std::this_thread::yield();
    go->store(true);
  }
  while (!go->load()) std::this_thread::yield();
  // Read after the gate opens, so waiting for slower threads is not counted.
  const Clock::time_point start = Clock::now();
  MakeCalls(shade, records, calls);
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

}  // namespace

// samples_ must keep this size: the calls hold addresses of its elements, which growing it could
// move.
ShadeRecords::ShadeRecords() : samples_(kSamples), calls_(kSamples) {
  source_.color[0] = 0.5f;
  source_.color[1] = 0.75f;
  source_.color[2] = 1.25f;
  source_.alpha = 0x3f800000u;
  for (size_t i = 0; i < kSamples; ++i) {
    const float f = static_cast<float>(i);
    samples_[i].color[0] = f * 0.001f;
    samples_[i].color[1] = 1.0f - f * 0.0005f;
    samples_[i].color[2] = 2.0f;
    calls_[i].sample = &samples_[i];
    calls_[i].source = &source_;
  }
}

void MakeCalls(ShaderShadeFn shade, ShadeRecords &records, uint64_t count) {
  std::vector<ShadeCall> &calls = records.calls();
  // 2500 calls make two full rounds of 1024 and leave 452 for the loop below. An empty list would
  // never end this loop, as count would not fall.
  for (; count >= calls.size(); count -= calls.size()) {
    for (ShadeCall &call : calls) shade(&call);
  }
  for (size_t i = 0; i < count; ++i) shade(&calls[i]);
}

double NanosecondsPerCall(ShaderShadeFn shade, unsigned threads,
                          uint64_t calls) {
  threads = std::max(threads, 1u);
  calls = std::max<uint64_t>(calls, 1);
  std::atomic<unsigned> ready{0};
  std::atomic<bool> go{false};
  // Each thread writes its own element, and the sum is taken after the joins, so no lock is
  // needed.
  std::vector<double> ns(threads);
  std::vector<std::thread> others;
  for (unsigned t = 1; t < threads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread starts.
    others.emplace_back([&, t] {
      ns[t] = TimedShare(shade, calls, threads, false, &ready, &go);
    });
  }
  ns[0] = TimedShare(shade, calls, threads, true, &ready, &go);
  for (std::thread &t : others) t.join();
  double sum = 0;
  for (double v : ns) sum += v;
  return sum / threads / static_cast<double>(calls);
}

uint64_t CallsInSeconds(ShaderShadeFn shade, unsigned threads, double seconds) {
  const double wanted_ns = seconds * 1e9;
  for (uint64_t calls = kFirstCalls;; calls *= 8) {
    const double ns = NanosecondsPerCall(shade, threads, calls);
    // A round is long enough at an eighth of the wanted time; shorter ones weigh start-up noise
    // too heavily to scale from. For 0.1 s that is 12.5 ms, and at 5 ns a call the answer is 20
    // million calls.
    if (ns * static_cast<double>(calls) >= wanted_ns / 8 ||
        calls >= kMostCalls / 8) {
      // ns can be 0 if the clock did not advance during the round.
      const double fit = ns > 0 ? wanted_ns / ns : static_cast<double>(calls);
      return static_cast<uint64_t>(
          std::clamp(fit, 1.0, static_cast<double>(kMostCalls)));
    }
  }
}

PairedTiming TimeAgainstLeastBody(ShaderShadeFn shade, unsigned threads,
                                  unsigned repeats, double seconds) {
  // A repeat's worth of the time is left for the calibration.
  const double slice = seconds / (2.0 * (repeats + 1));
  const ShaderShadeFn least = LeastBody();
  // Both counts are fixed once, so the repeats of each body are comparable.
  const uint64_t module_calls = CallsInSeconds(shade, threads, slice);
  const uint64_t least_calls = CallsInSeconds(least, threads, slice);
  PairedTiming out;
  for (unsigned r = 0; r < repeats; ++r) {
    // Each goes first in every other repeat.
    if (r % 2 == 1) {
      out.least_ns.push_back(NanosecondsPerCall(least, threads, least_calls));
    }
    out.module_ns.push_back(NanosecondsPerCall(shade, threads, module_calls));
    if (r % 2 == 0) {
      out.least_ns.push_back(NanosecondsPerCall(least, threads, least_calls));
    }
  }
  return out;
}

// Sorts its own copy, so the caller's values stay in order. For 1, 2, 3, 10 the median is (2 + 3)
// / 2 = 2.5; an empty list gives all zeros.
Spread SpreadOf(std::vector<double> values) {
  Spread s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  s.median =
      n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  s.lowest = values.front();
  s.highest = values.back();
  return s;
}

}  // namespace mirel::host
