/*
 * Turns a program's argument list into an Invocation: a command with its options filled in, a text
 * to print, or an error with the usage text. The constructor builds the whole CLI11 tree, binding
 * each option to a callback that checks the text and writes into the Invocation, or throws a
 * problem in words. Read rewrites arguments that CLI11 would misread, runs the parse, and sorts
 * what it threw or selected into command, output or error. The tree has to be complete before the
 * sets of option names are gathered, and those sets before any argument is rewritten. Usage builds
 * the same tree over an Invocation it throws away, just to print from it.
 */
#include "command_line.h"

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "help_formatter.h"
#include "image_codecs.h"
#include "mirel_version.h"
#include "option_values.h"

namespace mirel::cli {
namespace {

// Goes into the tool's footer and those of the commands that have whole-number options; info, demo
// and help have none and go without it.
const char kNumbersNote[] = "Whole numbers are decimal: 010 is ten.\n";

// A problem with the arguments, in words for the user.
class UsageProblem : public CLI::ParseError {
 public:
  // Being a CLI::ParseError, it can be thrown from inside an option's callback and passes out of
  // app_.parse() to Read, which hands its text to Fail.
  explicit UsageProblem(const std::string &message)
      : CLI::ParseError("UsageProblem", message, kExitBadInput) {}
};

// Thrown by an option that is a use of its command on its own (check
// --list), so that what the command otherwise needs is not asked for.
class UsedAlone : public CLI::Success {
 public:
  // CLI::Success is itself a CLI::ParseError, so this leaves the parse as an error would, but
  // lands in Read's first handler and counts as a good outcome.
  UsedAlone() : CLI::Success("used alone", kExitOk) {}
};

// The whole command line: every command with its arguments and options,
// each option writing what it read into the Invocation.
class CommandLine {
 public:
  // `out` is not owned. The callbacks keep pointers and references into it, so it must stay alive
  // and in place for as long as this object may parse.
  explicit CommandLine(Invocation *out);

  // Reads `args` into the Invocation: what to run, or what to print.
  void Read(const Args &args);

  // Looks through the whole tree, not just the command that was parsed, so it works before and
  // during a parse. The pointer belongs to app_; an unknown name gives nullptr.
  const CLI::App *Find(const std::string &command) const {
    for (const CLI::App *c : Commands()) {
      if (c->get_name() == command) return c;
    }
    return nullptr;
  }
  std::string UsageOf(const CLI::App *app) const {
    return formatter_->make_usage(app, "");
  }
  std::string HelpOf(const CLI::App *app) const {
    return formatter_->make_help(app, "", CLI::AppFormatMode::Normal);
  }
  const CLI::App &Tool() const { return app_; }

 private:
  // The Add methods run once each, from the constructor. A new command also needs its row in
  // Read's table of commands, or it would parse well and never set the Invocation's command, and
  // its name in the list that AddHelp shows.
  void AddInfo();
  void AddCheck();
  void AddShade();
  void AddDemo();
  void AddBench();
  void AddRecord();
  void AddCompare();
  // --seed, --timeout and --json of record and compare.
  void RecordRun(CLI::App *app, RecordRunOptions *out,
                 const std::string &seed_help, const std::string &timeout_help);
  void AddHelp();

  // With a filter, get_subcommands() goes over every defined subcommand; without one, as in
  // Selected(), it gives those met in the parse. An empty group is how CLI11 marks a subcommand as
  // hidden.
  std::vector<const CLI::App *> Commands() const {
    return static_cast<const CLI::App &>(app_).get_subcommands(
        [](const CLI::App *c) { return !c->get_group().empty(); });
  }

  // A flag, given at most once.
  CLI::Option *Flag(CLI::App *app, const std::string &name, bool *out,
                    const std::string &help);
  // An option with one value, given at most once; `read` takes the value's
  // text and says whether it is one the option takes, which is `wants`.
  CLI::Option *Value(CLI::App *app, const std::string &name,
                     const std::string &type, const std::string &wants,
                     const std::function<bool(const std::string &)> &read,
                     const std::string &help);
  CLI::Option *WholeNumber(CLI::App *app, const std::string &name,
                           const std::string &type, uint64_t min, uint64_t max,
                           const std::function<void(uint64_t)> &store,
                           const std::string &help);
  CLI::Option *Argument(CLI::App *app, const std::string &name,
                        std::string *out, const std::string &help);
  // --output-format, given at most once.
  void OutputFormat(CLI::App *app, host::ImageFormat *out);

  // CLI11 reads "--flag=VALUE" as the flag set to VALUE, and "--name=" as
  // --name followed by the next argument; both are mistakes here. Such an
  // argument reaches CLI11 disguised as an option no definition can have
  // (a NUL, which no argument holds, after the dashes), so that it is
  // refused where CLI11 would take it as an option, and given back as it
  // was where CLI11 takes it as a value.
  std::string Disguise(const std::string &arg);
  std::string Original(const std::string &arg) const;

  // The command the arguments named, or the tool.
  const CLI::App *Selected() const;
  // What is wrong with an argument that no definition took, or "".
  std::string Leftover() const;
  std::string Problem(const CLI::App *command, const std::string &arg) const;
  // The first option given more than once, as a problem, or "".
  std::string Repeated() const;
  void Fail(const std::string &problem);

