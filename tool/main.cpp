// shader-host: the reference host. Loads any shader module, checks it
// against the host's contract, and shades images with it.
#include <cstdio>
#include <cstring>
#include <string>

#include "check_child.h"
#include "commands.h"
#include "mirel_version.h"
#include "platform_process.h"

namespace mirel::cli {

const char *UsageLine(const std::string &command) {
  if (command == "info") return "usage: shader-host info MODULE";
  if (command == "check") {
    return "usage: shader-host check MODULE [--jobs N] [--timeout SECONDS] "
           "[--seed N] [--only NAME]\n"
           "                          [--only-failed] [--strict] [--json] "
           "[--junit FILE] [--in-process]\n"
           "       shader-host check --list";
  }
  if (command == "shade") {
    return "usage: shader-host shade MODULE INPUT OUTPUT [--filter R,G,B] "
           "[--alpha A] [--threads N]";
  }
  if (command == "demo") return "usage: shader-host demo [MODULE] [OUTPUT]";
  return "usage: shader-host COMMAND [ARGS...]   (info, check, shade, demo; "
         "--help, --version)";
}

const char *HelpText(const std::string &command) {
  if (command == "info") {
    return "Loads MODULE by its path, lists the five entries it exports (or\n"
           "names the missing ones), calls VelkShaderInformation on a zeroed\n"
           "ShaderInfo and prints the flags word.\n";
  }
  if (command == "check") {
    static const std::string text =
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
        "report.\n"
        "  --jobs N         checks at once (default: the processors, at most\n"
        "                   the number of checks)\n"
        "  --timeout S      time limit of one check, default " +
        std::to_string(kDefaultCheckTimeoutSeconds) +
        " seconds; the slowest\n"
        "                   check takes about 0.25 s on a 2-core machine,\n"
        "                   natively or under Wine (0.75 s in a sanitizer\n"
        "                   build)\n"
        "  --seed N         seed for the random cases (a failure prints it)\n"
        "  --only NAME      run one check, and those it needs (see --list)\n"
        "  --only-failed    report only checks that did not pass\n"
        "  --strict         recommended checks fail the run too (otherwise\n"
        "                   they are reported as warnings)\n"
        "  --json           the report as JSON on stdout\n"
        "  --junit FILE     also write the report as JUnit XML to FILE\n"
        "  --in-process     run every check in this process, one after\n"
        "                   another (for a debugger: a crash or a hang is "
        "then\n"
        "                   this process's own)\n"
        "  --list           list the checks and what each one holds\n";
    return text.c_str();
  }
  if (command == "shade") {
    return "Shades every pixel of INPUT through MODULE, one shade call per\n"
           "pixel: sample color = the pixel's linear RGB, source color = the\n"
           "filter, source alpha = A. Writes filteredColor and alpha to "
           "OUTPUT.\n"
           "  --filter R,G,B   filter colour, linear (default 1,1,1)\n"
           "  --alpha A        source alpha (default 1)\n"
           "  --threads N      worker threads (default: the machine's cores)\n"
           "INPUT: PNG (8/16-bit), JPEG, Radiance HDR or PFM. 8- and 16-bit\n"
           "images are decoded from sRGB to linear light.\n"
           "OUTPUT, by extension:\n"
           "  .png  8-bit sRGB with alpha; values clamped to 0..1\n"
           "  .hdr  Radiance RGBE, keeps values above 1; negative values and\n"
           "        NaN are written as 0; no alpha\n"
           "  .pfm  float32 RGB, every value exactly as the module computed "
           "it,\n"
           "        negatives included; no alpha\n"
           "OUTPUT is written to a temporary file and renamed into place only\n"
           "when complete, so a failed run leaves no broken file.\n";
  }
  if (command == "demo") {
    return "Shades the built-in test chart (colour ramps, a grey scale,\n"
           "swatches above 1 and below 0, a checkerboard) through MODULE\n"
           "(default: Mirel.shd beside this program) with filter 1,0.6,0.3\n"
           "and alpha 1, and writes the chart before and after side by side\n"
           "as one PNG, OUTPUT (default: mirel-preview.png in the current\n"
           "directory).\n";
  }
  return "shader-host: the reference host for shader modules.\n\n"
         "Commands:\n"
         "  info MODULE                   entries and capability flags\n"
         "  check MODULE                  the host's contract checks\n"
         "  shade MODULE INPUT OUTPUT     shade an image through the module\n"
         "  demo [MODULE] [OUTPUT]        shade the built-in test chart\n\n"
         "'shader-host COMMAND --help' tells more. A module is opened only at\n"
         "the path given, made absolute, never looked up by name.\n"
         "Exit codes: 0 success, 1 a check failed, 2 bad usage or input.\n";
}

void PrintHelp(const std::string &command) {
  std::printf("%s\n\n%s", UsageLine(command), HelpText(command));
}

bool ParseCommandArgs(const std::string &command, const Args &args,
                      std::vector<OptionSpec> known, ParsedArgs *parsed,
                      int *exit_code) {
  known.push_back({"help", false});
  *parsed = ParseArgs(args, known);
  if (!parsed->error.empty()) {
    *exit_code = UsageError(command, parsed->error);
    return false;
  }
  if (parsed->has("help")) {
    PrintHelp(command);
    *exit_code = kExitOk;
    return false;
  }
  return true;
}

void ReportError(const std::string &message) {
  (void)std::fprintf(stderr, "shader-host: %s\n", message.c_str());
}

int UsageError(const std::string &command, const std::string &message) {
  (void)std::fprintf(stderr, "shader-host: %s\n%s\n", message.c_str(),
                     UsageLine(command));
  return kExitBadInput;
}

}  // namespace mirel::cli

int main(int argc, char **argv) {
  using namespace mirel::cli;
  const Args args = mirel::host::Utf8Arguments(argc, argv);
  if (args.empty()) return UsageError("", "no command given");
  const std::string &command = args[0];
  const Args rest(args.begin() + 1, args.end());
  if (command == "--help" || command == "-h" || command == "help") {
    PrintHelp(rest.empty() ? "" : rest[0]);
    return kExitOk;
  }
  if (command == "--version") {
    std::printf("shader-host %s\n", MIREL_VERSION);
    return kExitOk;
  }
  if (command == "info") return RunInfo(rest);
  if (command == "check") return RunCheck(rest);
  if (command == "shade") return RunShade(rest);
  if (command == "demo") return RunDemo(rest);
  if (command == kCheckChildCommand) return RunCheckChild(rest);
  return UsageError("", "unknown command '" + command + "'");
}
