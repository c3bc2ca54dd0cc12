/*
 * Builds usage and help text from a CLI11 command tree and returns it as strings, printing
 * nothing. Both overrides choose what to show through Options and Commands, so an entry hidden
 * from one is hidden from the other. make_help opens with make_usage's result, then gathers its
 * rows before laying them out, because the text column depends on the longest label. UsedAlone has
 * to be called before either override, since make_usage reads that list to split the main line
 * from the alternatives.
 */
#include "help_formatter.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace mirel::cli {
namespace {

// The last column that may be filled. Descriptions and footers are added as written and aren't
// held to it.
constexpr size_t kWidth = 79;

// Recurses to the root first, so the names come out in typing order, as in "shader-host check".
std::string CommandPath(const CLI::App *app) {
  if (app->get_parent() == nullptr) return app->get_name();
  return CommandPath(app->get_parent()) + " " + app->get_name();
}

// "--jobs N", "--json", "MODULE": an option as the usage line shows it.
std::string UsageName(const CLI::Option *opt) {
  // CLI11 gives the first long name if there is one, else a short one, so a usage line carries one
  // spelling where HelpName lists them all.
  std::string name = opt->get_name();
  if (!opt->get_positional() && !IsFlag(opt)) {
    name += " " + opt->get_type_name();
  }
  return name;
}

// "-h, --help", "--jobs N": an option as its line in the help shows it.
std::string HelpName(const CLI::Option *opt) {
  if (opt->get_positional()) return opt->get_name();
  std::string names;
  for (const std::string &s : opt->get_snames()) names += "-" + s + ", ";
  for (const std::string &l : opt->get_lnames()) names += "--" + l + ", ";
  // Cuts the last ", ". An option that isn't positional has at least one name, so there are always
  // enough characters to cut.
  names.resize(names.size() - 2);
  if (!IsFlag(opt)) names += " " + opt->get_type_name();
  return names;
}

// `text` with its words wrapped to kWidth columns, continuing each line at
// column `indent`; the first line is taken to start there. A newline in
// `text` starts a new line.
std::string Wrap(const std::string &text, size_t indent) {
  std::string out;
  size_t column = indent;
  bool line_empty = true;
  size_t at = 0;
  // The bound includes text.size(), so the last word is handled like the others; `at` then becomes
  // size + 1 and ends the loop. Empty text takes one pass and gives "".
  while (at <= text.size()) {
    const size_t end = std::min(text.find_first_of(" \n", at), text.size());
    const std::string word = text.substr(at, end - at);
    // Spaces in a row give empty words, which are skipped, so the run shrinks to one space.
    if (!word.empty()) {
      // At column 75 a 3-letter word ends at 79 and stays, while a 4-letter one would reach 80 and
      // moves down. A word too long for any line is put on a line whole, never split.
      if (!line_empty && column + 1 + word.size() > kWidth) {
        out += "\n" + std::string(indent, ' ');
        column = indent;
        line_empty = true;
      }
      if (!line_empty) {
        out += ' ';
        ++column;
      }
      out += word;
      column += word.size();
      line_empty = false;
    }
    if (end < text.size() && text[end] == '\n') {
      out += "\n" + std::string(indent, ' ');
      column = indent;
      line_empty = true;
    }
    at = end + 1;
  }
  return out;
}

// The options and arguments the help shows, in the order they were
// defined (arguments first, if asked); an empty group hides one.
std::vector<const CLI::Option *> Options(const CLI::App *app,
                                         bool positionals_first) {
  std::vector<const CLI::Option *> all = app->get_options(
      [](const CLI::Option *opt) { return !opt->get_group().empty(); });
  // The stable form keeps the order of definition within both halves, which a plain partition
  // could shuffle.
  if (positionals_first) {
    std::stable_partition(all.begin(), all.end(), [](const CLI::Option *opt) {
      return opt->get_positional();
    });
  }
  return all;
}

// The commands the help shows; an empty group hides one.
std::vector<const CLI::App *> Commands(const CLI::App *app) {
  return app->get_subcommands(
      [](const CLI::App *c) { return !c->get_group().empty(); });
}

}  // namespace

