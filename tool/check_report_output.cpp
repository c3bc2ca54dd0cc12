/*
 * Turns check records into lines for a person, JSON and JUnit XML. Module paths, details and
 * captured output pass through SafeText, which decodes them as UTF-8 and replaces or escapes what
 * a report cannot hold; the XML helpers then escape markup on top of that. IsWarning and IsFailure
 * decide how a record counts, and the three formats share them so that they agree.
 * CheckSummary::Count must run before the summary line, JSON or JUnit is made, since these print
 * stored counts.
 */
#include "check_report_output.h"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace mirel::cli {
namespace {

using host::CheckStatus;

// Writes a code point as one to four bytes, the high bits in the lead byte and six bits in each
// byte after it: U+FFFD becomes EF BF BD. Surrogates are not tested for here; callers pass only
// what DecodeUtf8 accepted, or U+FFFD.
void AppendUtf8(std::string &out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// The control characters SafeText sends here lie below 0xa0, so they take the two-digit form: an
// escape byte becomes the four characters \x1b.
void AppendEscaped(std::string &out, uint32_t cp) {
  char buf[12];
  if (cp < 0x100) {
    (void)std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
  } else {
    (void)std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
  }
  out += buf;
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 if the
// bytes there are not a well-formed shortest sequence of a scalar value.
size_t DecodeUtf8(const std::string &s, size_t i, uint32_t *cp) {
  const auto byte = [&](size_t k) {
    return static_cast<unsigned char>(s[i + k]);
  };
  // The first byte is read before any bound is tested, so the caller must pass an i below
  // s.size().
  const unsigned char b0 = byte(0);
  size_t n;
  uint32_t v, min;
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  } else if ((b0 & 0xe0) == 0xc0) {
    n = 2, v = b0 & 0x1fu, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    n = 3, v = b0 & 0x0fu, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    n = 4, v = b0 & 0x07u, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes could be read.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(k) & 0xc0) != 0x80) return 0;
    v = (v << 6) | (byte(k) & 0x3fu);
  }
  // The minimum refuses overlong forms: C0 80 has the shape of a two-byte sequence but decodes to
  // 0, below 0x80. Surrogates and values past U+10FFFF have the right shape too, but are not
  // scalar values.
  if (v < min || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
  *cp = v;
  return n;
}

// Text for XML: in an attribute, newlines and tabs as character references
// (a parser would fold them to spaces); in an element, as they are.
std::string Xml(const std::string &text, bool attribute) {
  std::string out;
  // Going byte by byte cannot split a character, because every byte of a multi-byte UTF-8 sequence
  // is 0x80 or above and so matches none of these cases.
  for (char c : SafeText(text)) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += attribute ? "&quot;" : "\""; break;
      case '\n': out += attribute ? "&#10;" : "\n"; break;
      case '\t': out += attribute ? "&#9;" : "\t"; break;
      default: out += c;
    }
  }
  return out;
}

std::string XmlEscaped(const std::string &text) { return Xml(text, true); }
std::string XmlText(const std::string &text) { return Xml(text, false); }

std::string Seconds(double s) {
  char buf[32];
  (void)std::snprintf(buf, sizeof buf, "%.3f", s);
  return buf;
}

// A shell word for a path: as it is when it holds nothing a shell reads,
// else quoted (single quotes on POSIX, double quotes on Windows).
std::string ShellWord(const std::string &word) {
  // An empty word is quoted as well, or it would vanish from the command line.
  if (!word.empty() && word.find_first_not_of(
                           "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUV"
                           "WXYZ0123456789_-.,/:@+=%\\") == std::string::npos) {
    return word;
  }
#if defined(_WIN32)
  return "\"" + word + "\"";
#else
  std::string out = "'";
  for (char c : word) {
    // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped quote
    // added and the quoting opened again: it's becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
#endif
}

}  // namespace

// Starts from zero, so it can be called again after records are added. Set strict first, because
// it decides whether a recommended check that did not pass lands in warnings or in failed.
void CheckSummary::Count() {
  passed = failed = warnings = skipped = 0;
  for (const CheckRecord &r : records) {
    if (r.outcome.status == CheckStatus::kPassed) {
      ++passed;
    } else if (r.outcome.status == CheckStatus::kSkipped) {
      ++skipped;
    } else if (IsWarning(r, strict)) {
      ++warnings;
    } else {
      ++failed;
    }
  }
}

