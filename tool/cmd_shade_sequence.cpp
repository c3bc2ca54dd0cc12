// `shader-host shade` over a frame sequence: the frames checked, then
// shaded one at a time with every thread while they are large, several at
// once while they are small, under one progress line and one summary.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "module_access.h"
#include "platform_files.h"
#include "shade_sequence.h"

namespace mirel::cli {
namespace {

namespace fs = std::filesystem;

// Frames below this many pixels are over too soon to keep every thread
// busy one at a time (a band each, and the opening and closing of the
// files): several at once shade a 1024 x 1024 sequence three times as fast.
constexpr size_t kSmallFramePixels = size_t{1} << 22;
// The pixels of the frames shaded at once, at most: a frame its decoder
// must hold whole costs 16 bytes a pixel.
constexpr size_t kPixelsAtOnce = size_t{1} << 24;

struct Frame {
  int number = 0;
  std::string input, output;
  bool skipped = false;  // --update: the output is newer than the input
  host::ShadeFileResult result;
};

// The folder part of a pattern and its file name part, apart.
size_t FileNameStart(const std::string &path) {
#if defined(_WIN32)
  const size_t slash = path.find_last_of("/\\");
#else
  const size_t slash = path.rfind('/');
#endif
  return slash == std::string::npos ? 0 : slash + 1;
}

// The frames of `input` in its folder, by number; or an error.
std::string FramesOnDisk(const host::FramePattern &input,
                         std::vector<int> *frames) {
  const size_t start = FileNameStart(input.text);
  if (input.prefix.size() < start) {
    return input.text +
           ": the frame field is in a folder's name, so the frames cannot be "
           "found on disk: give --frames";
  }
  const std::string folder = input.text.substr(0, start);
  host::FramePattern name = input;
  name.prefix = input.prefix.substr(start);
  std::error_code ec;
  fs::directory_iterator it(fs::u8path(folder.empty() ? "." : folder), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    int frame = 0;
    if (host::FrameOfName(name, it->path().filename().u8string(), &frame)) {
      frames->push_back(frame);
    }
  }
  if (ec) {
    return (folder.empty() ? std::string(".") : folder) +
           ": cannot be listed: " + ec.message();
  }
  if (frames->empty()) {
    return input.text + ": no frames on disk match it";
  }
  std::sort(frames->begin(), frames->end());
  return {};
}

// Whether `output` is there and newer than `input`, as make would say.
bool UpToDate(const std::string &input, const std::string &output) {
  int64_t in = 0, out = 0;
  return host::FileWriteTime(input, &in) && host::FileWriteTime(output, &out) &&
         out > in;
}

// The one line of a sequence's progress, from whichever thread moved it.
class SequenceProgress {
 public:
  explicit SequenceProgress(size_t frames) : frames_(frames) {}

  // One at a time: the frame being shaded, and how far it has come. The
  // first frame's size says whether the run is long enough to show.
  void Frame(const std::string &name, const host::StreamProgress &p) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!decided_) {
      decided_ = true;
      shown_ = static_cast<size_t>(p.width) * static_cast<size_t>(p.rows) *
                   frames_ >=
               kProgressPixels;
    }
    current_ = name;
    percent_ = p.rows > 0 ? p.written * 100 / p.rows : 0;
    Show();
  }
  void Done() {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++done_;
    current_.clear();
    Show();
  }
  // Anything else on stderr goes on a line of its own.
  void Say(const std::string &line) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (open_) (void)std::fprintf(stderr, "\n");
    open_ = false;
    (void)std::fprintf(stderr, "shader-host: %s\n", line.c_str());
  }

 private:
  void Show() {
    if (!shown_) return;
    std::string line = "\rshading: " + std::to_string(done_) + " of " +
                       std::to_string(frames_) + " frames done";
    if (!current_.empty()) {
      line += ", " + current_ + " " + std::to_string(percent_) + "%";
    }
    // Padded over what a longer line before it left.
    const size_t length = line.size();
    if (line.size() < width_) line.append(width_ - line.size(), ' ');
    width_ = length;
    (void)std::fprintf(stderr, "%s", line.c_str());
    open_ = done_ != frames_;
    if (!open_) (void)std::fprintf(stderr, "\n");
  }

  std::mutex mutex_;
  const size_t frames_;
  bool decided_ = false;
  bool shown_ = false;
  bool open_ = false;  // a progress line without its newline
  size_t done_ = 0;
  size_t width_ = 0;
  std::string current_;
  int percent_ = 0;
};

}  // namespace

