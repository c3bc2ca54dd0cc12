// shader-host's help and usage lines, made by CLI11's formatter from the
// same definitions the arguments are read with, in this tool's own layout:
// the usage first, a command's description as written, each option's text
// wrapped beside its name.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace mirel::cli {

inline bool IsFlag(const CLI::Option *opt) {
  return opt->get_expected_max() == 0;
}

class HelpFormatter : public CLI::Formatter {
 public:
  // `opt` is a use of its command on its own (--help, --version, check
  // --list): it gets a usage line of its own and stays out of the main one.
  void UsedAlone(const CLI::Option *opt) { alone_.push_back(opt); }

  // "usage: shader-host check MODULE [--jobs N] ..." wrapped to 79
  // columns, then a line for the options used alone.
  std::string make_usage(const CLI::App *app, std::string) const override;
  // The usage, the description, the commands, arguments and options each
  // with its text, then the footer.
  std::string make_help(const CLI::App *app, std::string,
                        CLI::AppFormatMode) const override;

 private:
  bool IsAlone(const CLI::Option *opt) const;

  std::vector<const CLI::Option *> alone_;
};

}  // namespace mirel::cli
