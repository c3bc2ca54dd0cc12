/*
 * Turns frame patterns and frame lists from text into values and back. ParseFramePattern scans
 * with FieldAt and splits the text around its single field; FrameName and FrameOfName use that
 * split in opposite directions and agree on one spelling per frame. ParseFrameRanges checks each
 * entry and the running total before it expands anything, and DescribeFrames folds a list back
 * into ranges. Both parsers return an error string and write their output only on success.
 */
#include "frame_sequence.h"

#include <algorithm>
#include <cstdint>
#include <unordered_set>

namespace mirel::host {
namespace {

// Wider is no frame number's: it is a typing mistake.
constexpr int kMaxWidth = 32;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The field of `text` that starts at `at`, if one does: its length and
// width. A '%' that starts no field gives length 0; `error` is set for one
// that would pad with spaces or is too wide.
size_t FieldAt(const std::string &text, size_t at, int *width,
               std::string *error) {
  const char c = text[at];
  if (c == '#' || c == '@') {
    size_t end = at;
    int w = 0;
    while (end < text.size() && (text[end] == '#' || text[end] == '@')) {
      // The two marks may be mixed in one run: "#@@" is 4 + 1 + 1 = 6 digits.
      w += text[end] == '#' ? 4 : 1;
      if (w > kMaxWidth) {
        *error =
            "a frame field wider than " + std::to_string(kMaxWidth) + " digits";
        return 0;
      }
      ++end;
    }
    *width = w;
    return end - at;
  }
  if (c != '%') return 0;
  size_t end = at + 1;
  // Only the first 0 is the padding flag; later ones belong to the width, so "%004d" is 4 wide.
  const bool zero = end < text.size() && text[end] == '0';
  if (zero) ++end;
  const size_t digits = end;
  int w = 0;
  // The bound on w ends the loop before a long run of digits could overflow it.
  while (end < text.size() && IsDigit(text[end]) && w <= kMaxWidth) {
    w = w * 10 + (text[end] - '0');
    ++end;
  }
  // No error is set here, so the caller keeps a '%' like the one in "100%_" as plain text.
  if (end >= text.size() || text[end] != 'd') return 0;
  const std::string field = text.substr(at, end + 1 - at);
  // A bare "%d" passes because it has no width digits; "%4d" has one and no 0 before it, so it is
  // refused.
  if (!zero && end != digits) {
    *error = "'" + field + "' pads with spaces (use %0" +
             text.substr(digits, end - digits) + "d)";
    return 0;
  }
  if (w > kMaxWidth) {
    *error = "'" + field + "' is wider than " + std::to_string(kMaxWidth) +
             " digits";
    return 0;
  }
  *width = std::max(w, 1);
  return field.size();
}

// FrameOfName takes kNone and kTooLarge alike as no match, while ParseFrameRanges words a separate
// error for each.
enum class Number { kNone, kRead, kTooLarge };

// Reads a decimal number, with a '-' if `sign`, at `*at`; moves past it.
Number ReadNumber(const std::string &text, size_t *at, bool sign,
                  int64_t *out) {
  size_t i = *at;
  const bool negative = sign && i < text.size() && text[i] == '-';
  if (negative) ++i;
  const size_t first = i;
  int64_t v = 0;
  while (i < text.size() && IsDigit(text[i])) {
    v = v * 10 + (text[i] - '0');
    // Testing after each digit keeps v far inside 64 bits and makes sure that a number which is
    // read fits an int, with either sign. On this return, as on kNone, *at and *out are untouched.
    if (v > kMaxFrameNumber) return Number::kTooLarge;
    ++i;
  }
  // A lone '-' ends here too, since no digit follows it.
  if (i == first) return Number::kNone;
  *at = i;
  *out = negative ? -v : v;
  return Number::kRead;
}

}  // namespace

std::string ParseFramePattern(const std::string &text, FramePattern *out) {
  FramePattern p;
  p.text = text;
  size_t field_at = 0;
  std::string error;
  for (size_t i = 0; i < text.size() && error.empty();) {
    int width = 0;
    const size_t n = FieldAt(text, i, &width, &error);
    // A length of 0 means either plain text or an error; the loop condition tells them apart by
    // looking at `error`.
    if (n == 0) {
      ++i;
    } else if (p.has_field()) {
      error = "more than one frame field ('" + p.field + "' and '" +
              text.substr(i, n) + "')";
    } else {
      p.field = text.substr(i, n);
      p.width = width;
      field_at = i;
      // Skips the whole field, so that the rest of a run such as "##" is not taken for a second
      // one.
      i += n;
    }
  }
  if (!error.empty()) return text + ": " + error;
  if (p.has_field()) {
    p.prefix = text.substr(0, field_at);
    p.suffix = text.substr(field_at + p.field.size());
  } else {
    p.prefix = text;
  }
  *out = std::move(p);
  return {};
}

std::string FrameName(const FramePattern &pattern, int frame) {
  if (!pattern.has_field()) return pattern.prefix;
  // Widened before negating, because the lowest int has no positive counterpart in int.
  const int64_t wide = frame;
  std::string digits = std::to_string(wide < 0 ? -wide : wide);
  if (digits.size() < static_cast<size_t>(pattern.width)) {
    // The sign is left out of the padding: frame -1 at width 4 becomes "0001" here and "-0001"
    // below.
    digits.insert(0, static_cast<size_t>(pattern.width) - digits.size(), '0');
  }
  return pattern.prefix + (frame < 0 ? "-" : "") + digits + pattern.suffix;
}

bool FrameOfName(const FramePattern &pattern, const std::string &name,
                 int *frame) {
  const std::string &pre = pattern.prefix, &suf = pattern.suffix;
  // The length test comes first: it keeps the subtraction below from wrapping and stops prefix and
  // suffix from sharing characters, as they would for the name "a" and the pattern "a#a".
  if (!pattern.has_field() || name.size() < pre.size() + suf.size() ||
      name.compare(0, pre.size(), pre) != 0 ||
      name.compare(name.size() - suf.size(), suf.size(), suf) != 0) {
    return false;
  }
  const std::string middle =
      name.substr(pre.size(), name.size() - pre.size() - suf.size());
  size_t at = 0;
  int64_t v = 0;
  if (ReadNumber(middle, &at, true, &v) != Number::kRead ||
      at != middle.size()) {
    return false;
  }
  // middle is not empty here, since a number was read from it.
  const bool negative = middle[0] == '-';
  // At width 4, "0012" and "12345" are accepted, "12" is too short and "00012" has a zero too
  // many.
  const size_t digits = middle.size() - (negative ? 1 : 0);
  const char lead = middle[negative ? 1 : 0];
  // Only the one spelling FrameName gives: no extra zeros, no "-0000".
  if (digits < static_cast<size_t>(pattern.width) ||
      (digits > static_cast<size_t>(pattern.width) && lead == '0') ||
      (negative && v == 0)) {
    return false;
  }
  *frame = static_cast<int>(v);
  return true;
}

std::string ParseFrameRanges(const std::string &text, size_t max_frames,
                             std::vector<int> *frames) {
  if (text.empty()) return "no frames given";
  struct Range {
    int64_t first, last, step;
  };
  std::vector<Range> ranges;
  uint64_t count = 0;
  // The <= gives a trailing comma one more turn, with an empty entry, so "1," is refused instead
  // of read as "1".
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(start, end - start);
    const std::string named = "'" + part + "'";
    std::string shape =
        named + ": not a frame or a range (as 7, -3, 1-24 or 1-24x2)";
    const std::string too_large =
        named + ": a frame number past " + std::to_string(kMaxFrameNumber);
    if (part.empty()) return "an empty entry in the frame list '" + text + "'";
    size_t at = 0;
    Range r{0, 0, 1};
    // Each number of the entry in turn: its first, its last, its step.
    const auto read = [&](bool sign, int64_t *out) -> std::string {
      const Number n = ReadNumber(part, &at, sign, out);
      return n == Number::kTooLarge ? too_large
             : n == Number::kNone   ? shape
                                    : std::string();
    };
    if (std::string error = read(true, &r.first); !error.empty()) {
      return error;
    }
    r.last = r.first;
    // This '-' separates, and the next read may take a sign of its own: in "-5--1" the first read
    // takes -5, this step the middle '-', the second read -1.
    if (at < part.size() && part[at] == '-') {
      ++at;
      if (std::string error = read(true, &r.last); !error.empty()) {
        return error;
      }
      if (at < part.size() && part[at] == 'x') {
        ++at;
        if (std::string error = read(false, &r.step); !error.empty()) {
          return error;
        }
        if (r.step == 0) return named + ": a step of 0";
      }
    }
    // Catches leftovers, among them a step without a range: "7x2" stops at the 'x'.
    if (at != part.size()) return shape;
    if (r.last < r.first) {
      return named + ": the range runs backwards (write " +
             std::to_string(r.last) + "-" + std::to_string(r.first) + ")";
    }
    // For 1-24x2 this is 23 / 2 + 1 = 12. Repeated frames count each time, as the limit is applied
    // before they are dropped, and it is tested before any memory is reserved for the frames.
    count += static_cast<uint64_t>((r.last - r.first) / r.step + 1);
    if (count > max_frames) {
      return "'" + text + "': more than " + std::to_string(max_frames) +
             " frames";
    }
    ranges.push_back(r);
    start = end + 1;
  }
  std::vector<int> all;
  all.reserve(static_cast<size_t>(count));
  for (const Range &r : ranges) {
    for (int64_t f = r.first; f <= r.last; f += r.step) {
      all.push_back(static_cast<int>(f));
    }
  }
  // Sorting a copy finds out whether there are repeats while `all` keeps the order given; the set
  // is built only if there are. The first mention stays, so "3,1-4" gives 3, 1, 2, 4.
  std::vector<int> sorted = all;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    std::unordered_set<int> seen;
    seen.reserve(all.size());
    std::vector<int> once;
    for (int f : all) {
      if (seen.insert(f).second) once.push_back(f);
    }
    all = std::move(once);
  }
  *frames = std::move(all);
  return {};
}

std::string DescribeFrames(const std::vector<int> &frames) {
  std::string out;
  for (size_t i = 0; i < frames.size();) {
    size_t j = i;
    // Only neighbours in the list are joined, without sorting: 3, 1, 2 comes out as "3, 1-2".
    while (j + 1 < frames.size() && int64_t{frames[j + 1]} == frames[j] + 1) {
      ++j;
    }
    if (!out.empty()) out += ", ";
    out += std::to_string(frames[i]);
    if (j > i) out += "-" + std::to_string(frames[j]);
    i = j + 1;
  }
  return out;
}

}  // namespace mirel::host
