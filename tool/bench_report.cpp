/*
 * Carries a benchmark's figures from the child process to the parent as plain text lines, then
 * turns them into a readable report or JSON. The line writers and ReadBenchFigures are two halves
 * of one format, so a change to a line's words or their order must be made on both sides. The
 * reader fills a BenchFigures as lines arrive, which leaves the figures and last stage of a run
 * that stopped early. BenchText and BenchJson both draw on those figures and on the pairwise ratio
 * of ShadeFigures::Ratio.
 */
#include "bench_report.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

#include "check_report_output.h"
#include "child_support.h"
#include "option_values.h"

namespace mirel::cli {
namespace {

using Json = nlohmann::ordered_json;

// Where a ratio or a spread is worth a line of its own.
constexpr double kCostlyRatio = 2.0;
// Compares the ratio at the second thread count with the ratio at the first, not the times
// themselves.
constexpr double kContendedGrowth = 1.5;
constexpr double kWideSpread = 0.25;
// The most of what the module printed that the text shows (JSON has all
// that was kept).
constexpr size_t kShownLines = 10;

// Without a precision, to_chars writes the shortest digits that read back as the same double,
// whatever the locale. That never exceeds 32 characters, so the error code needs no look.
std::string Number(double v) {
  char buf[32];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// A time in the report: three figures or so.
std::string Short(double v) {
  // The decimals shrink as the value grows: 2.917 gives "2.92", 45.23 gives "45.2" and 123.4 gives
  // "123".
  char buf[32];
  (void)std::snprintf(buf, sizeof buf,
                      v >= 100  ? "%.0f"
                      : v >= 10 ? "%.1f"
                                : "%.2f",
                      v);
  return buf;
}

std::string Percent(double fraction) {
  char buf[32];
  (void)std::snprintf(buf, sizeof buf, "%.0f %%", fraction * 100);
  return buf;
}

std::vector<std::string> Words(const std::string &line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// A time read back: finite and not negative.
bool ReadTime(const std::string &word, double *out) {
  double v = 0;
  const char *end = word.data() + word.size();
  const std::from_chars_result r = std::from_chars(word.data(), end, v);
  // from_chars stops at the first character it can't use, so "1.5x" is caught by r.ptr. It also
  // accepts "inf" and "nan", which only the isfinite test turns away.
  if (r.ec != std::errc() || r.ptr != end || !std::isfinite(v) || v < 0) {
    return false;
  }
  *out = v;
  return true;
}

bool ReadTimes(const std::vector<std::string> &words, size_t from,
               std::vector<double> *out) {
  // The caller must ensure that from is at most words.size(), or this unsigned subtraction wraps.
  // Filling a local vector leaves *out untouched when a later word is bad.
  std::vector<double> v(words.size() - from);
  for (size_t i = from; i < words.size(); ++i) {
    if (!ReadTime(words[i], &v[i - from])) return false;
  }
  *out = v;
  return true;
}

// Text already as wide as the column is returned whole, never cut.
std::string Pad(std::string s, size_t width) {
  if (s.size() < width) s.resize(width, ' ');
  return s;
}

std::string Threads(unsigned n) {
  return std::to_string(n) + (n == 1 ? " thread" : " threads");
}

// "2.92 ns (2 %)": the median and the spread of the repeats.
std::string Figure(const std::vector<double> &values, const char *unit) {
  const host::Spread s = host::SpreadOf(values);
  return Short(s.median) + " " + unit + " (" + Percent(s.Relative()) + ")";
}

Json SpreadJson(const std::vector<double> &values) {
  if (values.empty()) return nullptr;
  const host::Spread s = host::SpreadOf(values);
  Json j;
  j["median"] = s.median;
  j["lowest"] = s.lowest;
  j["highest"] = s.highest;
  j["spread"] = s.Relative();
  return j;
}

// The lines that say plainly what the figures mean, where they say more
// than that the module costs what a call costs.
std::string Notes(const BenchReport &r) {
  const std::vector<ShadeFigures> &shade = r.figures.shade;
  std::string out;
  double widest = 0;
  for (const ShadeFigures &f : shade) {
    // The noisiest series decides, whether it is the module's or the least body's, at whichever
    // thread count.
    widest = std::max({widest, host::SpreadOf(f.module_ns).Relative(),
                       host::SpreadOf(f.least_ns).Relative()});
  }
  if (!shade.empty() && shade[0].Ratio() >= kCostlyRatio) {
    out += "note: a call costs " + Short(shade[0].Ratio()) +
           " times the least body's: the module does more than copy and "
           "multiply (an allocation, a lock, a call into the system?)\n";
  }
  // Both tests must hold. Ratios of 1.5 and then 2.4 grow by 1.6 and earn the note; 1.0 and then
  // 1.6 grow as much but stay under kCostlyRatio. The test for a ratio above 0 protects the
  // division.
  if (shade.size() > 1 && shade[0].Ratio() > 0 &&
      shade[1].Ratio() >= kCostlyRatio &&
      shade[1].Ratio() / shade[0].Ratio() >= kContendedGrowth) {
    out += "note: at " + Threads(shade[1].threads) + " the ratio grows to " +
           Short(shade[1].Ratio()) +
           ": the calls wait on each other (a lock, a shared heap, memory "
           "every thread writes?)\n";
  }
  if (widest >= kWideSpread) {
    out += "note: the repeats differ by up to " + Percent(widest) +
           ": the machine was busy, or its clock speed changed; a longer "
           "--seconds gives steadier figures\n";
  }
  return out;
}

}  // namespace

double ShadeFigures::Ratio() const {
  std::vector<double> ratios;
  // Each repeat is divided by its own partner before the median is taken, so this can differ from
  // the ratio of the two medians. Module times 2, 9, 4 against 1, 3, 4 give 2, 3, 1 and a median
  // of 2, where the medians alone would give 4 / 3. Pairs with a zero divisor are left out.
  for (size_t i = 0; i < module_ns.size() && i < least_ns.size(); ++i) {
    if (least_ns[i] > 0) ratios.push_back(module_ns[i] / least_ns[i]);
  }
  return host::SpreadOf(ratios).median;
}

std::string StageLine(const std::string &stage) {
  return "stage " + stage + "\n";
}

std::string TimesLine(const std::string &what, const std::vector<double> &v) {
  std::string line = what;
  for (double x : v) line += " " + Number(x);
  return line + "\n";
}

// Times alternate, module first: "shade 4 2.5 1.25 2.75 1.25" holds two repeats at 4 threads.
// Values without a partner are dropped.
std::string ShadeLine(const ShadeFigures &f) {
  std::string line = "shade " + std::to_string(f.threads);
  for (size_t i = 0; i < f.module_ns.size() && i < f.least_ns.size(); ++i) {
    line += " " + Number(f.module_ns[i]) + " " + Number(f.least_ns[i]);
  }
  return line + "\n";
}

std::string RefusedLine(const std::string &message) {
  std::string one = message;
  // A line break inside the message would start a new line, which the reader would take for an
  // entry of its own.
  for (char &c : one) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return "refused " + one + "\n";
}

std::string DoneLine() { return "done\n"; }

bool ReadBenchFigures(const std::string &text, BenchFigures *out) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const std::vector<std::string> w = Words(line);
    // Nothing may follow "done", and a blank line is refused too. On false, *out still holds what
    // the earlier lines gave.
    if (w.empty() || out->done) return false;
    if (w[0] == "stage" && w.size() >= 2) {
      // Each stage replaces the one before, so the last one names what the child had begun when it
      // ended. Cutting the raw line after "stage " keeps a stage of two words, such as "shade 4",
      // whole.
      out->stage = line.substr(6);
    } else if (w[0] == "load" && out->load_us.empty() && w.size() >= 2) {
      if (!ReadTimes(w, 1, &out->load_us)) return false;
    } else if (w[0] == "unload" && out->unload_us.empty() && w.size() >= 2) {
      if (!ReadTimes(w, 1, &out->unload_us)) return false;
    } else if (w[0] == "shade" && w.size() >= 4 && w.size() % 2 == 0) {
      // The even word count leaves whole pairs after the keyword and the thread count, so times[i
      // + 1] below is always in range.
      uint64_t threads = 0;
      std::vector<double> times;
      if (!ParseWholeNumber(w[1], 1, 1024, &threads) ||
          !ReadTimes(w, 2, &times)) {
        return false;
      }
      ShadeFigures f;
      f.threads = static_cast<unsigned>(threads);
      for (size_t i = 0; i < times.size(); i += 2) {
        f.module_ns.push_back(times[i]);
        f.least_ns.push_back(times[i + 1]);
      }
      out->shade.push_back(f);
    } else if (w[0] == "refused" && line.size() > 8) {
      out->refused = line.substr(8);
    } else if (w[0] == "done" && w.size() == 1) {
      out->done = true;
    } else {
      return false;
    }
  }
  return true;
}

std::string StageText(const std::string &stage) {
  // The child writes this stage once, before its loop of loads and unloads, so the two can't be
  // told apart here.
  if (stage == "load") return "while loading and unloading it";
  uint64_t threads = 0;
  if (stage.compare(0, 6, "shade ") == 0 &&
      ParseWholeNumber(stage.substr(6), 1, 1024, &threads)) {
    return "while timing shade calls at " +
           Threads(static_cast<unsigned>(threads));
  }
  return "before loading it";
}

std::string BenchText(const BenchReport &r) {
  const BenchFigures &f = r.figures;
  std::string out = "bench " + SafeText(r.module) + "\n" +
                    std::to_string(r.cores) +
                    (r.cores == 1 ? " core" : " cores") + "; medians of " +
                    std::to_string(r.repeats) +
                    " repeats, each with its spread: (highest - lowest) / "
                    "median\n";
  constexpr size_t kLabel = 20, kColumn = 18;
  if (!f.shade.empty()) {
    out += Pad("", kLabel) + Pad("module", kColumn) +
           Pad("least body", kColumn) + "ratio\n";
  }
  for (const ShadeFigures &s : f.shade) {
    out += Pad("shade, " + Threads(s.threads), kLabel) +
           Pad(Figure(s.module_ns, "ns"), kColumn) +
           Pad(Figure(s.least_ns, "ns"), kColumn) + Short(s.Ratio()) + "\n";
  }
  if (f.load_us.size() > 1) {
    // The first load is shown apart, as its cost is paid once, and would otherwise widen the
    // spread of the repeats.
    const std::vector<double> after(f.load_us.begin() + 1, f.load_us.end());
    out += Pad("load", kLabel) + Pad(Figure(after, "us"), kColumn) +
           "the first: " + Short(f.load_us[0]) + " us\n";
  }
  if (!f.unload_us.empty()) {
    out += Pad("unload", kLabel) + Figure(f.unload_us, "us") + "\n";
  }
  out += Notes(r);
  if (r.status != "ok") out += r.status + ": " + SafeText(r.detail) + "\n";
  if (!r.output.empty()) {
    // A module that prints in every call prints a great deal: its first
    // lines say what it is.
    size_t end = 0;
    // Each round moves end just past the next newline, or to the end of the output when the last
    // line has none.
    for (size_t n = 0; n < kShownLines && end < r.output.size(); ++n) {
      const size_t newline = r.output.find('\n', end);
      end = newline == std::string::npos ? r.output.size() : newline + 1;
    }
    const bool more = end < r.output.size();
    // The cut mark is passed on only if the text reaches the end of what was kept; otherwise the
    // "more" line below tells that output is left out.
    out += "what the module's process printed:\n" +
           PrintedLines(r.output.substr(0, end), r.output_cut && !more, "| ");
    if (more) {
      out += "| ... (more: --json shows the first " +
             std::to_string(kKeptOutputBytes / 1024) + " KiB)\n";
    }
  }
  return out;
}

std::string BenchJson(const BenchReport &r) {
  const BenchFigures &f = r.figures;
  Json doc;
  // dump throws on a string that isn't valid UTF-8, so text from outside goes through SafeText
  // first.
  doc["module"] = SafeText(r.module);
  doc["cores"] = r.cores;
  doc["repeats"] = r.repeats;
  doc["seconds"] = r.seconds;
  doc["status"] = r.status;
  doc["detail"] = SafeText(r.detail);
  doc["shade"] = Json::array();
  for (const ShadeFigures &s : f.shade) {
    Json row;
    row["threads"] = s.threads;
    row["module_ns"] = SpreadJson(s.module_ns);
    row["least_body_ns"] = SpreadJson(s.least_ns);
    row["ratio"] = s.Ratio();
    doc["shade"].push_back(row);
  }
  if (f.load_us.size() > 1) {
    doc["load_us"] =
        SpreadJson(std::vector<double>(f.load_us.begin() + 1, f.load_us.end()));
    // With more than one load the repeats are not empty, so SpreadJson gave an object, not null,
    // and can take this key.
    doc["load_us"]["first"] = f.load_us[0];
  } else {
    doc["load_us"] = nullptr;
  }
  doc["unload_us"] = SpreadJson(f.unload_us);
  doc["output"] = SafeText(r.output);
  doc["output_cut"] = r.output_cut;
  return doc.dump(2) + "\n";
}

}  // namespace mirel::cli
