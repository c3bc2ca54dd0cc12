// The shader-host commands. Each takes the arguments after its name and
// returns the process exit code: 0 success, 1 a check failed, 2 bad usage
// or bad input (with a message on stderr).
#pragma once

#include <string>
#include <vector>

#include "cli_args.h"

namespace mirel::cli {

using Args = std::vector<std::string>;

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitBadInput = 2;

int RunInfo(const Args &args);
int RunCheck(const Args &args);
int RunShade(const Args &args);
int RunDemo(const Args &args);
// The time limit of one check, unless --timeout says otherwise. The
// slowest check takes about 0.25 s on a 2-core machine, natively or under
// Wine, and 0.75 s in a sanitizer build; this is many times that, for a
// slow machine busy with other work.
inline constexpr int kDefaultCheckTimeoutSeconds = 10;

// Prints "shader-host: <message>" on stderr.
void ReportError(const std::string &message);

// Prints "shader-host: <message>" and the usage line of `command` to
// stderr; returns kExitBadInput.
int UsageError(const std::string &command, const std::string &message);

// Parses a command's arguments against `known` (--help is always known).
// Returns true when the command should go on; otherwise the arguments were
// bad or help was asked for, and *exit_code is what to exit with.
bool ParseCommandArgs(const std::string &command, const Args &args,
                      std::vector<OptionSpec> known, ParsedArgs *parsed,
                      int *exit_code);

// Prints the usage line and the full help of a command ("" for the tool).
void PrintHelp(const std::string &command);

// The usage line and the full help of a command ("" for the tool).
const char *UsageLine(const std::string &command);
const char *HelpText(const std::string &command);

}  // namespace mirel::cli