std::string HelpFormatter::make_usage(const CLI::App *app, std::string) const {
  const std::string path = CommandPath(app);
  std::vector<std::string> parts;
  const std::vector<const CLI::App *> commands = Commands(app);
  if (!commands.empty()) {
    std::string names;
    for (const CLI::App *c : commands) names += ", " + c->get_name();
    // The list of names is a single part, so wrapping can move it down but never break it.
    // substr(2) drops the leading ", ".
    parts = {"COMMAND", "[ARGS...]", "  (" + names.substr(2) + ")"};
  }
  std::vector<std::string> alone;
  for (const CLI::Option *opt : Options(app, true)) {
    if (IsAlone(opt)) {
      alone.push_back(UsageName(opt));
    } else if (opt != app->get_help_ptr()) {
      // The help option is left out of the main line even when it wasn't registered as used alone.
      const std::string name = UsageName(opt);
      parts.push_back(opt->get_required() ? name : "[" + name + "]");
    }
  }
  const std::string start = "usage: " + path;
  std::string out = start;
  size_t column = out.size();
  for (const std::string &part : parts) {
    // The second test stops a part wider than a whole line from leaving an empty line above it.
    // For "usage: shader-host check", 24 columns, continued parts start under the first one, at
    // column 25.
    if (column + 1 + part.size() > kWidth && column > start.size()) {
      out += "\n" + std::string(start.size(), ' ');
      column = start.size();
    }
    out += " " + part;
    column += 1 + part.size();
  }
  if (!alone.empty()) {
    std::string line;
    for (const std::string &a : alone) line += " | " + a;
    // Seven spaces match the width of "usage: ", so the paths line up; substr(3) drops the first "
    // | ".
    out += "\n       " + path + " " + line.substr(3);
  }
  return out + "\n";
}

std::string HelpFormatter::make_help(const CLI::App *app, std::string,
                                     CLI::AppFormatMode) const {
  struct Row {
    std::string label, text;
  };
  std::vector<Row> commands, arguments, options;
  for (const CLI::App *c : Commands(app)) {
    std::string label = c->get_name();
    for (const CLI::Option *opt : Options(c, false)) {
      if (opt->get_positional()) {
        label += " " + (opt->get_required() ? opt->get_name()
                                            : "[" + opt->get_name() + "]");
      }
    }
    const std::string &text = c->get_description();
    // A command's row takes only the first line of its description; without a newline, find gives
    // npos and substr keeps it all.
    commands.push_back({label, text.substr(0, text.find('\n'))});
  }
  for (const CLI::Option *opt : Options(app, false)) {
    // Held back here and added after the loop, so help is the last option whatever the order of
    // definition.
    if (opt == app->get_help_ptr()) continue;
    std::string text = opt->get_description();
    if (!opt->get_default_str().empty()) {
      text += " (default: " + opt->get_default_str() + ")";
    }
    (opt->get_positional() ? arguments : options)
        .push_back({HelpName(opt), text});
  }
  if (const CLI::Option *help = app->get_help_ptr()) {
    options.push_back({HelpName(help), help->get_description()});
  }
  size_t column = 0;
  for (const auto *rows : {&commands, &arguments, &options}) {
    for (const Row &r : *rows) column = std::max(column, r.label.size());
  }
  // Two columns of indent and three of gap: a longest label of 12 puts the texts at column 17. The
  // cap of 30 keeps one long label from squeezing them all.
  column = std::min<size_t>(column + 5, 30);

  std::string out = make_usage(app, "");
  if (!app->get_description().empty()) {
    out += "\n" + app->get_description() + "\n";
  }
  const std::pair<const char *, const std::vector<Row> *> sections[] = {
      {"Commands", &commands},
      {"Arguments", &arguments},
      {"Options", &options}};
  for (const auto &[title, rows] : sections) {
    if (rows->empty()) continue;
    out += std::string("\n") + title + ":\n";
    for (const Row &r : *rows) {
      std::string line = "  " + r.label;
      // At the cap, a 26-character label still leaves two spaces before its text; one of 27 gets a
      // line to itself. Both branches end at `column`, where Wrap assumes its first line starts.
      if (line.size() + 2 > column) {
        line += "\n" + std::string(column, ' ');
      } else {
        line.resize(column, ' ');
      }
      out += line + Wrap(r.text, column) + "\n";
    }
  }
  if (!app->get_footer().empty()) out += "\n" + app->get_footer();
  return out;
}

// Compares addresses, so the registered pointer must be the app's own option.
bool HelpFormatter::IsAlone(const CLI::Option *opt) const {
  return std::find(alone_.begin(), alone_.end(), opt) != alone_.end();
}

}  // namespace mirel::cli
