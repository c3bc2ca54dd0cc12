// Measures one shade call, the unit a host pays per sample, side by side in
// one run: the real module, the call floor (a shade that only returns 0),
// the least shade possible (the bare work in assembly) and the host's own
// least body that `shader-host bench` holds modules to, then the ratio of
// the module to the least shade, which must stay at or below 1.10.
// Also shader-host's image loop on a 4096 x 4096 image, with one thread and
// with all cores, next to a plain multiply loop over the same buffers at the
// same thread counts (the memory-bandwidth limit a shading pass can reach)
// and a pass that only reads and writes the pixels; reading and writing the
// image in each format the tool writes, in memory; and what a host pays to
// load and unload the module, next to the same code linked with the C
// runtime.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "call_timing.h"
#include "image_io.h"
#include "image_shader.h"
#include "module_loader.h"
#include "platform_library.h"

namespace {

using mirel::host::JoinPath;

constexpr double kRatioLimit = 1.10;
constexpr int kImageSide = 4096;

std::string BesideMe(const std::string &name) {
  return JoinPath(mirel::host::ExecutableDirectory(), name);
}

// The records as a host lays them, and the loop `shader-host bench` calls
// a module with (host/timing/).
void ShadeCalls(benchmark::State &state, ShaderShadeFn shade) {
  mirel::host::ShadeRecords records;
  constexpr auto kSamples = mirel::host::ShadeRecords::kSamples;
  for (auto _ : state) {
    mirel::host::MakeCalls(shade, records, kSamples);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kSamples));
}

const mirel::host::Image &BigImage() {
  static const mirel::host::Image image = [] {
    mirel::host::Image img;
    img.width = kImageSide;
    img.height = kImageSide;
    img.channels = 3;
    img.pixels.resize(static_cast<size_t>(kImageSide) * kImageSide * 3);
    for (size_t i = 0; i < img.pixels.size(); ++i) {
      img.pixels[i] = static_cast<float>(i % 4096) / 4096.0f;
    }
    return img;
  }();
  return image;
}

// The output is allocated once, as shader-host allocates it once per image:
// what is timed is the per-pixel loop. Every pass writes into the same one.
mirel::host::Image &Output() {
  static mirel::host::Image out;
  return out;
}

void ShadeImage(benchmark::State &state, ShaderShadeFn shade) {
  mirel::host::ShadeImageOptions options;
  options.filter[1] = 0.6f;
  options.threads = static_cast<unsigned>(state.range(0));
  const mirel::host::Image &input = BigImage();
  mirel::host::Image &out = Output();
  mirel::host::ShadeImageInto(shade, input, options, &out);
  for (auto _ : state) {
    mirel::host::ShadeImageInto(shade, input, options, &out);
    benchmark::DoNotOptimize(out.pixels.data());
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<int64_t>(input.pixels.size() / 3));
}

// The same product as a shade pass, RGB in and RGBA out, as a plain loop
// with no call and no record: bands of rows over the threads.
void MultiplyImage(benchmark::State &state) {
  const unsigned threads = static_cast<unsigned>(state.range(0));
  const mirel::host::Image &input = BigImage();
  mirel::host::Image &out = Output();
  const size_t pixels = input.pixels.size() / 3;
  out.width = input.width;
  out.height = input.height;
  out.channels = 4;
  out.pixels.resize(pixels * 4);
  const float filter[3] = {1.0f, 0.6f, 1.0f};
  const float *in = input.pixels.data();
  float *to = out.pixels.data();
  auto band = [&](size_t from, size_t end) {
    for (size_t i = from; i < end; ++i) {
      to[i * 4 + 0] = in[i * 3 + 0] * filter[0];
      to[i * 4 + 1] = in[i * 3 + 1] * filter[1];
      to[i * 4 + 2] = in[i * 3 + 2] * filter[2];
      to[i * 4 + 3] = 1.0f;
    }
  };
  const size_t rows = static_cast<size_t>(input.height);
  const size_t width = static_cast<size_t>(input.width);
  for (auto _ : state) {
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) {
      pool.emplace_back(band, rows * t / threads * width,
                        rows * (t + 1) / threads * width);
    }
    band(0, rows / threads * width);
    for (std::thread &thread : pool) thread.join();
    benchmark::DoNotOptimize(out.pixels.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(pixels));
}

