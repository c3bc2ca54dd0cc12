// The shader-host commands. Each takes its arguments as the command line
// read them (command_line.h) and returns the process exit code: 0 success,
// 1 a check failed, 2 bad usage or bad input (with a message on stderr).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image_io.h"

namespace mirel::cli {

using Args = std::vector<std::string>;

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitBadInput = 2;

// The time limit of one check, unless --timeout says otherwise. The
// slowest check takes about 0.25 s on a 2-core machine, natively or under
// Wine, and 0.75 s in a sanitizer build; this is many times that, for a
// slow machine busy with other work.
inline constexpr int kDefaultCheckTimeoutSeconds = 10;

// What `bench` measures unless told otherwise: about a second of calls in
// all, the median of five repeats of each; and how far beyond that the
// process that calls the module may run before it counts as hung.
inline constexpr double kDefaultBenchSeconds = 1.0;
inline constexpr unsigned kDefaultBenchRepeats = 5;
inline constexpr int kDefaultBenchTimeoutSeconds = 10;

// Where `demo` writes when no OUTPUT is given: the current directory.
inline constexpr char kDefaultDemoOutput[] = "mirel-preview.png";
// And with --hdr.
inline constexpr char kDefaultHdrDemoOutput[] = "mirel-preview.exr";

struct InfoArgs {
  std::string module;
};

struct CheckArgs {
  bool list = false;  // list the checks instead
  std::string module;
  unsigned jobs = 0;  // 0: the processors, at most the number of checks
  int timeout_seconds = kDefaultCheckTimeoutSeconds;
  std::optional<uint32_t> seed;     // unset: the table's default
  std::optional<std::string> only;  // one check, and those it needs
  std::optional<std::string> junit;
  bool only_failed = false;
  bool strict = false;
  bool json = false;
  bool in_process = false;
};

struct ShadeArgs {
  std::string module, input, output;
  float filter[3] = {1.0f, 1.0f, 1.0f};
  float alpha = 1.0f;
  unsigned threads = 0;                     // 0: the machine's cores
  int quality = host::kDefaultJpegQuality;  // a JPEG's
  host::ImageFormat output_format = host::ImageFormat::kNone;  // by extension
  // What the output keeps of the input unless these say: "" keeps.
  std::string compression;
  std::string data_type;
  // A sequence: INPUT and OUTPUT are patterns with a frame field.
  std::optional<std::string> frames;  // unset: the frames found on disk
  bool update = false;                // skip outputs newer than the input
  bool skip_bad_frames = false;       // a damaged frame is only a warning
};

struct BenchArgs {
  std::string module;
  unsigned threads = 0;  // the second row's; 0: the machine's cores
  double seconds = kDefaultBenchSeconds;
  unsigned repeats = kDefaultBenchRepeats;
  int timeout_seconds = kDefaultBenchTimeoutSeconds;
  bool json = false;
};

// What record and compare share: the seed of the inputs they make, the
// time limit of a module's run, and the report's form.
struct RecordRunOptions {
  std::optional<uint32_t> seed;  // unset: the host's default
  int timeout_seconds = kDefaultCheckTimeoutSeconds;
  bool json = false;
};

struct RecordArgs {
  std::string module, file;
  RecordRunOptions run;
};

struct CompareArgs {
  std::string module;
  std::string against;   // a record file, or a second module
  RecordRunOptions run;  // a seed for two modules only: a record has its own
};

struct DemoArgs {
  std::string module;  // empty: Mirel.shd beside this program
  std::string output;  // empty: the default for --hdr or its absence
  bool hdr = false;    // values above 1 kept: EXR by default
  host::ImageFormat output_format = host::ImageFormat::kNone;  // by extension
};

int RunInfo(const InfoArgs &args);
int RunCheck(const CheckArgs &args);
int RunShade(const ShadeArgs &args);
int RunDemo(const DemoArgs &args);
int RunBench(const BenchArgs &args);
int RunRecord(const RecordArgs &args);
int RunCompare(const CompareArgs &args);

// Prints "shader-host: <message>" on stderr.
void ReportError(const std::string &message);

// Prints "shader-host: <message>" and the usage of `command` ("" for the
// tool) to stderr; returns kExitBadInput. For what only the command itself
// can tell is wrong (an unknown check, an unknown image format).
int UsageError(const std::string &command, const std::string &message);

}  // namespace mirel::cli