// Crashes and timeouts of a recommended check are warnings too, not just plain failures, as long
// as the run is not strict.
bool IsWarning(const CheckRecord &r, bool strict) {
  return !strict && r.check->level == host::CheckLevel::kRecommended &&
         r.outcome.status != CheckStatus::kPassed &&
         r.outcome.status != CheckStatus::kSkipped;
}

// Defined as what is left over, so a record is exactly one of passed, skipped, warning or failure.
bool IsFailure(const CheckRecord &r, bool strict) {
  return r.outcome.status != CheckStatus::kPassed &&
         r.outcome.status != CheckStatus::kSkipped && !IsWarning(r, strict);
}

std::string SafeText(const std::string &bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    uint32_t cp = 0;
    const size_t n = DecodeUtf8(bytes, i, &cp);
    // Steps over one byte only, so that a good character right after a stray byte survives: E2 41
    // gives U+FFFD and then A.
    if (n == 0) {
      AppendUtf8(out, 0xfffd);
      ++i;
      continue;
    }
    i += n;
    // Drops the CR and lets the next round append the LF. A CR on its own falls through and is
    // shown as \x0d.
    if (cp == '\r' && i < bytes.size() && bytes[i] == '\n') continue;
    if (cp == '\n' || cp == '\t') {
      out += static_cast<char>(cp);
    } else if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) {
      // Covers 0x7f to 0x9f as well as the controls below 0x20; these are valid UTF-8 but could
      // disturb a terminal.
      AppendEscaped(out, cp);
    } else if (cp == 0xfffe || cp == 0xffff) {
      // Both are well-formed UTF-8, but XML 1.0 does not allow them, so they must not reach the
      // JUnit file.
      AppendUtf8(out, 0xfffd);
    } else {
      AppendUtf8(out, cp);
    }
  }
  return out;
}

std::string RecordLines(const CheckRecord &r, bool strict) {
  const CheckStatus s = r.outcome.status;
  const bool warning = IsWarning(r, strict);
  const bool failure = IsFailure(r, strict);
  std::string out = warning   ? "warning"
                    : failure ? "FAILED"
                              : host::StatusName(s);
  // Pads the label to 11 columns so that the names line up; the detail and output lines below are
  // indented by the same 11.
  out.resize(11, ' ');
  out += r.check->name;
  // FAILED also stands for crashes and timeouts, so for those the actual status follows in
  // brackets.
  if (failure && s != CheckStatus::kFailed) {
    out += std::string(" (") + host::StatusName(s) + ")";
  }
  if (warning) out += " (recommended; fails the run only with --strict)";
  out += "\n";
  if (s != CheckStatus::kPassed && !r.outcome.detail.empty()) {
    out += "           " + SafeText(r.outcome.detail) + "\n";
  }
  if (!r.output.empty()) {
    out += "           | what its process printed:\n" +
           PrintedLines(r.output, r.output_cut, "           | ");
  }
  return out;
}

std::string PrintedLines(const std::string &output, bool cut,
                         const std::string &prefix) {
  std::string out, line;
  const std::string text = SafeText(output);
  for (size_t i = 0; i <= text.size(); ++i) {
    // Runs one step past the end to flush a last line that has no newline. Blank lines inside are
    // kept, but a final newline adds none: "a\n" gives one line, "a\n\nb" gives three.
    if (i == text.size() || text[i] == '\n') {
      if (i < text.size() || !line.empty()) out += prefix + line + "\n";
      line.clear();
    } else {
      line += text[i];
    }
  }
  if (cut) out += prefix + "... (more, not kept)\n";
  return out;
}

std::string SummaryLine(const CheckSummary &s) {
  // Passed and failed are shown even at zero, warnings and skipped only above it: counts of 22, 1,
  // 1 and 0 give "22 passed, 1 failed, 1 warning".
  std::string out = std::to_string(s.passed) + " passed, " +
                    std::to_string(s.failed) + " failed";
  if (s.warnings > 0) {
    out += ", " + std::to_string(s.warnings) +
           (s.warnings == 1 ? " warning" : " warnings");
  }
  if (s.skipped > 0) out += ", " + std::to_string(s.skipped) + " skipped";
  return out;
}

std::string ReplayLine(const CheckSummary &s) {
  return "replay with: shader-host check " + ShellWord(SafeText(s.module)) +
         " --seed " + std::to_string(s.seed);
}