// Encoding and decoding the image in one format, in memory, so that the
// disk is not what is timed.
void WriteFormat(benchmark::State &state, mirel::host::ImageFormat format) {
  const mirel::host::Image &input = BigImage();
  std::vector<unsigned char> bytes;
  for (auto _ : state) {
    if (!mirel::host::EncodeImage(format, input, &bytes)) {
      state.SkipWithError("encoding failed");
      return;
    }
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<int64_t>(input.pixels.size() / 3));
}

void ReadFormat(benchmark::State &state, mirel::host::ImageFormat format) {
  const mirel::host::Image &input = BigImage();
  std::vector<unsigned char> bytes;
  if (!mirel::host::EncodeImage(format, input, &bytes)) {
    state.SkipWithError("encoding failed");
    return;
  }
  for (auto _ : state) {
    const mirel::host::ImageResult read =
        mirel::host::DecodeImage(bytes.data(), bytes.size(), "bench");
    if (!read.ok) {
      state.SkipWithError(read.error.c_str());
      return;
    }
    benchmark::DoNotOptimize(read.image.pixels.data());
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<int64_t>(input.pixels.size() / 3));
}

const struct {
  const char *name;
  mirel::host::ImageFormat format;
} kFormats[] = {{"png", mirel::host::ImageFormat::kPng},
                {"hdr", mirel::host::ImageFormat::kHdr},
                {"pfm", mirel::host::ImageFormat::kPfm},
                {"exr", mirel::host::ImageFormat::kExr},
                {"exr-half", mirel::host::ImageFormat::kExrHalf}};

// One load and unload as a host does it, looking the shade entry up in
// between so that the module is really bound.
void LoadUnload(benchmark::State &state, const std::string &path) {
  for (auto _ : state) {
    std::string error;
    void *library = mirel::host::OpenLibrary(path, &error);
    if (library == nullptr) {
      state.SkipWithError(error.c_str());
      return;
    }
    benchmark::DoNotOptimize(
        mirel::host::FindSymbol(library, "VelkShaderShade"));
    mirel::host::CloseLibrary(library);
  }
  state.SetItemsProcessed(state.iterations());
}

// Keeps each benchmark's best (lowest) time per item across repetitions,
// and still prints the usual table.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const auto items = run.counters.find("items_per_second");
      if (items == run.counters.end() || items->second.value <= 0) continue;
      const double ns = 1e9 / items->second.value;
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      auto it = best_.find(name);
      if (it == best_.end() || ns < it->second) best_[name] = ns;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double Best(const std::string &name) const {
    const auto it = best_.find(name);
    return it == best_.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> best_;
};

}  // namespace