  // Not owned; set once and written to by the callbacks, Fail and Read.
  Invocation *out_;
  // Owns every subcommand and option. Callbacks stored in it capture this CommandLine's address,
  // so the object has to stay where it was built.
  CLI::App app_;
  std::shared_ptr<HelpFormatter> formatter_;
  std::set<std::string> flags_, valued_;  // every "--name" of the tree
  // The number after a disguised argument's mark is its index here, so entries must not be removed
  // or reordered while a parse is going on.
  std::vector<std::string> originals_;    // of the disguised arguments
  // Points into app_; Read compares it with the selected command to tell help from the commands
  // that run something.
  CLI::App *help_ = nullptr;
  // Empty when help was given no COMMAND; an empty COMMAND cannot be mistaken for that, as Find()
  // knows no command by that name and the callback throws.
  std::string help_topic_;
};

// The order matters: settings that subcommands inherit come first, then the commands, then the
// tool's footer, and last the collecting of names over the finished tree.
CommandLine::CommandLine(Invocation *out)
    : out_(out),
      app_(
          "The reference host for shader modules: loads any shader module,\n"
          "checks it against the host's contract, and shades images with "
          "it.",
          "shader-host"),
      formatter_(std::make_shared<HelpFormatter>()) {
  // A CLI11 subcommand copies its parent's formatter, help flag and Windows-style setting at the
  // moment it is added, so these have to be set before the first Add call. Set later, they would
  // hold for the tool alone.
  app_.formatter(formatter_);
  // A path may begin with '/' on Windows too: it is no option there.
  app_.allow_windows_style_options(false);
  // No command at all is let through here, so that Read can refuse it in its own words. The
  // maximum of one makes CLI11 stop looking for command names after the first: in 'help check' the
  // second word is help's COMMAND, and 'info check' names a module file called check.
  app_.require_subcommand(0, 1);
  app_.set_help_flag("-h,--help", "this help");
  formatter_->UsedAlone(app_.get_help_ptr());
  formatter_->UsedAlone(app_.set_version_flag(
      "--version", std::string("shader-host ") + MIREL_VERSION,
      "the version of shader-host"));
  AddInfo();
  AddCheck();
  AddShade();
  AddDemo();
  AddBench();
  AddRecord();
  AddCompare();
  AddHelp();
  // Set after the commands are added because CLI11 subcommands inherit the footer too: set
  // earlier, it would also show up under info, demo and help, which set none of their own.
  app_.footer(
      "'shader-host COMMAND --help' tells more. A module is opened only at\n"
      "the path given, made absolute, never looked up by name.\n" +
      std::string(kNumbersNote) +
      "Exit codes: 0 success, 1 a check failed, 2 bad usage or input.\n");

  // Takes every subcommand, with no regard to its group, and then the tool itself, so that options
  // such as --version are collected as well.
  std::vector<const CLI::App *> apps =
      static_cast<const CLI::App &>(app_).get_subcommands(
          [](const CLI::App *) { return true; });
  apps.push_back(&app_);
  for (const CLI::App *a : apps) {
    for (const CLI::Option *opt : a->get_options()) {
      // Long names come without their dashes, which are put back to match what the user types.
      // Positional arguments have no long name and add nothing; a short name such as -h is not
      // collected.
      for (const std::string &l : opt->get_lnames()) {
        (IsFlag(opt) ? flags_ : valued_).insert("--" + l);
      }
    }
  }
  // The same name in several commands is fine while its kind agrees: --threads takes a value in
  // both shade and bench. A clash is a mistake in the definitions, not in the arguments, so it
  // throws from the constructor, whatever the user typed.
  for (const std::string &name : flags_) {
    // Disguise() could not tell which one an argument "--name=..." meant.
    if (valued_.count(name) != 0) {
      throw std::logic_error(name +
                             " is a flag in one command and takes "
                             "a value in another");
    }
  }
}

void CommandLine::AddInfo() {
  CLI::App *info = app_.add_subcommand(
      "info",
      "Entries and capability flags of a module.\n\n"
      "Loads MODULE by its path, lists the five entries it exports (or\n"
      "names the missing ones), calls VelkShaderInformation on a zeroed\n"
      "ShaderInfo and prints the flags word.");
  // CLI11 itself notices a missing required argument, once the callbacks have run; its message
  // then reaches the user through the last Fail() in Read.
  Argument(info, "MODULE", &out_->info.module, "the module file")->required();
}

void CommandLine::AddCheck() {
  // `a` refers to a part of the Invocation, not to a local, so the callbacks that capture it may
  // run long after this method has returned. The other Add methods rely on the same.
  CheckArgs &a = out_->check;
  CLI::App *check = app_.add_subcommand(
      "check",
      "The host's contract checks, run on a module.\n\n"
      "Runs the host's contract checks on MODULE and reports one line per\n"
      "check, then 'N passed, M failed'. Exit 0 when every required check\n"
      "passes, 1 when one does not, 2 for bad usage or a module file that\n"
      "cannot be checked at all.\n"
      "This process never loads the module. Each check runs in a process of\n"
      "its own that loads it, so a module that crashes or hangs, even while\n"
      "loading, is reported for that check and the rest still run. A check\n"
      "runs only once the ones it needs have passed (load, then\n"
      "entries-present and entries-return), and is skipped otherwise.\n"
      "Lines appear as checks finish (on stderr, with more than one job);\n"
      "the report comes in the table's order at the end. What a check's\n"
      "process prints is shown under that check, never mixed into the\n"
      "report.");
  check->footer(kNumbersNote);
  Argument(check, "MODULE", &a.module, "the module file")->required();
  // The callback runs only when the option is given; otherwise `jobs` keeps the value the
  // Invocation was created with.
  WholeNumber(
      check, "--jobs", "N", 1, 64,
      [&a](uint64_t v) { a.jobs = static_cast<unsigned>(v); },
      "checks at once (default: the processors, at most the number of "
      "checks)");
  WholeNumber(
      check, "--timeout", "SECONDS", 1, 3600,
      [&a](uint64_t v) { a.timeout_seconds = static_cast<int>(v); },
      "time limit of one check; the slowest takes about 0.25 s on a "
      "2-core machine, natively or under Wine, and 0.75 s in a sanitizer "
      "build")
      ->default_str(std::to_string(kDefaultCheckTimeoutSeconds));
  // The upper bound makes the cast exact: 4294967296 is refused with a message instead of wrapping
  // round to seed 0.
  WholeNumber(
      check, "--seed", "N", 0, UINT32_MAX,
      [&a](uint64_t v) { a.seed = static_cast<uint32_t>(v); },
      "seed for the random cases (a failure prints it)");
  // Any text is accepted here, so the callback itself never refuses a name; whether a check is
  // called that is not looked at while parsing.
  Value(
      check, "--only", "NAME", "the name of a check",
      [&a](const std::string &v) {
        a.only = v;
        return true;
      },
      "run one check, and those it needs (see --list)");
  Flag(check, "--only-failed", &a.only_failed,
       "report only checks that did not pass");
  Flag(check, "--strict", &a.strict,
       "recommended checks fail the run too (otherwise they are reported "
       "as warnings)");
  Flag(check, "--json", &a.json, "the report as JSON on stdout");
  Value(
      check, "--junit", "FILE", "a file name",
      [&a](const std::string &v) {
        a.junit = v;
        return true;
      },
      "also write the report as JUnit XML to FILE");
  Flag(check, "--in-process", &a.in_process,
       "run every check in this process, one after another (for a "
       "debugger: a crash or a hang is then this process's own)");
  bool *list = &a.list;
  // Built by hand instead of through Flag() because its callback has to end the parse. It is
  // defined last on purpose to be kept so: CLI11 runs callbacks in the order of definition after
  // reading all arguments, so a bad value, as in 'check --list --jobs 0', is still refused before
  // this one throws.
  CLI::Option *list_option = check->add_option(
      "--list",
      [list](const CLI::results_t &res) -> bool {
        // Comes before the throw below, which would otherwise end the parse with the repeat
        // unnoticed by this callback.
        if (res.size() > 1) throw UsageProblem("--list given twice");
        *list = true;
        // Leaves the parse before CLI11 checks for required arguments, so 'check --list' works
        // without MODULE. The flag is already stored by then, and Read adds the command.
        throw UsedAlone();
      },
      "list the checks and what each one holds");
  // Zero expected values make this a flag, and TakeAll gives the callback one result for each time
  // it was typed, which is what the size test above counts.
  list_option->expected(0)->multi_option_policy(
      CLI::MultiOptionPolicy::TakeAll);
  formatter_->UsedAlone(list_option);
}

void CommandLine::AddShade() {
  ShadeArgs &a = out_->shade;
  CLI::App *shade = app_.add_subcommand(
      "shade",
      "Shades an image through a module.\n\n"
      "Shades every pixel of INPUT through MODULE, one shade call per\n"
      "pixel: sample color = the pixel's linear RGB, source color = the\n"
      "filter, source alpha = A. Writes filteredColor and alpha to OUTPUT.");
  shade->footer(
      "INPUT: PNG (8/16-bit, any colour type, interlaced or not), JPEG\n"
      "(baseline or progressive, grey or colour; CMYK is refused), Radiance\n"
      "HDR, PFM, OpenEXR (half, float or uint; R,G,B(,A) or grey Y(,A)\n"
      "shaded, every other channel carried as stored; every part into an\n"
      "OpenEXR, else the first; the data window) or TIFF (the first image:\n"
      "grey or RGB, alpha or not, 8/16-bit or float, strips or tiles,\n"
      "planar or not). 8- and 16-bit images are decoded to linear light\n"
      "from sRGB, or from a PNG's stated gamma (gAMA); float TIFF is\n"
      "linear; HDR values are divided by the product of the file's\n"
      "EXPOSURE values; a PNG's colour profile (iCCP) or other primaries\n"
      "(cHRM) and a TIFF's ICC profile or transfer function are not\n"
      "applied, with a warning. A JPEG is turned upright as its Exif\n"
      "orientation says.\n"
      "The image goes through a band of rows at a time, read, shaded and\n"
      "written at once, so memory holds a few bands, not the image. Held\n"
      "whole, and so at most " +
      std::to_string(host::kMaxImagePixels) +
      " pixels in this build: an\n"
      "interlaced PNG, a progressive or Exif-turned JPEG, a tiled OpenEXR\n"
      "or TIFF, an HDR stored bottom row first, and a PFM, OpenEXR or TIFF\n"
      "written to a FIFO or device (they go back in the file). Otherwise\n"
      "only the formats' limits and the disk's apply: a JPEG at most\n"
      "65500 pixels a side, the others 2^31-1.\n"
      "OUTPUT, by extension or --output-format:\n"
      "  .png  8-bit, or 16 from a 16-bit PNG or TIFF (--data-type uint8\n"
      "        or uint16 overrides); grey as .jpg; values clamped to 0..1;\n"
      "        a PNG input's colour chunks (values stored as they were\n"
      "        read), pHYs, eXIf and text chunks kept; else sRGB, labelled\n"
      "        so; an ICC profile in iCCP where PNG allows it\n"
      "  .jpg  (or .jpeg) 8-bit sRGB baseline JPEG at --quality, clamped\n"
      "        as .png; grey for a grey input shaded through a grey filter,\n"
      "        else RGB, 4:4:4 at quality 90 and above, else 4:2:0; the\n"
      "        input's Exif (orientation made 1, as the pixels are upright)\n"
      "        and ICC profile kept; no alpha\n"
      "  .hdr  Radiance RGBE, keeps values above 1; negative values and\n"
      "        NaN are written as 0, +inf and values of 2^127 and above as\n"
      "        the largest RGBE value (about 1.7e38); no alpha\n"
      "  .pfm  float32 RGB, every value exactly as the module computed it,\n"
      "        negatives included; no alpha\n"
      "  .exr  from an OpenEXR input, what it holds: every channel as\n"
      "        stored but the shaded ones, both windows, the compression,\n"
      "        tiles, line order and every attribute (--compression and\n"
      "        --data-type take the place of the input's); from another,\n"
      "        float RGB(A), ZIP compressed, every value exactly as\n"
      "        computed (format exr-half: half, as half rounding gives)\n"
      "  .tif  TIFF (also .tiff, format tiff): a TIFF input's layout kept\n"
      "        (bits, grey or RGB, alpha, strips or tiles, planes,\n"
      "        compression; grey through a grey filter alone, else RGB);\n"
      "        from another format, float RGB(A), Deflate, every value kept;\n"
      "        an input's ICC profile kept, and a TIFF's descriptive tags\n"
      "--data-type writes the samples named instead: uint8, uint16 or float\n"
      "for tif, uint8 or uint16 for png, half or float for exr.\n"
      "An input's alpha channel is not passed to the module: OUTPUT's\n"
      "alpha is the module's (from --alpha), and a warning says so.\n"
      "What OUTPUT's format cannot hold is named in one warning line: an\n"
      "alpha other than 1 (jpg, hdr, pfm, a tif of an input without\n"
      "alpha), colour values above 1 (png, jpg, 8 and 16-bit tif) or below\n"
      "0 (those, and hdr), as the module made them, an input's Exif (all\n"
      "but jpg and png) or ICC profile (all but jpg, png and tif), a PNG's\n"
      "text chunks (all but png), and an OpenEXR's other channels,\n"
      "attributes, windows' placing and parts (all but exr). For a\n"
      "sequence the line names what any frame lost.\n"
      "OUTPUT is written to a temporary file beside it and renamed into\n"
      "place only when complete, so a failed or interrupted run leaves no\n"
      "broken file. A symbolic link is written through to its target; a\n"
      "FIFO or a device is written straight into. A file replaced keeps\n"
      "its permissions. Its folder is checked before any work is done.\n"
      "At the end one line tells the size, threads, time (reading, shading\n"
      "and writing together), rate and the number of pixels that came out\n"
      "NaN or infinite.\n"
      "Sequences: INPUT and OUTPUT may hold one frame field each, '#' for\n"
      "four digits (## is eight), '@' for one digit each (@@@ is three), or\n"
      "%d or %04d; frames are zero padded, a negative one as -0001, one\n"
      "with more digits in full. Another '%' is taken as itself, but %4d\n"
      "(padded with spaces) is refused. --frames takes frames and ranges,\n"
      "comma separated, in the order given, a repeated frame shaded once:\n"
      "1-24, 1-24x2 (every second), 1,5,10-12, -5--1; a range that runs\n"
      "backwards is refused. Without --frames, the frames of INPUT in its\n"
      "folder are shaded, in order; an INPUT that is there by its very name\n"
      "(icon@2x.png) is one image. Every input is checked to be there, and\n"
      "every output to have a folder and a frame of its own, before any\n"
      "work. Small frames (under 4 megapixels) are shaded several at once,\n"
      "large ones one at a time with every thread. A frame that fails\n"
      "leaves no output; the others are written, then the failed ones are\n"
      "named and the exit code is 2 (0 with --skip-bad-frames, unless no\n"
      "frame was written or skipped). Each output appears whole under its\n"
      "own name, so farm tasks may shade disjoint --frames ranges of one\n"
      "sequence at once.\n"
      "Numbers too large or (nonzero) too small for a float are refused.\n" +
      std::string(kNumbersNote));
  // CLI11 fills positional arguments in the order they are defined, so the order of these three
  // calls is the order the user has to type them in.
  Argument(shade, "MODULE", &a.module, "the module file")->required();
  Argument(shade, "INPUT", &a.input, "the image to shade")->required();
  Argument(shade, "OUTPUT", &a.output, "where to write the shaded image")
      ->required();
  // default_str() only supplies the text that the help shows. The value used when --filter is
  // absent is the one in ShadeArgs, so the two have to be changed together; the same goes for the
  // other default_str() calls.
  Value(
      shade, "--filter", "R,G,B", "three numbers: R,G,B",
      [&a](const std::string &v) { return ParseFilter(v, a.filter); },
      "filter colour, linear")
      ->default_str("1,1,1");
  Value(
      shade, "--alpha", "A", "a number",
      [&a](const std::string &v) { return ParseFloat(v, &a.alpha); },
      "source alpha: a float, decimal or hex (0x1p-3), inf or nan")
      ->default_str("1");
  WholeNumber(
      shade, "--threads", "N", 1, 1024,
      [&a](uint64_t v) { a.threads = static_cast<unsigned>(v); },
      "worker threads (default: the machine's cores)");
  WholeNumber(
      shade, "--quality", "N", 1, 100,
      [&a](uint64_t v) { a.quality = static_cast<int>(v); },
      "a JPEG OUTPUT's quality (default " +
          std::to_string(host::kDefaultJpegQuality) + ")");
  OutputFormat(shade, &a.output_format);
  // The text is stored as typed, and no TYPE is refused here. --compression below works the same
  // way, so the list of names given with each serves the help and is not enforced by the callback.
  Value(
      shade, "--data-type", "TYPE", "uint8, uint16, half or float",
      [&a](const std::string &v) {
        a.data_type = v;
        return true;
      },
      "the samples written, instead of the input's: half or float "
      "(OpenEXR), uint8 or uint16 (PNG), uint8, uint16 or float (TIFF)");
  Value(
      shade, "--compression", "NAME", host::ExrCompressionNames(),
      [&a](const std::string &v) {
        a.compression = v;
        return true;
      },
      "the compression written, instead of the input's (OpenEXR: " +
          host::ExrCompressionNames() + ")");
  // Only an empty text is refused at this point; the ranges themselves are kept as typed and not
  // examined. Storing before the test does no harm, as a refusal ends in Fail().
  Value(
      shade, "--frames", "RANGES", "frames and ranges, as 1-24,30,40-50x2",
      [&a](const std::string &v) {
        a.frames = v;
        return !v.empty();
      },
      "the frames of a sequence to shade (default: those on disk)");
  Flag(shade, "--update", &a.update,
       "skip a frame whose output is newer than its input");
  Flag(shade, "--skip-bad-frames", &a.skip_bad_frames,
       "a frame that fails is a warning, not exit 2");
}

// Shared by shade and demo, so both take the same names. `out` must point into the Invocation,
// since the callback keeps the pointer.
void CommandLine::OutputFormat(CLI::App *app, host::ImageFormat *out) {
  Value(
      app, "--output-format", "FORMAT", "one of " + host::ImageFormatNames(),
      [out](const std::string &v) {
        *out = host::ImageFormatNamed(v);
        // kNone doubles as the sign of an unknown name. It has been written to *out by then, but
        // the refusal leaves the Invocation with no command to run, so it is not acted on.
        return *out != host::ImageFormat::kNone;
      },
      "write OUTPUT as FORMAT whatever its extension: " +
          host::ImageFormatNames());
}

void CommandLine::AddDemo() {
  DemoArgs &a = out_->demo;
  CLI::App *demo = app_.add_subcommand(
      "demo",
      "Shades the built-in test chart through a module.\n\n"
      "Shades the built-in test chart (colour ramps, a grey scale,\n"
      "swatches above 1 and below 0, a checkerboard) through MODULE\n"
      "with filter 1,0.6,0.3 and alpha 1, and writes the chart before and\n"
      "after side by side as one image, OUTPUT (a PNG unless its extension\n"
      "or --output-format says otherwise), which by default lands in the\n"
      "current directory. With --hdr, the picture keeps the values above 1\n"
      "and is written as OpenEXR unless OUTPUT says otherwise.");
  // Neither argument is required. As they are filled in order, a single argument is taken as
  // MODULE, and OUTPUT can be given only after a MODULE.
  Argument(demo, "MODULE", &a.module,
           "the module file (default: Mirel.shd beside shader-host)");
  // Just a description of the two defaults for the help; nothing is stored when OUTPUT is left
  // out.
  Argument(demo, "OUTPUT", &a.output, "the image to write")
      ->default_str(std::string(kDefaultDemoOutput) + ", with --hdr " +
                    kDefaultHdrDemoOutput);
  Flag(demo, "--hdr", &a.hdr,
       "keep values above 1: OpenEXR, or HDR or PFM by OUTPUT's extension");
  OutputFormat(demo, &a.output_format);
}

void CommandLine::AddBench() {
  BenchArgs &a = out_->bench;
  CLI::App *bench = app_.add_subcommand(
      "bench",
      "What a shade call of a module costs.\n\n"
      "Times MODULE's shade calls, at 1 thread and at every core, each\n"
      "thread calling through the entry over records of its own, beside\n"
      "the host's least body (the copy and the multiplies, nothing else)\n"
      "called the same way over the same records; and its load and\n"
      "unload. Reports the median nanoseconds of a call over the repeats,\n"
      "their spread, and the ratio of the module to the least body: about\n"
      "1 is all a call can cost, 2 or more is work of the module's own.\n"
      "This process never loads the module: a process of its own does,\n"
      "under a time limit, so a module that crashes or hangs is reported\n"
      "(exit 1) with the figures measured before.");
  bench->footer(kNumbersNote);
  Argument(bench, "MODULE", &a.module, "the module file")->required();
  WholeNumber(
      bench, "--threads", "N", 1, 1024,
      [&a](uint64_t v) { a.threads = static_cast<unsigned>(v); },
      "threads of the second row (default: the machine's cores)");
  // Read as a number by hand because WholeNumber() takes no fractions. The help shows the default
  // cast to int, thus as whole seconds.
  Value(
      bench, "--seconds", "S", "a number of seconds from 0.1 to 3600",
      [&a](const std::string &v) {
        // The float is only a step on the way: 0.1 is read as about 0.1000000015, which times 1000
        // rounds to 100 and divided by 1000 gives the double nearest 0.1. Without the rounding the
        // float's error would be carried into the stored time.
        float s = 0;
        // The range test is written as a negated "inside" so that NaN is refused too: every
        // comparison with NaN is false, while a test for "below or above" would let it pass.
        // Infinity fails the upper bound.
        if (!ParseFloat(v, &s) || !(s >= 0.1f && s <= 3600.0f)) return false;
        // To the millisecond, as the calls are given their time.
        a.seconds = std::round(static_cast<double>(s) * 1000) / 1000;
        return true;
      },
      "the time the calls are given, in all: longer is steadier")
      ->default_str(std::to_string(static_cast<int>(kDefaultBenchSeconds)));
  WholeNumber(
      bench, "--repeats", "N", 1, 1000,
      [&a](uint64_t v) { a.repeats = static_cast<unsigned>(v); },
      "the times each is measured; the report gives the median")
      ->default_str(std::to_string(kDefaultBenchRepeats));
  WholeNumber(
      bench, "--timeout", "SECONDS", 1, 3600,
      [&a](uint64_t v) { a.timeout_seconds = static_cast<int>(v); },
      "how long the module's process may run beyond --seconds before it "
      "counts as hung")
      ->default_str(std::to_string(kDefaultBenchTimeoutSeconds));
  Flag(bench, "--json", &a.json, "the report as JSON on stdout");
}

void CommandLine::AddRecord() {
  RecordArgs &a = out_->record;
  CLI::App *record = app_.add_subcommand(
      "record",
      "Records every output of a module, bit for bit.\n\n"
      "Runs MODULE over the host's own fixed inputs (every IEEE class with\n"
      "NaN payloads and subnormals, filters of 1, 0 and -1, random\n"
      "operands) in every rounding mode, and on 32-bit x86 with the x87\n"
      "precision at 24 bits too, and writes each output to FILE with the\n"
      "inputs, their seed and this host's version. 'shader-host compare'\n"
      "holds a later build to FILE, on any target. MODULE runs in a process\n"
      "of its own: one that crashes or hangs is reported (exit 1) and\n"
      "nothing is written.");
  record->footer(kNumbersNote);
  Argument(record, "MODULE", &a.module, "the module file")->required();
  Argument(record, "FILE", &a.file, "the record to write")->required();
  // Binds the options to this command's own RecordRunOptions; compare passes a different one, so
  // the two commands share definitions but no values.
  RecordRun(record, &a.run,
            "seed for the random inputs (default: the host's own)",
            "time limit of the module's run");
}

// The callbacks copy the pointer `out`, so it must point into the Invocation and not at a local of
// the caller. The help texts are parameters because a seed and a time limit mean slightly
// different things to the two commands.
void CommandLine::RecordRun(CLI::App *app, RecordRunOptions *out,
                            const std::string &seed_help,
                            const std::string &timeout_help) {
  WholeNumber(
      app, "--seed", "N", 0, UINT32_MAX,
      [out](uint64_t v) { out->seed = static_cast<uint32_t>(v); }, seed_help);
  WholeNumber(
      app, "--timeout", "SECONDS", 1, 3600,
      [out](uint64_t v) { out->timeout_seconds = static_cast<int>(v); },
      timeout_help)
      ->default_str(std::to_string(kDefaultCheckTimeoutSeconds));
  Flag(app, "--json", &out->json, "the report as JSON on stdout");
}

void CommandLine::AddCompare() {
  CompareArgs &a = out_->compare;
  CLI::App *compare = app_.add_subcommand(
      "compare",
      "Compares a module's outputs with a record's, bit for bit.\n\n"
      "Runs MODULE over the inputs of RECORD (made by 'shader-host record',\n"
      "on any target) or, given a second module, runs both over the host's\n"
      "own inputs, and reports every output that differs: the field, the\n"
      "input's bits, the rounding mode, what each side gave and whether\n"
      "only a NaN's payload or sign differs; the first few, then a count.\n"
      "Settings that apply on one target only (the x87 precision, on\n"
      "32-bit x86) are skipped with a note where they do not apply.\n"
      "Exit 0 when every bit is the same, 1 when any differs (a NaN's\n"
      "payload too) or a module crashes or hangs, 2 for bad usage, a module\n"
      "that cannot be loaded, or a record that cannot be read, is cut\n"
      "short, corrupt, newer or no record at all.");
  compare->footer(kNumbersNote);
  Argument(compare, "MODULE", &a.module, "the module file")->required();
  // Only the text is kept; nothing here tells a record from a second module.
  Argument(compare, "RECORD|MODULE2", &a.against,
           "a record file, or a second module")
      ->required();
  RecordRun(compare, &a.run,
            "with MODULE2: seed for the random inputs (a record has its own)",
            "time limit of each module's run");
}

// COMMAND is optional. Its callback looks the name up during the parse, when the tree is complete,
// so the order in which commands were added does not matter to it.
void CommandLine::AddHelp() {
  help_ = app_.add_subcommand("help", "This help, or a command's.");
  help_->add_option(
      "COMMAND",
      [this](const CLI::results_t &res) {
        // After a bare "--" even 'help -- --json=x' reaches this point, with its argument
        // disguised; Original() lets the message below show what was typed.
        help_topic_ = Original(res[0]);
        const CLI::App *topic = Find(help_topic_);
        if (topic == nullptr) {
          throw UsageProblem("unknown command '" + help_topic_ + "'");
        }
        return true;
      },
      "info, check, shade, demo, bench, record, compare or help");
}

// Uses add_option() with no expected values, so each time the flag is typed adds one result:
// '--json --json' arrives as two and is refused. The callback only ever sets *out to true; an
// absent flag leaves it untouched. `name` is captured by value because the callback outlives this
// call.
CLI::Option *CommandLine::Flag(CLI::App *app, const std::string &name,
                               bool *out, const std::string &help) {
  CLI::Option *opt = app->add_option(
      name,
      [name, out](const CLI::results_t &res) {
        if (res.size() > 1) throw UsageProblem(name + " given twice");
        *out = true;
        return true;
      },
      help);
  return opt->expected(0)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

// The base of all options that take a value, WholeNumber() and OutputFormat() included. Problems
// are thrown as UsageProblem, since returning false to CLI11 would bring up its own wording
// instead of "NAME takes WANTS".
CLI::Option *CommandLine::Value(
    CLI::App *app, const std::string &name, const std::string &type,
    const std::string &wants,
    const std::function<bool(const std::string &)> &read,
    const std::string &help) {
  CLI::Option *opt = app->add_option(
      name,
      [this, name, wants, read](const CLI::results_t &res) {
        // TakeAll hands over every value, so a repeat is caught here, before `read` has stored
        // anything. CLI11's default policy would refuse it with a message of its own.
        if (res.size() > 1) throw UsageProblem(name + " given twice");
        // An option that needs a value takes the next argument whatever it looks like: in '--junit
        // --json=x' the file name is "--json=x", which was disguised and has to be turned back
        // first.
        if (!read(Original(res[0]))) {
          throw UsageProblem(name + " takes " + wants);
        }
        return true;
      },
      help);
  return opt->type_name(type)->multi_option_policy(
      CLI::MultiOptionPolicy::TakeAll);
}

// Builds the message from the same bounds it enforces: '--quality 0' gives "--quality takes a
// whole number from 1 to 100, in decimal". `store` is called only with a value inside min to max,
// and callers rely on that when they cast to a narrower type, so a larger max needs a look at the
// cast.
CLI::Option *CommandLine::WholeNumber(
    CLI::App *app, const std::string &name, const std::string &type,
    uint64_t min, uint64_t max, const std::function<void(uint64_t)> &store,
    const std::string &help) {
  return Value(
      app, name, type,
      "a whole number from " + std::to_string(min) + " to " +
          std::to_string(max) + ", in decimal",
      [min, max, store](const std::string &text) {
        uint64_t v = 0;
        if (!ParseWholeNumber(text, min, max, &v)) return false;
        store(v);
        return true;
      },
      help);
}

// A name without dashes makes this a positional argument. It needs no test for repeats: a surplus
// word goes to the next positional or is left over for Leftover() to report. After a bare "--", a
// path such as --json=a.png arrives disguised, hence Original().
CLI::Option *CommandLine::Argument(CLI::App *app, const std::string &name,
                                   std::string *out, const std::string &help) {
  return app->add_option(
      name,
      [this, out](const CLI::results_t &res) {
        *out = Original(res[0]);
        return true;
      },
      help);
}

// Decides without knowing the command, from the names of the whole tree. '--json=1' (a flag with a
// value) and '--jobs=' (an option without one) are disguised; '--jobs=4' is left for CLI11 to
// split, and '--nosuch=1' for it to leave over as unknown.
std::string CommandLine::Disguise(const std::string &arg) {
  const size_t eq = arg.find('=');
  // compare() with a length stops at the end of a shorter string, so an empty argument or a single
  // "-" is handled without a size test.
  if (arg.compare(0, 2, "--") != 0 || eq == std::string::npos) return arg;
  const std::string name = arg.substr(0, eq);
  const bool no_value = eq + 1 == arg.size();
  if (flags_.count(name) == 0 && !(no_value && valued_.count(name) != 0)) {
    return arg;
  }
  originals_.push_back(arg);
  // The explicit length 3 keeps the NUL, at which a plain literal would end. The first argument
  // disguised becomes the mark followed by 0.
  return std::string("--\0", 3) + std::to_string(originals_.size() - 1);
}

// The inverse of Disguise(); text without the mark comes back unchanged, so it can be applied to
// any argument or value.
std::string CommandLine::Original(const std::string &arg) const {
  const std::string mark("--\0", 3);
  uint64_t index = 0;
  // The test for empty has to come first: size() - 1 of an empty vector would wrap round to a huge
  // upper bound.
  if (!originals_.empty() && arg.compare(0, mark.size(), mark) == 0 &&
      ParseWholeNumber(arg.substr(mark.size()), 0, originals_.size() - 1,
                       &index)) {
    return originals_[index];
  }
  return arg;
}

// At most one command can have been parsed, as require_subcommand() sets. It also answers after a
// failed parse, naming the command reached before the problem.
const CLI::App *CommandLine::Selected() const {
  const std::vector<CLI::App *> chosen = app_.get_subcommands();
  return chosen.empty() ? &app_ : chosen[0];
}

// Reports the first leftover only, those held by the tool before those held by the command. It can
// be asked after a parse that threw, as CLI11 keeps what it could not place.
std::string CommandLine::Leftover() const {
  const CLI::App *command = Selected();
  std::vector<std::string> left = app_.remaining();
  // With no command selected, `command` is the tool itself, and its leftovers are already in the
  // list.
  if (command != &app_) {
    for (const std::string &arg : command->remaining()) left.push_back(arg);
  }
  for (const std::string &arg : left) {
    // CLI11 keeps a "--" it passed over among what it did not take.
    if (arg != "--") return Problem(command, Original(arg));
  }
  return {};
}

// Picks the words by the argument's form. For check, '--jsn' gives "unknown option --jsn",
// '--json=1' gives "--json takes no value", '--jobs=' gives "--jobs needs a value", and '-5' gives
// "unexpected argument '-5'". A lone "-" is not treated as an option.
std::string CommandLine::Problem(const CLI::App *command,
                                 const std::string &arg) const {
  const bool dashes = arg.compare(0, 2, "--") == 0;
  // "-5" is a stray number, not an option.
  if (dashes ||
      (arg.size() > 1 && arg[0] == '-' && (arg[1] < '0' || arg[1] > '9'))) {
    // Only a double-dash argument is split at '='. Otherwise eq is npos, and substr(0, npos) below
    // keeps the whole argument as the name.
    const size_t eq = dashes ? arg.find('=') : std::string::npos;
    const std::string name = arg.substr(0, eq);
    // Looks in the selected command alone, so '--frames=' after check is an unknown option there,
    // although Disguise() knew the name from shade.
    const CLI::Option *opt = command->get_option_no_throw(name);
    if (opt == nullptr) return "unknown option " + name;
    // A known option without '=' can still be left over, as in 'info m.shd -- --help', where the
    // bare "--" ended the options. It falls through to "unexpected argument".
    if (eq != std::string::npos) {
      return name + (IsFlag(opt) ? " takes no value" : " needs a value");
    }
  }
  // Applies only while no command was recognised; once there is one, a stray word is a surplus
  // argument and not a misspelt command.
  if (command == &app_ && Find(arg) == nullptr) {
    return "unknown command '" + arg + "'";
  }
  return "unexpected argument '" + arg + "'";
}

// Covers what the callbacks cannot: --help has no callback here that counts, and a parse ended
// early may not have reached the others. '--help --help' gives "--help given twice". With no
// command selected the tool is simply looked at twice.
std::string CommandLine::Repeated() const {
  for (const CLI::App *a : {&app_, Selected()}) {
    for (const CLI::Option *opt : a->get_options()) {
      if (opt->count() > 1) return opt->get_name() + " given twice";
    }
  }
  return {};
}

// Clears whatever outcome was set before, so error stands alone. Option values stored before the
// problem was found stay in the Invocation; kNone is what says they are not to be used. The usage
// shown is that of the command reached, or the tool's.
void CommandLine::Fail(const std::string &problem) {
  out_->command = Command::kNone;
  out_->output.clear();
  out_->error = "shader-host: " + problem + "\n" + UsageOf(Selected());
}

// Meant to be called once per object, since originals_ and help_topic_ are not reset. Problems
// with the arguments end in Fail() and are not thrown to the caller.
void CommandLine::Read(const Args &args) {
  // For 'check a.shd' this holds "a.shd", then "check". Disguising in this loop also means the
  // indexes in originals_ count from the last argument; only the match between mark and index
  // matters.
  std::vector<std::string> reversed;  // as CLI11 takes them
  for (auto it = args.rbegin(); it != args.rend(); ++it) {
    reversed.push_back(Disguise(*it));
  }
  // The handler for CLI::Success has to stand before the one for its base CLI::ParseError, or a
  // request for help would be reported as an error.
  try {
    app_.parse(std::move(reversed));
  } catch (const CLI::Success &done) {
    // A help, the version or check --list, asked for among arguments that
    // must still all be right.
    if (std::string problem = Leftover(); !problem.empty()) {
      return Fail(problem);
    }
    // Needed here and not in the other handler: a Success can end the parse with a repeated option
    // still unreported.
    if (std::string problem = Repeated(); !problem.empty()) {
      return Fail(problem);
    }
    // Help is for the command selected, so '--help check' and 'check --help' both print check's
    // help. Required arguments may be missing, as CLI11 throws this before it checks for them.
    if (dynamic_cast<const CLI::CallForHelp *>(&done) != nullptr) {
      out_->output = HelpOf(Selected());
    } else if (dynamic_cast<const CLI::CallForVersion *>(&done) != nullptr) {
      // For CallForVersion, what() is the version text given to set_version_flag().
      out_->output = std::string(done.what()) + "\n";
    } else {
      // UsedAlone is the one kind of Success left, and its callback has already set check.list.
      // Help and version, in contrast, set output and leave command alone.
      out_->command = Command::kCheck;  // --list
    }
    return;
  } catch (const CLI::ParseError &e) {
    // An argument that no definition took comes first: CLI11 would
    // rather say what is then missing.
    if (std::string problem = Leftover(); !problem.empty()) {
      return Fail(problem);
    }
    // The one ArgumentMismatch CLI11 throws here: the last argument is an
    // option whose value never came.
    const CLI::Option *opt =
        args.empty() ? nullptr : Selected()->get_option_no_throw(args.back());
    // args.back() is the argument as typed, never disguised. 'check m.shd --jobs' thus ends in
    // "--jobs needs a value"; the tests on `opt` keep that wording to an option of this command
    // that does take one.
    if (dynamic_cast<const CLI::ArgumentMismatch *>(&e) != nullptr &&
        opt != nullptr && !IsFlag(opt)) {
      return Fail(args.back() + " needs a value");
    }
    // Carries both the UsageProblem texts of the callbacks and CLI11's own messages, such as that
    // for a missing MODULE.
    return Fail(e.what());
  }
  const CLI::App *command = Selected();
  // The tree allows a call without a command, so an empty argument list parses without error and
  // is refused here.
  if (command == &app_) return Fail("no command given");
  if (command == help_) {
    // Find() cannot give nullptr here: the COMMAND callback has already thrown for a name it does
    // not know.
    out_->output = HelpOf(help_topic_.empty() ? &app_ : Find(help_topic_));
    return;
  }
  // Matched by the names given to add_subcommand(), so a command renamed there has to be renamed
  // here too. help has no row, as it was dealt with above.
  const std::pair<const char *, Command> commands[] = {
      {"info", Command::kInfo},      {"check", Command::kCheck},
      {"shade", Command::kShade},    {"demo", Command::kDemo},
      {"bench", Command::kBench},    {"record", Command::kRecord},
      {"compare", Command::kCompare}};
  for (const auto &[name, value] : commands) {
    if (command->get_name() == name) out_->command = value;
  }
}

}  // namespace

// `out` is declared before the temporary CommandLine, whose callbacks write into it and which is
// gone before the return. Callers learn of bad arguments from `error`, not from an exception.
Invocation ReadCommandLine(const Args &args) {
  Invocation out;
  CommandLine(&out).Read(args);
  return out;
}

// An empty or unknown command gives the tool's usage. The last character is dropped from the text,
// whereas Fail() keeps it at the end of its message.
std::string Usage(const std::string &command) {
  // The tree needs an Invocation to bind its options to, but as nothing is parsed here no callback
  // runs and nothing is written to it.
  Invocation unused;
  const CommandLine line(&unused);
  const CLI::App *app = command.empty() ? &line.Tool() : line.Find(command);
  std::string usage = line.UsageOf(app == nullptr ? &line.Tool() : app);
  usage.pop_back();
  return usage;
}

}  // namespace mirel::cli
