// `shader-host shade` and `shader-host demo`: images through a module.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "cli_args.h"
#include "commands.h"
#include "image_io.h"
#include "image_shader.h"
#include "module_access.h"
#include "test_chart.h"

namespace mirel::cli {
namespace {

// Below this many pixels a run is over before progress would be read.
constexpr size_t kProgressPixels = size_t{1} << 22;

unsigned DefaultThreads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

void ShowProgress(int done, int rows) {
  (void)std::fprintf(stderr, "\rshading: %3d%% (%d of %d rows)",
                     done * 100 / rows, done, rows);
  if (done == rows) (void)std::fprintf(stderr, "\n");
}

uint32_t FloatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

}  // namespace

int RunShade(const Args &args) {
  ParsedArgs p;
  if (int code; !ParseCommandArgs(
          "shade", args, {{"filter", true}, {"alpha", true}, {"threads", true}},
          &p, &code)) {
    return code;
  }
  if (p.positional.size() != 3) {
    return UsageError("shade", "expected MODULE INPUT OUTPUT");
  }
  host::ShadeImageOptions options;
  options.threads = DefaultThreads();
  if (const std::string *v = p.value("filter");
      v != nullptr && !ParseFilter(*v, options.filter)) {
    return UsageError("shade", "--filter takes three numbers: R,G,B");
  }
  float alpha = 1.0f;
  if (const std::string *v = p.value("alpha");
      v != nullptr && !ParseFloat(*v, &alpha)) {
    return UsageError("shade", "--alpha takes a number");
  }
  options.alpha_bits = FloatBits(alpha);
  uint64_t threads = 0;
  if (const std::string *v = p.value("threads")) {
    if (!ParseUnsigned(*v, 1, 1024, &threads)) {
      return UsageError("shade",
                        "--threads takes a whole number from 1 to 1024");
    }
    options.threads = static_cast<unsigned>(threads);
  }
  const std::string &input_path = p.positional[1];
  const std::string &output_path = p.positional[2];
  if (!host::IsWritableImagePath(output_path)) {
    return UsageError("shade", output_path +
                                   ": unknown output format (use .png, .hdr "
                                   "or .pfm)");
  }

  host::LoadResult load;
  if (!LoadModule(p.positional[0], true, &load)) return kExitBadInput;
  const host::ImageResult input = host::ReadImage(input_path);
  if (!input.ok) {
    ReportError(input.error);
    return kExitBadInput;
  }
  const size_t pixels =
      static_cast<size_t>(input.image.width) * input.image.height;
  if (pixels >= kProgressPixels) options.progress = ShowProgress;

  const auto start = std::chrono::steady_clock::now();
  const host::Image out =
      host::ShadeImage(load.module->entries().shade, input.image, options);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  const std::string error = host::WriteImage(output_path, out);
  if (!error.empty()) {
    ReportError(error);
    return kExitBadInput;
  }
  std::printf(
      "shaded %d x %d pixels (%zu shade calls) with %u threads in "
      "%.3f s: %s\n",
      out.width, out.height, pixels, options.threads, seconds,
      output_path.c_str());
  return kExitOk;
}

int RunDemo(const Args &args) {
  ParsedArgs p;
  if (int code; !ParseCommandArgs("demo", args, {}, &p, &code)) return code;
  if (p.positional.size() > 2) {
    return UsageError("demo", "expected at most MODULE and OUTPUT");
  }
  const std::string module =
      p.positional.size() >= 1 ? p.positional[0] : DefaultModulePath();
  const bool default_output = p.positional.size() < 2;
  const std::string output =
      default_output ? std::string("mirel-preview.png") : p.positional[1];
  if (!host::IsWritableImagePath(output)) {
    return UsageError("demo", output + ": unknown output format (use .png)");
  }
  host::LoadResult load;
  if (!LoadModule(module, true, &load)) return kExitBadInput;

  host::ShadeImageOptions options;
  options.filter[0] = 1.0f;
  options.filter[1] = 0.6f;
  options.filter[2] = 0.3f;
  options.threads = DefaultThreads();
  const host::Image chart = host::MakeTestChart();
  const host::Image shaded =
      host::ShadeImage(load.module->entries().shade, chart, options);
  const host::Image picture = host::SideBySide(chart, shaded, 16);

  const std::string error = host::WriteImage(output, picture);
  if (!error.empty()) {
    ReportError(error);
    return kExitBadInput;
  }
  std::printf(
      "wrote %s (%d x %d): the test chart before (left) and after "
      "(right) shading through %s with filter 1,0.6,0.3\n",
      output.c_str(), picture.width, picture.height,
      load.module->path().c_str());
  return kExitOk;
}

}  // namespace mirel::cli