int main(int argc, char **argv) {
  const mirel::host::LoadResult mirel =
      mirel::host::Load(BesideMe("Mirel.shd"));
  const mirel::host::LoadResult floor =
      mirel::host::Load(BesideMe("bench/CallFloor.shd"));
  const mirel::host::LoadResult least =
      mirel::host::Load(BesideMe("bench/LeastShade.shd"));
  for (const auto *r : {&mirel, &floor, &least}) {
    if (!r->ok()) {
      (void)std::fprintf(stderr, "shade_bench: %s\n", r->message.c_str());
      return 2;
    }
  }
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());

  benchmark::RegisterBenchmark("shade/Mirel", ShadeCalls,
                               mirel.module->entries().shade)
      ->Repetitions(7);
  benchmark::RegisterBenchmark("shade/call-floor", ShadeCalls,
                               floor.module->entries().shade)
      ->Repetitions(7);
  benchmark::RegisterBenchmark("shade/least-shade", ShadeCalls,
                               least.module->entries().shade)
      ->Repetitions(7);
  benchmark::RegisterBenchmark("shade/host-least-body", ShadeCalls,
                               mirel::host::LeastBody())
      ->Repetitions(7);
  benchmark::RegisterBenchmark("image/shade", ShadeImage,
                               mirel.module->entries().shade)
      ->Arg(1)
      ->Arg(cores)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(3);
  benchmark::RegisterBenchmark("image/multiply", MultiplyImage)
      ->Arg(1)
      ->Arg(cores)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(3);
  benchmark::RegisterBenchmark("image/plain-pass", ShadeImage, nullptr)
      ->Arg(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(3);
  for (const auto &f : kFormats) {
    benchmark::RegisterBenchmark((std::string("write/") + f.name).c_str(),
                                 WriteFormat, f.format)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
    benchmark::RegisterBenchmark((std::string("read/") + f.name).c_str(),
                                 ReadFormat, f.format)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
  }

  benchmark::RegisterBenchmark("load/Mirel", LoadUnload,
                               BesideMe("bench/MirelLoad.shd"))
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime()
      ->Repetitions(5);
  benchmark::RegisterBenchmark("load/with-runtime", LoadUnload,
                               BesideMe("bench/MirelWithRuntime.shd"))
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime()
      ->Repetitions(5);

  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  const double module_ns = collector.Best("shade/Mirel");
  const double floor_ns = collector.Best("shade/call-floor");
  const double least_ns = collector.Best("shade/least-shade");
  const double host_least_ns = collector.Best("shade/host-least-body");
  // A figure that is 0 was filtered out of the run.
  const double ratio = least_ns > 0 ? module_ns / least_ns : 0.0;
  if (module_ns <= 0 || least_ns <= 0) {
    std::printf("\n");
  } else {
    std::printf("\nper shade call (best of 7):\n");
    std::printf("  Mirel.shd              %7.3f ns\n", module_ns);
    std::printf("  call floor             %7.3f ns\n", floor_ns);
    std::printf("  least shade            %7.3f ns\n", least_ns);
    std::printf("  host's least body      %7.3f ns   (shader-host bench's)\n",
                host_least_ns);
    std::printf("  ratio Mirel / least    %7.3f   (limit %.2f: %s)\n", ratio,
                kRatioLimit, ratio <= kRatioLimit ? "ok" : "OVER");
  }
  const double one = collector.Best("image/shade/1");
  const double all = collector.Best("image/shade/" + std::to_string(cores));
  const double plain = collector.Best("image/plain-pass/1");
  const double mul_one = collector.Best("image/multiply/1");
  const double mul_all =
      collector.Best("image/multiply/" + std::to_string(cores));
  if (one > 0 && all > 0 && plain > 0 && mul_one > 0 && mul_all > 0) {
    std::printf("image %d x %d (best of 3):\n", kImageSide, kImageSide);
    std::printf("  shade, 1 thread        %7.1f M samples/s\n", 1e3 / one);
    std::printf(
        "  shade, %2u threads      %7.1f M samples/s (parallel "
        "efficiency %.0f%%)\n",
        cores, 1e3 / all, 100.0 * one / all / cores);
    std::printf(
        "  multiply, 1 thread     %7.1f M pixels/s (shade reaches %.0f%% "
        "of it)\n",
        1e3 / mul_one, 100.0 * mul_one / one);
    std::printf(
        "  multiply, %2u threads   %7.1f M pixels/s (shade reaches %.0f%% "
        "of it)\n",
        cores, 1e3 / mul_all, 100.0 * mul_all / all);
    std::printf(
        "  plain pass, 1 thread   %7.1f M pixels/s (the host's own "
        "share: %.0f%% of a shaded pixel)\n",
        1e3 / plain, 100.0 * plain / one);
  }
  bool any_format = false;
  for (const auto &f : kFormats) {
    const double write = collector.Best(std::string("write/") + f.name);
    const double read = collector.Best(std::string("read/") + f.name);
    if (write <= 0 || read <= 0) continue;
    if (!any_format) {
      std::printf("image %d x %d in memory, read and write once each:\n",
                  kImageSide, kImageSide);
      any_format = true;
    }
    const double pixels = static_cast<double>(kImageSide) * kImageSide;
    std::printf("  %-9s read %7.1f ms   write %7.1f ms\n", f.name,
                read * pixels / 1e6, write * pixels / 1e6);
  }
  const double load = collector.Best("load/Mirel");
  const double load_runtime = collector.Best("load/with-runtime");
  if (load > 0 && load_runtime > 0) {
    std::printf("load and unload, one each (best of 5):\n");
    std::printf("  Mirel.shd              %7.1f us\n", load / 1e3);
    std::printf("  with the C runtime     %7.1f us (%.1f times as long)\n",
                load_runtime / 1e3, load_runtime / load);
  }
  return ratio <= kRatioLimit ? 0 : 1;
}
