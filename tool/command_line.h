// shader-host's command line: its commands, their arguments and options,
// defined once (on CLI11) for reading the arguments and for the help.
#pragma once

#include <string>

#include "commands.h"

namespace mirel::cli {

enum class Command {
  kNone,
  kInfo,
  kCheck,
  kShade,
  kDemo,
  kBench,
  kRecord,
  kCompare
};

// What a command line asks for.
struct Invocation {
  Command command = Command::kNone;  // kNone: print `output` or `error`
  InfoArgs info;
  CheckArgs check;
  ShadeArgs shade;
  DemoArgs demo;
  BenchArgs bench;
  RecordArgs record;
  CompareArgs compare;
  std::string output;  // for stdout, exit 0: a help, the version
  std::string error;   // for stderr, exit 2: the problem, then the usage
};

// Reads the arguments after the program's name. Strict: an unknown option
// or command, a missing, malformed or repeated value, a value given to a
// flag, a stray argument are each an error that names it.
Invocation ReadCommandLine(const Args &args);

// The usage of `command` ("" for the tool): "usage: shader-host ..." and a
// line for each other form of it, without a final newline.
std::string Usage(const std::string &command);

}  // namespace mirel::cli
