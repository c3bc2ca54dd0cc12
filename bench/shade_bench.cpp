// Measures one shade call, the unit a host pays per sample, side by side in
// one run: the real module, the call floor (a shade that only returns 0)
// and the least shade possible (the bare work in assembly), then the ratio
// of the module to the least shade, which must stay at or below 1.10.
// Also shader-host's image loop on a 4096 x 4096 image, with one thread and
// with all cores, next to a pass that only reads and writes the pixels; and
// what a host pays to load and unload the module, next to the same code
// linked with the C runtime.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "image_shader.h"
#include "module_loader.h"
#include "platform_library.h"

namespace {

using mirel::host::JoinPath;

constexpr int kSamples = 1024;
constexpr double kRatioLimit = 1.10;
constexpr int kImageSide = 4096;

std::string BesideMe(const std::string &name) {
  return JoinPath(mirel::host::ExecutableDirectory(), name);
}

// Samples laid out as a host lays them: one ShadeCall per sample, all
// sharing one source.
struct HostSamples {
  std::vector<ShadeSample> samples = std::vector<ShadeSample>(kSamples);
  std::vector<ShadeCall> calls = std::vector<ShadeCall>(kSamples);
  ShadeSource source{};
  HostSamples() {
    source.color[0] = 0.5f;
    source.color[1] = 0.75f;
    source.color[2] = 1.25f;
    source.alpha = 0x3f800000u;
    for (int i = 0; i < kSamples; ++i) {
      samples[i].color[0] = static_cast<float>(i) * 0.001f;
      samples[i].color[1] = 1.0f - static_cast<float>(i) * 0.0005f;
      samples[i].color[2] = 2.0f;
      calls[i].sample = &samples[i];
      calls[i].source = &source;
    }
  }
};

void ShadeCalls(benchmark::State &state, ShaderShadeFn shade) {
  HostSamples host;
  for (auto _ : state) {
    for (ShadeCall &call : host.calls) shade(&call);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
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

void ShadeImage(benchmark::State &state, ShaderShadeFn shade) {
  mirel::host::ShadeImageOptions options;
  options.filter[1] = 0.6f;
  options.threads = static_cast<unsigned>(state.range(0));
  const mirel::host::Image &input = BigImage();
  // The output is allocated once, as shader-host allocates it once per
  // image: what is timed is the per-pixel loop.
  static mirel::host::Image out;
  mirel::host::ShadeImageInto(shade, input, options, &out);
  for (auto _ : state) {
    mirel::host::ShadeImageInto(shade, input, options, &out);
    benchmark::DoNotOptimize(out.pixels.data());
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<int64_t>(input.pixels.size() / 3));
}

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
  benchmark::RegisterBenchmark("image/shade", ShadeImage,
                               mirel.module->entries().shade)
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
  // A figure that is 0 was filtered out of the run.
  const double ratio = least_ns > 0 ? module_ns / least_ns : 0.0;
  if (module_ns <= 0 || least_ns <= 0) {
    std::printf("\n");
  } else {
    std::printf("\nper shade call (best of 7):\n");
    std::printf("  Mirel.shd              %7.3f ns\n", module_ns);
    std::printf("  call floor             %7.3f ns\n", floor_ns);
    std::printf("  least shade            %7.3f ns\n", least_ns);
    std::printf("  ratio Mirel / least    %7.3f   (limit %.2f: %s)\n", ratio,
                kRatioLimit, ratio <= kRatioLimit ? "ok" : "OVER");
  }
  const double one = collector.Best("image/shade/1");
  const double all = collector.Best("image/shade/" + std::to_string(cores));
  const double plain = collector.Best("image/plain-pass/1");
  if (one > 0 && all > 0 && plain > 0) {
    std::printf("image %d x %d (best of 3):\n", kImageSide, kImageSide);
    std::printf("  shade, 1 thread        %7.1f M samples/s\n", 1e3 / one);
    std::printf(
        "  shade, %2u threads      %7.1f M samples/s (parallel "
        "efficiency %.0f%%)\n",
        cores, 1e3 / all, 100.0 * one / all / cores);
    std::printf(
        "  plain pass, 1 thread   %7.1f M pixels/s (the host's own "
        "share: %.0f%% of a shaded pixel)\n",
        1e3 / plain, 100.0 * plain / one);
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
