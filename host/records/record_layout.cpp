/*
 * Builds four records inside one block of seeded random bytes and later reports which bytes differ
 * from a saved copy. The constructor fixes the offsets, fills the block and links the call record;
 * the setters then write fields at the host's byte offsets. Snapshot() belongs after the setters
 * and before the call under test, because Changes() compares against that copy and would otherwise
 * list the setters' own writes.
 */
#include "record_layout.h"

#include <cstdio>
#include <random>

namespace mirel::host {
namespace {

constexpr size_t kInfoSize = layout::kInfoFlags + 4;
constexpr size_t kCallSize = layout::kCallSource + sizeof(void *);
constexpr size_t kSampleSize = layout::kSampleEnd;
constexpr size_t kSourceSize = layout::kSourceAlpha + 4;

// Rounds up to a multiple of 16: with 8-byte pointers the call record starts at 176, and 176 + 24
// + 64 + 48 = 312 becomes 320 for the sample.
constexpr size_t RoundUp(size_t n) { return (n + 15) & ~size_t{15}; }

}  // namespace

RecordArena::RecordArena(uint32_t seed) {
  size_t at = kGap;
  info_at_ = at;
  at = RoundUp(at + kInfoSize + kTail + kGap);
  call_at_ = at;
  at = RoundUp(at + kCallSize + kTail + kGap);
  sample_at_ = at;
  at = RoundUp(at + kSampleSize + kTail + kGap);
  source_at_ = at;
  at = RoundUp(at + kSourceSize + kTail + kGap);
  size_ = at;

  storage_.resize(size_ / 8);
  std::mt19937 rng(seed);
  unsigned char *p = base();
  for (size_t i = 0; i < size_; ++i) {
    p[i] = static_cast<unsigned char>(rng() >> 24);
  }
  // Linking has to follow the fill, which would overwrite the two pointers.
  Link(sample(), source());
}

void RecordArena::Link(const unsigned char *sample,
                       const unsigned char *source) {
  StorePtr(call() + layout::kCallSample, sample);
  StorePtr(call() + layout::kCallSource, source);
}

void RecordArena::SetSampleColor(const float (&color)[3]) {
  for (int k = 0; k < 3; ++k) {
    StoreF32(sample() + layout::kSampleColor + 4 * static_cast<size_t>(k),
             color[k]);
  }
}

void RecordArena::SetSourceColor(const float (&color)[3]) {
  for (int k = 0; k < 3; ++k) {
    StoreF32(source() + layout::kSourceColor + 4 * static_cast<size_t>(k),
             color[k]);
  }
}

void RecordArena::SetSourceAlpha(uint32_t bits) {
  StoreU32(source() + layout::kSourceAlpha, bits);
}

void RecordArena::Snapshot() { snapshot_.assign(base(), base() + size_); }

std::string RecordArena::Where(size_t at) const {
  struct Named {
    const char *name;
    size_t start;
  };
  const Named records[] = {{"source", source_at_},
                           {"sample", sample_at_},
                           {"call", call_at_},
                           {"info", info_at_}};
  // Runs from the highest start down, so the first match is the nearest record before the byte.
  // Tail and gap bytes therefore carry the name of the record they follow, and "guard" is left for
  // those before info.
  for (const Named &r : records) {
    if (at >= r.start) {
      return std::string(r.name) + "+" + std::to_string(at - r.start);
    }
  }
  return "guard+" + std::to_string(at);
}

std::string RecordArena::Changes(const std::vector<Allowed> &allowed,
                                 size_t limit) const {
  std::string out;
  size_t shown = 0;
  const unsigned char *p = base();
  for (size_t i = 0; i < size_ && i < snapshot_.size(); ++i) {
    if (p[i] == snapshot_[i]) continue;
    bool permitted = false;
    for (const Allowed &a : allowed) {
      // The subtraction needs a.record to point into this arena's own block.
      const size_t start = static_cast<size_t>(a.record - p) + a.offset;
      if (i >= start && i < start + a.size) permitted = true;
    }
    if (permitted) continue;
    if (shown++ == limit) {
      out += " ...";
      break;
    }
    char buf[64];
    (void)std::snprintf(buf, sizeof buf, "%s%s: 0x%02x -> 0x%02x",
                        out.empty() ? "" : ", ", Where(i).c_str(), snapshot_[i],
                        p[i]);
    out += buf;
  }
  return out;
}

}  // namespace mirel::host
