/*
 * Turns a fault address into a short text that names the noted region holding it, or gives the
 * plain cause when none does. Regions and the running entry's name are stored beforehand in fixed
 * globals; the formatter only loads them and writes through Note into the caller's buffer, so it
 * needs neither heap nor lock. Both are kept as bare pointers, so their text must still exist when
 * the fault comes.
 */
#include "crash_report.h"

#include <atomic>

namespace mirel::host {
namespace {

struct Region {
  uintptr_t begin;
  size_t size;
  const char *what;
};

// Read from a signal handler: plain data, published through the count.
Region g_regions[kMaxFaultRegions];
std::atomic<int> g_region_count{0};
std::atomic<const char *> g_current_call{nullptr};

// Appends to a fixed buffer, keeping room for the terminator.
class Note {
 public:
  Note(char *buf, size_t size) : buf_(buf), size_(size) {
    if (size_ > 0) buf_[0] = '\0';
  }
  Note &operator<<(char c) {
    Put(c);
    return *this;
  }
  Note &operator<<(const char *s) {
    for (; s != nullptr && *s != '\0'; ++s) Put(*s);
    return *this;
  }
  Note &Hex(uintptr_t v) {
    *this << "0x";
    // Digits come out lowest first, at most two per byte, and are put in reverse: 0x1f yields 'f',
    // then '1'. Testing after the first digit lets zero print as 0x0.
    char digits[2 * sizeof v];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v != 0);
    while (n > 0) Put(digits[--n]);
    return *this;
  }
  Note &Dec(size_t v) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n > 0) Put(digits[--n]);
    return *this;
  }
  size_t length() const { return at_; }

 private:
  void Put(char c) {
    // One byte stays reserved for the terminator and text past it is dropped: size 8 keeps 7
    // characters, size 0 writes nothing.
    if (at_ + 1 >= size_) return;
    buf_[at_++] = c;
    buf_[at_] = '\0';
  }
  char *buf_;
  size_t size_;
  size_t at_ = 0;
};

const char *Verb(FaultAccess access) {
  switch (access) {
    case FaultAccess::kRead: return "read";
    case FaultAccess::kWrite: return "wrote to";
    case FaultAccess::kExecute: return "jumped to";
    case FaultAccess::kUnknown: break;
  }
  return "touched";
}

}  // namespace

void NoteFaultRegion(const void *begin, size_t size, const char *what) {
  const int n = g_region_count.load(std::memory_order_relaxed);
  if (n >= kMaxFaultRegions) return;
  // Filled before the count covers it, so a handler never scans a half-written entry. The slot is
  // not reserved, so registrations must come one at a time.
  g_regions[n] = {reinterpret_cast<uintptr_t>(begin), size, what};
  g_region_count.store(n + 1, std::memory_order_release);
}

void ForgetFaultRegions() { g_region_count.store(0); }

void NoteCurrentCall(const char *entry) { g_current_call.store(entry); }

size_t FormatCrashNote(char *buf, size_t size, const char *cause,
                       uintptr_t address, bool have_address,
                       FaultAccess access) {
  const Region *hit = nullptr;
  const int n = g_region_count.load(std::memory_order_acquire);
  for (int i = 0; have_address && i < n; ++i) {
    // One unsigned comparison tests both ends: with begin 0x1000 and size 0x1000, 0x1fff gives
    // 0xfff and hits, while 0x0fff wraps to a huge value and misses. Where regions overlap, the
    // one noted last wins.
    if (address - g_regions[i].begin < g_regions[i].size) hit = &g_regions[i];
  }
  const char *entry = g_current_call.load();
  Note note(buf, size);
  if (hit != nullptr) {
    note << "failed\n" << (entry != nullptr ? entry : "the module") << ' ';
    note << Verb(access) << ' ' << hit->what << " (address ";
    note.Hex(address);
    if (address != hit->begin) {
      note << ", ";
      note.Dec(static_cast<size_t>(address - hit->begin)) << " bytes in";
    }
    note << ")\n";
    return note.length();
  }
  note << "crashed\n" << cause;
  if (have_address) {
    note << (access == FaultAccess::kWrite     ? ", writing"
             : access == FaultAccess::kRead    ? ", reading"
             : access == FaultAccess::kExecute ? ", executing"
                                               : ", at")
         << " address ";
    note.Hex(address);
  }
  if (entry != nullptr) note << ", in " << entry;
  note << "\n";
  return note.length();
}

}  // namespace mirel::host