std::string ToJson(const CheckSummary &s) {
  // The ordered type keeps the keys in the order they are set here, where the plain json type
  // would sort them.
  nlohmann::ordered_json doc;
  doc["module"] = SafeText(s.module);
  doc["seed"] = s.seed;
  doc["strict"] = s.strict;
  doc["checks"] = nlohmann::ordered_json::array();
  for (const CheckRecord &r : s.records) {
    nlohmann::ordered_json c;
    c["name"] = r.check->name;
    c["description"] = r.check->description;
    c["level"] = host::LevelName(r.check->level);
    c["status"] = host::StatusName(r.outcome.status);
    // The raw status stays beside the verdict: a recommended check that crashed has its crash as
    // status and "warning" here, or "failure" under strict.
    c["counts_as"] = r.outcome.status == CheckStatus::kPassed    ? "pass"
                     : r.outcome.status == CheckStatus::kSkipped ? "skip"
                     : IsWarning(r, s.strict)                    ? "warning"
                                                                 : "failure";
    c["detail"] = SafeText(r.outcome.detail);
    c["output"] = SafeText(r.output);
    c["output_cut"] = r.output_cut;
    c["seconds"] = r.seconds;
    doc["checks"].push_back(c);
  }
  doc["passed"] = s.passed;
  doc["failed"] = s.failed;
  doc["warnings"] = s.warnings;
  doc["skipped"] = s.skipped;
  doc["seconds"] = s.seconds;
  // SafeText leaves only valid UTF-8, so the dump cannot throw.
  return doc.dump(2) + "\n";
}

std::string ToJUnit(const CheckSummary &s) {
  int errors = 0, failures = 0;
  for (const CheckRecord &r : s.records) {
    // Warnings enter neither number, so they do not turn a CI run red. A check that ran and failed
    // is a failure; one that crashed or timed out is an error.
    if (!IsFailure(r, s.strict)) continue;
    if (r.outcome.status == CheckStatus::kFailed) {
      ++failures;
    } else {
      ++errors;
    }
  }
  // The file holds a single suite, so the outer and inner elements carry the same counts.
  const std::string counts = " tests=\"" + std::to_string(s.records.size()) +
                             "\" failures=\"" + std::to_string(failures) +
                             "\" errors=\"" + std::to_string(errors) +
                             "\" skipped=\"" + std::to_string(s.skipped) +
                             "\" time=\"" + Seconds(s.seconds) + "\"";
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  x += "<testsuites name=\"shader-host check\"" + counts + ">\n";
  x += "  <testsuite name=\"" + XmlEscaped(s.module) + "\"" + counts + ">\n";
  x += "    <properties>\n";
  x += "      <property name=\"seed\" value=\"" + std::to_string(s.seed) +
       "\"/>\n";
  x += std::string("      <property name=\"strict\" value=\"") +
       (s.strict ? "true" : "false") + "\"/>\n";
  x += "    </properties>\n";
  for (const CheckRecord &r : s.records) {
    x += "    <testcase classname=\"shader-host.check\" name=\"" +
         XmlEscaped(r.check->name) + "\" time=\"" + Seconds(r.seconds) +
         "\">\n";
    const std::string status = host::StatusName(r.outcome.status);
    const std::string message = XmlEscaped(r.outcome.detail);
    if (r.outcome.status == CheckStatus::kSkipped) {
      x += "      <skipped message=\"" + message + "\"/>\n";
    } else if (IsFailure(r, s.strict)) {
      const char *tag =
          r.outcome.status == CheckStatus::kFailed ? "failure" : "error";
      x += std::string("      <") + tag + " type=\"" + status;
      x += "\" message=\"" + message + "\">";
      x += XmlText(r.outcome.detail) + "</" + tag + ">\n";
    }
    if (!r.output.empty()) {
      x += "      <system-out>" + XmlText(r.output) + "</system-out>\n";
    }
    // No failure element was written for a warning, so without this text it would look like a
    // plain pass.
    if (IsWarning(r, s.strict)) {
      x += "      <system-err>" +
           XmlText("warning (recommended practice): " + r.outcome.detail) +
           "</system-err>\n";
    }
    x += "    </testcase>\n";
  }
  x += "  </testsuite>\n</testsuites>\n";
  return x;
}

}  // namespace mirel::cli
