// `shader-host shade` and `shader-host demo`: images through a module.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "commands.h"
#include "frame_sequence.h"
#include "image_io.h"
#include "image_shader.h"
#include "module_access.h"
#include "platform_files.h"
#include "shade_sequence.h"
#include "stream_shader.h"
#include "test_chart.h"

namespace mirel::cli {

// Below this many pixels a run is over before progress would be read.
const size_t kProgressPixels = size_t{1} << 22;

// The standard lets hardware_concurrency() return 0 when the count is unknown; that becomes 1, so
// callers get at least one thread.
unsigned DefaultThreads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

namespace {

// Every stage's rows: the percentage is of rows written, the last stage.
void ShowStreamProgress(const host::StreamProgress &p) {
  // Widened before multiplying, so a large image does not overflow int. A 2048 x 2048 image is
  // exactly 4194304 pixels and does show progress. An image with no rows has a product of 0 and
  // returns here, which keeps the division by p.rows below from dividing by zero.
  if (static_cast<size_t>(p.width) * static_cast<size_t>(p.rows) <
      kProgressPixels) {
    return;
  }
  (void)std::fprintf(stderr,
                     "\rshading: %3d%% (read %d, shaded %d, written %d of %d "
                     "rows)",
                     p.written * 100 / p.rows, p.read, p.shaded, p.written,
                     p.rows);
  // The carriage return redraws one line in place; only the report for the last row ends it, so
  // later messages start on a fresh line.
  if (p.written == p.rows) (void)std::fprintf(stderr, "\n");
}

// Copies the bytes instead of casting the pointer, which would break the aliasing rules. With IEEE
// floats, 1.0f gives 0x3F800000.
uint32_t FloatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

// The format asked for, else the one of the path's extension.
host::ImageFormat OutputFormat(host::ImageFormat asked,
                               const std::string &path) {
  // The result can still be kNone, so both commands test for it before doing any work.
  return asked != host::ImageFormat::kNone ? asked
                                           : host::ImageFormatOfPath(path);
}

std::string UnknownFormat(const std::string &path) {
  return path +
         ": unknown output format (use .png, .jpg, .hdr, .pfm, .exr or .tif, "
         "or "
         "--output-format " +
         host::ImageFormatNames() + ")";
}

// What of the shaded image and its input `format` loses, as one list. By
// what the module made, counted as it was shaded, not by the formats
// alone: a float input is mostly within 0..1 and a module's alpha mostly
// 1, and a warning every run would soon be read as none.
std::string CannotHold(host::ImageFormat format, const host::RowImageInfo &in,
                       const host::ShadeFileResult &done) {
  std::string lost;
  // Puts the separator before every entry but the first, giving for example "alpha, values above
  // 1".
  auto add = [&lost](const char *what) {
    lost += std::string(lost.empty() ? "" : ", ") + what;
  };
  // A pixel loss is named only when both halves hold: the run counted such pixels and the format
  // cannot keep them.
  if (done.translucent != 0 && !host::KeepsAlpha(format, &in)) add("alpha");
  if (done.above_one != 0 && !host::KeepsHighValues(format, &in)) {
    add("values above 1");
  }
  if (done.below_zero != 0 && !host::KeepsNegativeValues(format, &in)) {
    add("values below 0");
  }
  // The profile and Exif come from the input, not the shaded pixels, so their presence alone
  // decides.
  if (!host::KeepsExifAndIcc(format)) {
    if (!in.icc_profile.empty()) add("an ICC profile");
    if (!in.exif.empty()) add("Exif");
  }
  return lost;
}

}  // namespace

// Checks run from cheap to costly: the options and name patterns, then the output path, then the
// module, then the shading itself. Bad options end in a usage error; failures after that return
// kExitBadInput. Frame patterns leave for RunShadeSequence with the options filled in so far.
int RunShade(const ShadeArgs &args) {
  host::ShadeFileOptions options;
  // Zero threads means none were asked for. The sequence path divides this resolved number among
  // its workers.
  options.shading.threads = args.threads != 0 ? args.threads : DefaultThreads();
  for (int k = 0; k < 3; ++k) options.shading.filter[k] = args.filter[k];
  options.shading.alpha_bits = FloatBits(args.alpha);
  const std::string &input_path = args.input;
  const std::string &output_path = args.output;
  // Settled before the checks below, since --compression and --data-type are accepted only for the
  // two OpenEXR formats.
  options.format = OutputFormat(args.output_format, output_path);
  options.quality = args.quality;
  if (options.format == host::ImageFormat::kNone) {
    return UsageError("shade", UnknownFormat(output_path));
  }
  const bool exr = options.format == host::ImageFormat::kExr ||
                   options.format == host::ImageFormat::kExrHalf;
  if (!args.compression.empty()) {
    if (!exr || !host::IsExrCompression(args.compression)) {
      return UsageError("shade", "--compression " + args.compression +
                                     ": OpenEXR outputs take " +
                                     host::ExrCompressionNames());
    }
    options.compression = args.compression;
  }
  if (!args.data_type.empty()) {
    host::SampleType type;
    // The order of the tests matters: type has no value until SampleTypeNamed succeeds, so it is
    // compared last. A name that parses but is neither half nor float is refused too.
    if (!exr || !host::SampleTypeNamed(args.data_type, &type) ||
        (type != host::SampleType::kHalf && type != host::SampleType::kFloat)) {
      return UsageError("shade", "--data-type " + args.data_type +
                                     ": OpenEXR outputs take half or float");
    }
    options.has_data_type = true;
    options.data_type = type;
  }
  host::FramePattern input_pattern, output_pattern;
  // The pairs hold pointers, so parsing fills the two patterns declared above and not copies of
  // them.
  for (const auto &[text, pattern] :
       {std::pair(&input_path, &input_pattern),
        std::pair(&output_path, &output_pattern)}) {
    if (const std::string why = host::ParseFramePattern(*text, pattern);
        !why.empty()) {
      return UsageError("shade", why);
    }
  }
  // A file whose own name holds a field ("icon@2x.png") is one image, as
  // it always was, unless --frames says otherwise.
  std::error_code ec;
  // The error_code overload does not throw; a failed lookup counts as no such file, and the name
  // is then read as a pattern. When this is true, a field in the output name is taken literally as
  // well.
  const bool one_file =
      !args.frames && input_pattern.has_field() &&
      std::filesystem::exists(std::filesystem::u8path(input_path), ec);
  // A field on one side alone also goes this way; RunShadeSequence then explains which side lacks
  // one.
  if (!one_file && (input_pattern.has_field() || output_pattern.has_field() ||
                    args.frames)) {
    return RunShadeSequence(args, input_pattern, output_pattern, options);
  }

  // A folder that is missing or read-only is found now, not after the
  // module has shaded a large image for nothing.
  if (const std::string why = host::CheckOutputPath(output_path);
      !why.empty()) {
    ReportError(why);
    return kExitBadInput;
  }

  host::LoadResult load;
  if (!LoadModule(args.module, true, &load)) return kExitBadInput;
  host::RowImageInfo input;           // what the output may carry over
  std::vector<std::string> not_kept;  // of the file's description
  // Runs during ShadeFile and captures locals by reference, so those must outlive that call. What
  // it stores in input and not_kept is read afterwards for the loss warning.
  options.opened = [&](const host::RowImageInfo &info) {
    input.icc_profile = info.icc_profile;
    input.exif = info.exif;
    input.tiff = info.tiff;
    for (const std::string &warning : info.warnings) {
      (void)std::fprintf(stderr, "shader-host: warning: %s\n", warning.c_str());
    }
    not_kept = host::NotKept(info, options.format);
    if (info.had_alpha) {
      ReportError("warning: " + input_path +
                  " has an alpha channel, which is not passed to the module; "
                  "the output's alpha is the module's (see --alpha)");
    }
  };
  // Set only after the sequence branch, which installs callbacks of its own for each frame.
  options.progress = ShowStreamProgress;

  // Started after the module is loaded, so loading does not count in the reported speed.
  const auto start = std::chrono::steady_clock::now();
  const host::ShadeFileResult done = host::ShadeFile(
      load.module->entries().shade, input_path, output_path, options);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  // Printed before the error test, so a failed run still shows its warnings.
  for (const std::string &warning : done.warnings) {
    (void)std::fprintf(stderr, "shader-host: warning: %s\n", warning.c_str());
  }
  if (!done.error.empty()) {
    ReportError(done.error);
    return kExitBadInput;
  }
  // One line for all the output cannot hold: of what the module made, then
  // of the file's description.
  std::string lost = CannotHold(options.format, input, done);
  // A semicolon divides the two groups, while commas divide the entries of the first.
  for (const std::string &l : not_kept) {
    lost += (lost.empty() ? "" : "; ") + l;
  }
  if (!lost.empty()) {
    ReportError("warning: " + output_path + " cannot hold: " + lost);
  }
  const size_t pixels = done.pixels;
  // A zero elapsed time gives a rate of 0 instead of a division by zero. For example, 8000000
  // pixels in 2 s is 4.0 Mpixel/s.
  const double rate =
      seconds > 0 ? static_cast<double>(pixels) / seconds / 1e6 : 0.0;
  // With several parts one width and height would not describe the total, so the part count and
  // pixel sum are printed instead. The temporary string behind c_str() lives until the printf call
  // ends.
  std::printf(
      "shaded %s (%zu shade calls) with %u thread%s in %.3f s "
      "(reading, shading and writing), %.1f Mpixel/s, %zu non-finite (NaN or "
      "infinite) pixels: %s\n",
      (done.parts > 1 ? std::to_string(done.parts) + " parts, " +
                            std::to_string(pixels) + " pixels in all"
                      : std::to_string(done.width) + " x " +
                            std::to_string(done.height) + " pixels")
          .c_str(),
      pixels, done.threads, done.threads == 1 ? "" : "s", seconds, rate,
      done.non_finite, output_path.c_str());
  return kExitOk;
}

// Shades a generated chart in memory, so the only files it needs are the module and the output.
int RunDemo(const DemoArgs &args) {
  const std::string module =
      args.module.empty() ? DefaultModulePath() : args.module;
  // An explicit output wins; --hdr only changes which default name is used.
  const std::string output = !args.output.empty() ? args.output
                             : args.hdr           ? kDefaultHdrDemoOutput
                                                  : kDefaultDemoOutput;
  const host::ImageFormat format = OutputFormat(args.output_format, output);
  if (format == host::ImageFormat::kNone) {
    return UsageError("demo", UnknownFormat(output));
  }
  // Applies to a chosen output too: --hdr with a .png name stops here, before the module is
  // loaded.
  if (args.hdr && !host::KeepsHighValues(format)) {
    return UsageError("demo", output +
                                  ": --hdr needs a format that keeps values "
                                  "above 1 (exr, exr-half, hdr, pfm or tiff)");
  }
  if (const std::string why = host::CheckOutputPath(output); !why.empty()) {
    ReportError(why);
    return kExitBadInput;
  }
  host::LoadResult load;
  if (!LoadModule(module, true, &load)) return kExitBadInput;

  host::ShadeImageOptions options;
  // The closing message spells these three values out as text, so change both together.
  options.filter[0] = 1.0f;
  options.filter[1] = 0.6f;
  options.filter[2] = 0.3f;
  options.threads = DefaultThreads();
  const host::Image chart = host::MakeTestChart();
  const host::Image shaded =
      host::ShadeImage(load.module->entries().shade, chart, options);
  // The chart goes first to be on the left, as the closing message says.
  const host::Image picture = host::SideBySide(chart, shaded, 16);

  // An empty string means the image was written.
  const std::string error = host::WriteImage(output, picture, format);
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
