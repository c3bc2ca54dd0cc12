#include "band_shading.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "image_shader.h"

namespace mirel::python {
namespace {

// About a tenth of a millisecond of shading on one core: small enough that
// the threads share the work evenly and stop soon when told, large enough
// that taking a band costs nothing beside it.
constexpr size_t kBandPixels = size_t{1} << 16;
// How long an interrupt may wait to be seen.
constexpr std::chrono::milliseconds kPollInterval{20};

size_t BandsOf(size_t pixels) {
  return (pixels + kBandPixels - 1) / kBandPixels;
}

// The threads a pass uses when asked for `threads` (0: one for each core):
// never more than it has bands.
unsigned ThreadsFor(unsigned threads, size_t pixels) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(
      std::max<size_t>(1, std::min<size_t>(threads, BandsOf(pixels))));
}

}  // namespace

bool ShadeInBands(const BandShading &job,
                  const std::function<bool()> &stop_requested) {
  // One source record for every call of the pass, as a host shares it.
  ShadeSource source = job.source;
  const size_t bands = BandsOf(job.pixels);
  auto shade_band = [&](size_t band) {
    const size_t first = band * kBandPixels;
    const size_t offset = first * job.channels;
    host::ShadePixels(job.shade, &source, job.in + offset, job.channels,
                      job.out + offset,
                      std::min(kBandPixels, job.pixels - first), job.channels);
  };
  if (bands <= 1) {
    if (bands == 1) shade_band(0);
    return true;
  }

  const unsigned workers = ThreadsFor(job.threads, job.pixels);
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable finished;
  unsigned running = 0;
  auto work = [&] {
    for (size_t band; !stop.load(std::memory_order_relaxed) &&
                      (band = next.fetch_add(1)) < bands;) {
      shade_band(band);
    }
    const std::lock_guard<std::mutex> lock(mutex);
    if (--running == 0) finished.notify_one();
  };

  std::vector<std::thread> pool;
  pool.reserve(workers);
  try {
    for (unsigned t = 0; t < workers; ++t) {
      {
        const std::lock_guard<std::mutex> lock(mutex);
        ++running;
      }
      pool.emplace_back(work);
    }
  } catch (...) {
    // No thread to be had: those started stop after their band.
    {
      const std::lock_guard<std::mutex> lock(mutex);
      --running;
    }
    stop = true;
    for (std::thread &t : pool) t.join();
    throw;
  }

  bool stopped = false;
  std::unique_lock<std::mutex> lock(mutex);
  while (
      !finished.wait_for(lock, kPollInterval, [&] { return running == 0; })) {
    if (stopped) continue;
    lock.unlock();
    stopped = stop_requested();
    if (stopped) stop = true;
    lock.lock();
  }
  lock.unlock();
  for (std::thread &t : pool) t.join();
  return !stopped;
}

}  // namespace mirel::python