int RunShadeSequence(const ShadeArgs &args, const host::FramePattern &input,
                     const host::FramePattern &output,
                     const host::ShadeFileOptions &options) {
  if (!input.has_field()) {
    return UsageError(
        "shade",
        input.text + (output.has_field()
                          ? ": a pattern with no frame field, and OUTPUT has "
                            "one ('" +
                                output.field + "')"
                          : ": a pattern with no frame field ('#', '@' or "
                            "%04d), and --frames is given"));
  }
  if (!output.has_field()) {
    return UsageError("shade",
                      output.text + ": no frame field, so every frame of " +
                          input.text + " would be written to this one file");
  }

  std::vector<int> numbers;
  if (args.frames) {
    if (const std::string why =
            host::ParseFrameRanges(*args.frames, host::kMaxFrames, &numbers);
        !why.empty()) {
      return UsageError("shade", "--frames " + why);
    }
  } else if (const std::string why = FramesOnDisk(input, &numbers);
             !why.empty()) {
    ReportError(why);
    return kExitBadInput;
  }

  std::vector<Frame> frames(numbers.size());
  std::map<std::string, int> writes;  // output name to its frame
  std::map<std::string, int> reads;   // input name to its frame
  for (size_t i = 0; i < numbers.size(); ++i) {
    frames[i].number = numbers[i];
    frames[i].input = host::FrameName(input, numbers[i]);
    frames[i].output = host::FrameName(output, numbers[i]);
    reads.emplace(frames[i].input, numbers[i]);
  }
  for (const Frame &f : frames) {
    const auto [at, added] = writes.emplace(f.output, f.number);
    if (!added) {
      ReportError(f.output + ": frames " + std::to_string(at->second) +
                  " and " + std::to_string(f.number) +
                  " would both be written to it");
      return kExitBadInput;
    }
    // Written first, it would be gone or shaded when its own frame came.
    const auto read = reads.find(f.output);
    if (read != reads.end() && read->second != f.number) {
      ReportError(f.output + ": frame " + std::to_string(f.number) +
                  "'s output is frame " + std::to_string(read->second) +
                  "'s input");
      return kExitBadInput;
    }
  }

  // All that is missing is named at once, before any work.
  std::vector<int> missing;
  for (const Frame &f : frames) {
    std::error_code ec;
    if (!fs::exists(fs::u8path(f.input), ec)) missing.push_back(f.number);
  }
  if (!missing.empty()) {
    ReportError(input.text + ": no input for frame" +
                (missing.size() == 1 ? " " : "s ") +
                host::DescribeFrames(missing) + " (" +
                host::FrameName(input, missing[0]) + ": no such file" +
                (missing.size() == 1 ? "" : ", and so on") + ")");
    return kExitBadInput;
  }
  // Every name, not one a folder: "COM@.png" is a device only for 1-9.
  for (const Frame &f : frames) {
    if (const std::string why = host::CheckOutputPath(f.output); !why.empty()) {
      ReportError(why);
      return kExitBadInput;
    }
  }
  std::vector<Frame *> todo;
  for (Frame &f : frames) {
    f.skipped = args.update && UpToDate(f.input, f.output);
    if (!f.skipped) todo.push_back(&f);
  }

  host::LoadResult load;
  if (!LoadModule(args.module, true, &load)) return kExitBadInput;
  const ShaderShadeFn shade = load.module->entries().shade;
  const unsigned threads = options.shading.threads;

  SequenceProgress progress(todo.size());
  std::atomic<bool> alpha_said{false};
  const auto run = [&](Frame *f, unsigned frame_threads, bool alone) {
    host::ShadeFileOptions o = options;
    o.shading.threads = frame_threads;
    o.opened = [&](const host::RowImageInfo &info) {
      for (const std::string &warning : info.warnings) {
        progress.Say("warning: " + warning);
      }
      if (info.had_alpha && !alpha_said.exchange(true)) {
        progress.Say("warning: " + f->input +
                     " has an alpha channel, which is not passed to the "
                     "module; the outputs' alpha is the module's (see "
                     "--alpha)");
      }
    };
    if (alone) {
      o.progress = [&](const host::StreamProgress &p) {
        progress.Frame(f->input, p);
      };
    }
    f->result = host::ShadeFile(shade, f->input, f->output, o);
    for (const std::string &warning : f->result.warnings) {
      progress.Say("warning: " + warning);
    }
    progress.Done();
  };

  const auto start = std::chrono::steady_clock::now();
  // One at a time with every thread until a frame says how large they are.
  size_t next = 0;
  size_t frame_pixels = 0;
  while (next < todo.size() && frame_pixels == 0) {
    Frame *f = todo[next++];
    run(f, threads, true);
    if (f->result.error.empty()) {
      frame_pixels = static_cast<size_t>(f->result.width) *
                     static_cast<size_t>(f->result.height);
    }
  }
  if (frame_pixels >= kSmallFramePixels) {
    while (next < todo.size()) run(todo[next++], threads, true);
  } else if (next < todo.size()) {
    const size_t left = todo.size() - next;
    const size_t fit = std::max<size_t>(
        1, frame_pixels == 0 ? left : kPixelsAtOnce / frame_pixels);
    // Each output's temporary file is removed on an interrupt.
    const size_t removable = host::kMaxRemovedOnInterrupt;
    const unsigned jobs = static_cast<unsigned>(
        std::min<size_t>({threads, left, fit, removable}));
    const unsigned each = std::max(1u, threads / jobs);
    std::atomic<size_t> taken{next};
    std::vector<std::thread> workers;
    for (unsigned j = 0; j < jobs; ++j) {
      workers.emplace_back([&] {
        for (size_t i; (i = taken.fetch_add(1)) < todo.size();) {
          run(todo[i], each, false);
        }
      });
    }
    for (std::thread &w : workers) w.join();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();

  size_t written = 0, skipped = 0, pixels = 0, non_finite = 0;
  std::vector<int> failed;
  std::vector<std::string> values_lost, file_lost;
  for (const Frame &f : frames) {
    if (f.skipped) {
      ++skipped;
    } else if (!f.result.error.empty()) {
      failed.push_back(f.number);
      ReportError((args.skip_bad_frames ? "warning: frame " : "frame ") +
                  std::to_string(f.number) + " failed: " + f.result.error);
    } else {
      ++written;
      pixels += f.result.pixels;
      non_finite += f.result.non_finite;
      for (const auto &[all, one] :
           {std::pair(&values_lost, &f.result.values_lost),
            std::pair(&file_lost, &f.result.file_lost)}) {
        for (const std::string &l : *one) {
          if (std::find(all->begin(), all->end(), l) == all->end()) {
            all->push_back(l);
          }
        }
      }
    }
  }
  // One line for what any frame's output could not hold, as for one file.
  if (const std::string lost = host::CannotHoldList(values_lost, file_lost);
      !lost.empty()) {
    ReportError("warning: " + output.text + " cannot hold: " + lost);
  }
  const double rate =
      seconds > 0 ? static_cast<double>(pixels) / seconds / 1e6 : 0.0;
  std::printf(
      "shaded %zu of %zu frame%s (%zu skipped as up to date, %zu failed), "
      "%zu pixels with %u thread%s in %.3f s, %.1f Mpixel/s, %zu non-finite "
      "(NaN or infinite) pixels: %s\n",
      written, frames.size(), frames.size() == 1 ? "" : "s", skipped,
      failed.size(), pixels, threads, threads == 1 ? "" : "s", seconds, rate,
      non_finite, output.text.c_str());
  (void)std::fflush(stdout);
  if (failed.empty()) return kExitOk;
  const std::string which = "frame" +
                            std::string(failed.size() == 1 ? " " : "s ") +
                            host::DescribeFrames(failed) + " of " + input.text;
  if (!args.skip_bad_frames) {
    ReportError(which + " failed, and left no output");
    return kExitBadInput;
  }
  // Nothing written at all is no success, whatever was to be skipped.
  if (written == 0 && skipped == 0) {
    ReportError(which + " failed: every frame");
    return kExitBadInput;
  }
  ReportError("warning: " + which + " skipped (--skip-bad-frames)");
  return kExitOk;
}

}  // namespace mirel::cli
