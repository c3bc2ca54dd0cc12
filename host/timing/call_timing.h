// Timing shade calls as a host makes them: each thread calls through the
// entry's pointer over records of its own, one ShadeCall per sample, all
// sharing one source. The host's least body, the copy and the multiplies
// and nothing else, is called the same way, so that a module's figure over
// it is what the module's own code costs.
#pragma once

#include <cstdint>
#include <vector>

#include "host_records.h"

namespace mirel::host {

// The records one thread shades, in turn, over and over.
class ShadeRecords {
 public:
  static constexpr size_t kSamples = 1024;
  ShadeRecords();
  // The calls point into the records' own samples and source.
  ShadeRecords(const ShadeRecords &) = delete;
  ShadeRecords &operator=(const ShadeRecords &) = delete;

  std::vector<ShadeCall> &calls() { return calls_; }

 private:
  std::vector<ShadeSample> samples_;
  std::vector<ShadeCall> calls_;
  ShadeSource source_{};
};

// Makes `count` calls of `shade` over the records, in their order, round
// and round.
void MakeCalls(ShaderShadeFn shade, ShadeRecords &records, uint64_t count);

// The host's least body: the same alpha copy and three multiplies as the
// contract asks, with no null tests. Read through a volatile pointer, so
// that no caller can inline it: it is called as a module's entry is.
ShaderShadeFn LeastBody();

// The nanoseconds a call of `shade` takes on each of `threads` threads
// started together, each making `calls` calls over records of its own:
// each thread's own time over its calls, averaged over the threads.
double NanosecondsPerCall(ShaderShadeFn shade, unsigned threads,
                          uint64_t calls);

// How many calls a thread makes in about `seconds`, at `threads` threads.
uint64_t CallsInSeconds(ShaderShadeFn shade, unsigned threads, double seconds);

// A module's calls and the least body's, at one thread count: `repeats`
// pairs, taken in turn so that a slow spell of the machine falls on both,
// in about `seconds` in all, calibration included.
struct PairedTiming {
  std::vector<double> module_ns, least_ns;  // one per repeat
};
PairedTiming TimeAgainstLeastBody(ShaderShadeFn shade, unsigned threads,
                                  unsigned repeats, double seconds);

// The middle of some repeats and how far they range.
struct Spread {
  double median = 0, lowest = 0, highest = 0;
  // (highest - lowest) / median; 0 for one value.
  double Relative() const {
    return median > 0 ? (highest - lowest) / median : 0.0;
  }
};
// Of at least one value.
Spread SpreadOf(std::vector<double> values);

}  // namespace mirel::host
